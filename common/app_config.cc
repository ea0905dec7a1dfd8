#include "common/app_config.h"

#include <filesystem>

std::string AppConfig::apply_data_prefix(const std::string& path) const {
  const std::filesystem::path p(path);
  if (p.has_root_directory()) return path;
  return (std::filesystem::path(data_dir) / p).string();
}
