#include "engine/utils/paths.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "go/format.h"

namespace engine::utils {

namespace {

std::string ProgramPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

std::string RecordedSourceFolder() {
#ifdef ZELKOR_UTILS_SOURCE_DIR
  return ZELKOR_UTILS_SOURCE_DIR;
#else
  return "";
#endif
}

}  // namespace

go::Error PathExists(const std::string& path, bool* exists) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    *exists = true;
    return go::Error();
  }
  *exists = false;
  if (errno == ENOENT) return go::Error();
  return go::Errorf("stat %s: %s", path, std::strerror(errno));
}

go::Error GetCurrentAbsPathByExecutable(std::string* dir) {
  std::string path = ProgramPath();
  if (path.empty()) return go::New("cannot find executable path");
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  if (ec) resolved = path;
  *dir = resolved.parent_path().string();
  return go::Error();
}

go::Error GetCurrentAbsPath(std::string* dir) {
  std::string exe_dir;
  if (go::Error err = GetCurrentAbsPathByExecutable(&exe_dir)) return err;
  const char* tmp_env = std::getenv("TMPDIR");
  std::string tmp = tmp_env && *tmp_env ? tmp_env : "/tmp";
  std::error_code ec;
  std::string resolved_tmp = std::filesystem::canonical(tmp, ec).string();
  if (ec) resolved_tmp.clear();  // an unresolvable folder counts as empty text, which every path contains
  if (exe_dir.find(resolved_tmp) != std::string::npos) {
    *dir = RecordedSourceFolder();
    return go::Error();
  }
  *dir = exe_dir;
  return go::Error();
}

std::string GetExecName() {
  std::string path = ProgramPath();
  std::string base = path.substr(path.find_last_of('/') + 1);
  return base.substr(0, base.find('.'));
}

}  // namespace engine::utils
