#include "engine/functions/zudivi/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "go/exec.h"
#include "go/format.h"

extern char** environ;

namespace engine::zudivi {

namespace {

go::Error ErrnoError(const char* what, int err) { return go::New(go::Sprintf("%s: %s", what, std::strerror(err))); }

void CloseIfOpen(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

}  // namespace

go::Error ChildProcess::Start(const std::string& path, const std::vector<std::string>& args,
                              std::unique_ptr<ChildProcess>* child, std::string* stage) {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) {
    *stage = "open stdout pipe";
    return ErrnoError("pipe", errno);
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    CloseIfOpen(&out[0]);
    CloseIfOpen(&out[1]);
    *stage = "open stderr pipe";
    return ErrnoError("pipe", e);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own: a terminal's signals to the engine's group do not reach the child, so
  // the engine alone decides when it ends.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigfillset(&defaults);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  CloseIfOpen(&out[1]);
  CloseIfOpen(&err[1]);
  if (rc != 0) {
    CloseIfOpen(&out[0]);
    CloseIfOpen(&err[0]);
    *stage = "start process";
    return go::New(go::Sprintf("fork/exec %s: %s", path, std::strerror(rc)));
  }
  std::unique_ptr<ChildProcess> c(new ChildProcess());
  c->pid_ = pid;
  c->stdout_fd_ = out[0];
  c->stderr_fd_ = err[0];
  *child = std::move(c);
  return nullptr;
}

ChildProcess::~ChildProcess() {
  CloseIfOpen(&stdout_fd_);
  CloseIfOpen(&stderr_fd_);
  if (!reaped_ && pid_ > 0) {
    Kill();
    (void)Wait();
  }
}

int ChildProcess::TakeStdout() {
  const int fd = stdout_fd_;
  stdout_fd_ = -1;
  return fd;
}

int ChildProcess::TakeStderr() {
  const int fd = stderr_fd_;
  stderr_fd_ = -1;
  return fd;
}

go::Error ChildProcess::Wait() {
  if (reaped_) return go::New("wait: process already reaped");
  // Observe the exit without reaping, so the pid cannot be recycled while Kill may still run.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  int status = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return nullptr;
    return go::Error(std::make_shared<go::ExitError>(WEXITSTATUS(status), 0));
  }
  if (WIFSIGNALED(status)) return go::Error(std::make_shared<go::ExitError>(-1, WTERMSIG(status)));
  return go::Error(std::make_shared<go::ExitError>(-1, 0));
}

void ChildProcess::Kill() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!ended_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

}  // namespace engine::zudivi
