// Rewrites the placeholder model paths in the model services' "config_service.yaml" files into
// the folders of the installed model packages, found through the package list.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace worker {

// The 51 (search, replacement) pairs in the order they apply, for the package list's folder `d`
// and the module folders it names (module -> folder).
std::vector<std::pair<std::string, std::string>> PatchPairs(const std::string& d,
                                                            const std::vector<std::pair<std::string, std::string>>& modules);

// Patches every "config_service.yaml" under the model-service package root. Problems are logged
// and end the operation; each file is replaced through a temporary file and a rename, keeping
// its mode, so a crash never leaves it cut.
void PatchZudiviConfigs(const std::string& package_list_path);

}  // namespace worker
