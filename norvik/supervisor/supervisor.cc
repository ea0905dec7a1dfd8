#include "norvik/supervisor/supervisor.h"

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <cstring>
#include <string_view>
#include <thread>

namespace norvik::supervisor {

bool IsSupervisorPidAlive(pid_t pid) {
  if (pid <= 0) return true;
  if (::kill(pid, 0) == 0) return true;
  return errno == EPERM;
}

long long EnvInt(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return 0;
  std::string_view text(raw);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  if (text.empty()) return 0;
  size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return 0;
  long long value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return 0;
    if (value > (9223372036854775807LL - (c - '0')) / 10) return 0;  // out of range is not a number
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

std::function<void()> WatchSupervisor(pid_t supervisor_pid, std::string shutdown_file,
                                      std::function<void(const std::string& reason)> fire) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
  };
  auto state = std::make_shared<State>();
  std::thread thread([state, supervisor_pid, shutdown_file = std::move(shutdown_file), fire = std::move(fire)] {
    std::unique_lock<std::mutex> lock(state->mu);
    while (!state->stop) {
      if (state->cv.wait_for(lock, std::chrono::milliseconds(250), [&] { return state->stop; })) return;
      lock.unlock();
      const char* reason = nullptr;
      struct stat st;
      if (!shutdown_file.empty() && ::stat(shutdown_file.c_str(), &st) == 0) {
        reason = kControlFile;
      } else if (supervisor_pid > 0 && (::getppid() != supervisor_pid || !IsSupervisorPidAlive(supervisor_pid))) {
        reason = kParentLost;
      }
      if (reason != nullptr) {
        fire(reason);
        return;
      }
      lock.lock();
    }
  });
  auto joined = std::make_shared<std::once_flag>();
  auto holder = std::make_shared<std::thread>(std::move(thread));
  return [state, holder, joined] {
    {
      std::lock_guard<std::mutex> lock(state->mu);
      state->stop = true;
    }
    state->cv.notify_all();
    std::call_once(*joined, [&] {
      if (holder->joinable()) holder->join();
    });
  };
}

std::string SocketDir(std::string* error) {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && *tmp != '\0') return tmp;
  std::string dir = "/tmp/norvik-" + std::to_string(::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    if (error) *error = "create socket folder " + dir + ": " + std::strerror(errno);
    return "";
  }
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 0777) != 0700) {
    if (error) *error = "socket folder " + dir + " is not a private folder of this user";
    return "";
  }
  return dir;
}

}  // namespace norvik::supervisor
