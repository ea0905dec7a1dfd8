#include "worker/internal/state/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "go/format.h"

namespace worker::state {

StateManager::StateManager(const std::string& state_dir, const std::string& worker_name) {
  std::error_code ec;
  std::filesystem::create_directories(state_dir, ec);
  file_path_ = (std::filesystem::path(state_dir) / ("worker-state-" + worker_name + ".json")).string();
}

bool IsRfc3339(const std::string& text) {
  static const std::regex pattern(
      R"(^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(\.\d{1,9})?([Zz]|[+-](\d{2}):(\d{2}))$)");
  std::smatch m;
  if (!std::regex_match(text, m, pattern)) return false;
  int month = std::stoi(m[2]), day = std::stoi(m[3]), hour = std::stoi(m[4]), minute = std::stoi(m[5]),
      second = std::stoi(m[6]);
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return false;
  if (m[9].matched && (std::stoi(m[9]) > 23 || std::stoi(m[10]) > 59)) return false;
  return true;
}

go::Error StateManager::LoadState(WorkerState* out) const {
  std::ifstream in(file_path_, std::ios::binary);
  if (!in) return go::Errorf("open %s: %s", file_path_, std::strerror(errno));
  std::stringstream buffer;
  buffer << in.rdbuf();
  nlohmann::json doc = nlohmann::json::parse(buffer.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return go::Errorf("decode %s: not a JSON object", file_path_);
  WorkerState state;
  if (auto it = doc.find("worker_id"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return go::Errorf("decode %s: worker_id is not a string", file_path_);
    state.worker_id = it->get<std::string>();
  }
  if (auto it = doc.find("last_seen_at"); it != doc.end() && !it->is_null()) {
    if (!it->is_string() || !IsRfc3339(it->get<std::string>()))
      return go::Errorf("decode %s: last_seen_at is not an RFC 3339 time", file_path_);
    state.last_seen_at = it->get<std::string>();
  }
  *out = std::move(state);
  return nullptr;
}

namespace {

// The current local time as Go's RFC 3339 text with nanoseconds (trailing zeros dropped).
std::string NowRfc3339Nano() {
  auto now = std::chrono::system_clock::now();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  struct tm local;
  ::localtime_r(&secs, &local);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &local);
  std::string text = base;
  if (frac != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%09ld", frac);
    std::string f = digits;
    while (!f.empty() && f.back() == '0') f.pop_back();
    text += "." + f;
  }
  long offset = local.tm_gmtoff;
  if (offset == 0) return text + "Z";
  char zone[8];
  long abs_offset = offset < 0 ? -offset : offset;
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', abs_offset / 3600, (abs_offset / 60) % 60);
  return text + zone;
}

}  // namespace

go::Error StateManager::SaveState(const std::string& worker_id) const {
  nlohmann::ordered_json doc;
  doc["worker_id"] = worker_id;
  doc["last_seen_at"] = NowRfc3339Nano();
  std::string text = doc.dump(2);
  std::string tmp = file_path_ + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return go::Errorf("open %s: %s", tmp, std::strerror(errno));
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      go::Error err = go::Errorf("write %s: %s", tmp, std::strerror(errno));
      ::close(fd);
      ::unlink(tmp.c_str());
      return err;
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return go::Errorf("write %s: %s", tmp, std::strerror(errno));
  }
  if (::rename(tmp.c_str(), file_path_.c_str()) != 0) {
    go::Error err = go::Errorf("rename %s: %s", tmp, std::strerror(errno));
    ::unlink(tmp.c_str());
    return err;
  }
  return nullptr;
}

}  // namespace worker::state
