#include "engine/functions/zudivi/a10_health_launch.h"

#include <filesystem>

#include "engine/internal/a10health/a10health.h"
#include "engine/tools/log/log.h"

namespace engine::zudivi {

go::Error CleanA10HealthBeforeLaunch(const go::Context& ctx, const std::string& program_path,
                                     const std::vector<std::string>& args) {
  if (std::filesystem::path(program_path).filename() != "vorn_a10" || args.empty()) return nullptr;
  std::string data_dir;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--data-dir") data_dir = i + 1 < args.size() ? args[i + 1] : std::string();
  }
  return CleanA10Health(ctx, args[0], data_dir, "before_launch");
}

go::Error CleanA10Health(const go::Context& ctx, const std::string& config_file, const std::string& data_dir_value,
                         const std::string& phase) {
  int count = 0;
  if (go::Error err = a10health::Clean(ctx, config_file, data_dir_value, &count)) return err;
  if (count > 0) engine::log::InfoWithContextf(ctx, "A10 health recovery rearmed: phase=%s reset=%d", phase, count);
  return nullptr;
}

}  // namespace engine::zudivi
