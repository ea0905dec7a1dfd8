#include "go/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "go/format.h"

extern char** environ;

namespace go {

std::string ExitError::Text() const {
  if (signal_ != 0) {
    std::string name = signal_ == SIGKILL ? "killed" : signal_ == SIGTERM ? "terminated" : strsignal(signal_);
    if (signal_ == SIGSEGV) name = "segmentation fault";
    if (signal_ == SIGABRT) name = "aborted";
    return "signal: " + name;
  }
  return Sprintf("exit status %d", exit_code_);
}

namespace {

bool IsExecutable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const std::string& kv : extra) {
    std::string name = kv.substr(0, kv.find('='));
    bool replaced = false;
    for (std::string& existing : env) {
      if (existing.compare(0, name.size() + 1, name + "=") == 0) {
        existing = kv;
        replaced = true;
      }
    }
    if (!replaced) env.push_back(kv);
  }
  return env;
}

}  // namespace

Error LookPath(const std::string& file, std::string* path) {
  if (file.find('/') != std::string::npos) {
    if (IsExecutable(file)) {
      *path = file;
      return Error();
    }
    return Errorf("exec: %q: %s", file, std::strerror(errno ? errno : ENOENT));
  }
  const char* env_path = std::getenv("PATH");
  std::string dirs = env_path ? env_path : "";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + file;
    if (IsExecutable(candidate)) {
      *path = candidate;
      return Error();
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return Errorf("exec: %q: executable file not found in $PATH", file);
}

Error RunCommand(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                 const ExecOptions& options, ExecResult* result) {
  *result = ExecResult();
  if (Error err = ctx.Err()) return err;
  std::string path;
  if (Error err = LookPath(program, &path)) return err;

  int out_pipe[2], err_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Errorf("pipe: %s", std::strerror(errno));
  if (!options.combined_output && ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return Errorf("pipe: %s", std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, options.combined_output ? out_pipe[1] : err_pipe[1], 2);
  if (!options.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  if (options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> argv_store;
  argv_store.push_back(program);
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = MergedEnvironment(options.env);
  std::vector<char*> envp;
  for (std::string& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  if (err_pipe[1] >= 0) ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    if (err_pipe[0] >= 0) ::close(err_pipe[0]);
    return Errorf("fork/exec %s: %s", path, std::strerror(rc));
  }
  result->started = true;

  // The child is killed when ctx ends, but only while it has not been reaped, so the pid can
  // never name another process.
  auto guard = std::make_shared<std::pair<std::mutex, bool>>();
  guard->second = false;
  auto stop_kill = ctx.AfterFunc([guard, pid] {
    std::lock_guard<std::mutex> lock(guard->first);
    if (!guard->second) ::kill(pid, SIGKILL);
  });

  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_count = err_pipe[0] >= 0 ? 2 : 1;
  char buf[16384];
  while (open_count > 0) {
    int n = ::poll(fds, 2, 100);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof(buf));
      if (got > 0) {
        (i == 0 ? result->stdout_data : result->stderr_data).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
    if (n == 0 && ctx.IsDone()) {
      // A grandchild may hold the pipes open; once the child itself has ended, stop waiting.
      siginfo_t info{};
      if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) break;
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  siginfo_t info{};
  while (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard<std::mutex> lock(guard->first);
    guard->second = true;
  }
  stop_kill();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result->exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result->signal = WTERMSIG(status);
  }
  if (ctx.IsDone() && (result->signal != 0 || result->exit_code != 0)) return ctx.Err();
  if (result->exit_code == 0) return Error();
  return Error(std::make_shared<ExitError>(result->exit_code, result->signal));
}

}  // namespace go
