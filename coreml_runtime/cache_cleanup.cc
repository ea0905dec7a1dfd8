// Clean-up of derived cache data and the process inventory.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "coreml_runtime/cache_session.h"

namespace coreml_runtime::cache {
namespace {

namespace fs = std::filesystem;

const char kContentAddressedPattern[] = "[A-Za-z0-9_-]+-[0-9a-f]{64}|\\.[A-Za-z0-9_-]+-[0-9a-f]{64}\\.[0-9]+\\.staging";
const char kCompiledModelPattern[] =
    "[A-Za-z0-9_-]+-([0-9a-f]{16}|[0-9a-f]{64})\\.(mlmodelc|manifest)|"
    "\\.[A-Za-z0-9_-]+-([0-9a-f]{16}|[0-9a-f]{64})\\.[0-9]+\\.staging\\.mlmodelc";

// Checks `path` and everything below it (links not followed): each entry must be a folder or
// a regular file of the effective user. Adds up the regular files' sizes.
void check_tree(const fs::path& path, uintmax_t* bytes) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid() || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
    throw std::runtime_error("COREML_CACHE_UNSAFE_PATH: refusing cache entry " + path.string());
  }
  if (S_ISREG(st.st_mode)) {
    *bytes += static_cast<uintmax_t>(st.st_size);
    return;
  }
  for (const auto& entry : fs::directory_iterator(path)) check_tree(entry.path(), bytes);
}

}  // namespace

namespace detail {

bool below(const fs::path& a, const fs::path& b) {
  auto ia = a.begin(), ib = b.begin();
  for (;; ++ia, ++ib) {
    if (ib == b.end()) return true;
    if (ia == a.end() || *ia != *ib) return false;
  }
}

bool other_process_running(const std::string& service) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) throw std::runtime_error("COREML_CACHE_BUSY: cannot enumerate old VORN processes");
  std::vector<long> pids;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && pid > 0) pids.push_back(pid);
  }
  ::closedir(proc);
  if (pids.empty()) throw std::runtime_error("COREML_CACHE_BUSY: incomplete VORN process inventory");
  const long self = ::getpid();
  const std::string euid = std::to_string(::geteuid());
  for (long pid : pids) {
    if (pid == self) continue;
    const std::string dir = "/proc/" + std::to_string(pid);
    std::ifstream status(dir + "/status");
    std::string line, state, uids;
    while (std::getline(status, line)) {
      if (line.rfind("State:", 0) == 0) state = line;
      if (line.rfind("Uid:", 0) == 0) uids = line;
    }
    if (state.empty() || uids.empty()) continue;  // gone, or not readable completely
    // An exited child its parent has not reaped yet is no longer running.
    const size_t code = state.find_first_not_of(" \t", 6);
    if (code == std::string::npos || state[code] == 'Z' || state[code] == 'X') continue;
    std::istringstream fields(uids.substr(4));
    std::string real, effective;
    fields >> real >> effective;
    if (effective != euid) continue;
    std::ifstream comm_file(dir + "/comm");
    std::string comm;
    std::getline(comm_file, comm);
    if (!comm.empty() && comm == service) return true;
    char exe[4096];
    const ssize_t n = ::readlink((dir + "/exe").c_str(), exe, sizeof exe - 1);
    if (n > 0 && fs::path(std::string(exe, static_cast<size_t>(n))).filename() == service) return true;
  }
  return false;
}

}  // namespace detail

void Session::cleanup_device_cache() { remove_candidate(plan.device_cache_directory / "com.apple.e5rt.e5bundlecache"); }

void Session::scan(const fs::path& directory, const std::string& pattern) {
  if (!fs::exists(directory)) return;
  if (fs::is_symlink(fs::symlink_status(directory))) {
    throw std::runtime_error("COREML_CACHE_UNSAFE_PATH: " + directory.string());
  }
  const std::regex re(pattern, std::regex::ECMAScript);
  std::vector<fs::path> matches;
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (std::regex_match(entry.path().filename().string(), re)) matches.push_back(entry.path());
  }
  for (const fs::path& path : matches) remove_candidate(path);
}

void Session::cleanup_roots(const std::vector<ManagedRoot>& roots) {
  for (const ManagedRoot& root : roots) {
    if (!fs::exists(root.path)) continue;
    if (root.kind == 0) scan(root.path / "sha256-v2", kContentAddressedPattern);
    scan(root.path, kCompiledModelPattern);
  }
}

void Session::remove_candidate(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  auto protects = [&](const std::vector<ModelSource>& models) {
    for (const ModelSource& m : models) {
      if (detail::below(path, m.path) || detail::below(m.path, path)) return true;
    }
    return false;
  };
  bool source = protects(plan.models);
  for (const ComponentPlan& c : plan.components) source = source || protects(c.models);
  if (source) {
    emit("cleanup.skip reason=source_model path=" + path.string());
    return;
  }
  uintmax_t bytes = 0;
  check_tree(path, &bytes);
  fs::remove_all(path);
  emit("removed path=" + path.string() + " logical_bytes=" + std::to_string(bytes));
}

std::string Session::component_names(const std::set<std::string>& names) {
  if (names.empty()) return "none";
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ",") + name;
  return out;
}

void Session::require_no_old_process() const {
  if (!plan.old_process_check) return;
  const bool running = hooks.process_running ? hooks.process_running(plan.service)
                                             : detail::other_process_running(plan.service);
  if (running) throw std::runtime_error("COREML_CACHE_BUSY: stop old " + plan.service + " before cache migration");
}

}  // namespace coreml_runtime::cache
