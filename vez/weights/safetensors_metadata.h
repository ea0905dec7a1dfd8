// The "__metadata__" table of a safetensors file: the free-form string pairs its writer stored
// beside the tensors (format names, versions, sizes written as text).
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace vez::weights {

// The string entries of the file's "__metadata__" (entries of other kinds are left out; no
// table gives an empty map). Fails like the manifest readers on a file that is not safetensors.
std::map<std::string, std::string> LoadSafetensorsFileMetadata(const std::filesystem::path& file);

}  // namespace vez::weights
