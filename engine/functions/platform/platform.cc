#include "engine/functions/platform/platform.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace engine::platform {

void SetTitle(std::string_view title) {
  // glibc keeps the address of argv[0] for us.
  char* arg = program_invocation_name;
  if (!arg) return;
  size_t len = std::strlen(arg);
  size_t n = std::min(len, title.size());
  std::memcpy(arg, title.data(), n);
  std::memset(arg + n, 0, len - n);
}

int KillByExecutable(const go::Context& ctx, const std::string& executable) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  const uid_t me = ::getuid();
  const pid_t self = ::getpid();
  int signalled = 0;
  while (dirent* e = ::readdir(proc)) {
    if (ctx.IsDone()) break;
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (!end || *end != '\0' || pid <= 0 || pid == self) continue;
    std::string dir = std::string("/proc/") + e->d_name;
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != me) continue;
    char buf[PATH_MAX];
    ssize_t n = ::readlink((dir + "/exe").c_str(), buf, sizeof(buf) - 1);
    if (n <= 0) continue;
    std::string exe(buf, static_cast<size_t>(n));
    // A program replaced on disk while running shows as "<path> (deleted)": still a stale copy.
    if (exe != executable && exe != executable + " (deleted)") continue;
    if (::kill(static_cast<pid_t>(pid), SIGTERM) == 0) ++signalled;
  }
  ::closedir(proc);
  return signalled;
}

}  // namespace engine::platform
