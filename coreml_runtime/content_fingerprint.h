// The "sha256-v2" fingerprint of a Core ML model on disk: a SHA-256 over the model's kind, the
// relative name of every regular file it holds and the SHA-256 of each file's content. It depends
// on content and relative names only, never on location, modification times or directory order,
// so a package copied elsewhere keeps its fingerprint. The compiled-model cache names its
// entries by it and re-checks sources and compiled models against it.
#pragma once

#include <filesystem>
#include <string>

namespace coreml_compiled_cache {

// The scheme's name: first field of every fingerprint, cache root folder, manifest format.
inline constexpr char kFormat[] = "sha256-v2";

// 64 lowercase hexadecimal digits. Throws std::runtime_error for a path that is no regular file
// or directory (a symbolic link included), a bundle with a link, socket, pipe or device inside,
// an empty bundle, or a file that cannot be read or changes while it is read; file-system errors
// propagate as std::filesystem::filesystem_error.
std::string content_fingerprint(const std::filesystem::path& path);

}  // namespace coreml_compiled_cache
