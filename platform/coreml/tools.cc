// Locations of the stand-in tools.
#include "platform/coreml/tools.h"

#include <unistd.h>

#include <filesystem>

namespace zelkor::coreml {
namespace {

std::string FindTool(const char* name) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return name;
  for (const fs::path& dir : {self.parent_path(), self.parent_path().parent_path() / "bin"}) {
    if (::access((dir / name).c_str(), X_OK) == 0) return (dir / name).string();
  }
  return (self.parent_path() / name).string();
}

}  // namespace

std::string LogToolPath() { return FindTool("zelkor_coreml_log"); }
std::string SampleToolPath() { return FindTool("zelkor_coreml_sample"); }

}  // namespace zelkor::coreml
