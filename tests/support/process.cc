#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

#include "support/test_support.h"

extern char** environ;

namespace zelkor::testing {
namespace {

std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  auto put = [&](const std::string& entry) {
    auto eq = entry.find('=');
    std::string key = entry.substr(0, eq);
    if (!vars.count(key)) order.push_back(key);
    vars[key] = entry;
  };
  for (char** e = environ; *e != nullptr; ++e) put(*e);
  for (const auto& e : extra) put(e);
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const auto& k : order) out.push_back(vars[k]);
  return out;
}

std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::unique_ptr<Process> Process::Start(const std::string& program, const std::vector<std::string>& args,
                                        const Options& options) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  std::vector<std::string> argv_strings;
  argv_strings.push_back(program);
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<std::string> env_strings = MergedEnvironment(options.env);
  auto argv = CStrings(argv_strings);
  auto envp = CStrings(env_strings);

  std::unique_ptr<Process> p(new Process());
  int rc = posix_spawn(&p->pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  }
  p->StartReader(p->out_, out_pipe[0]);
  p->StartReader(p->err_, err_pipe[0]);
  return p;
}

void Process::StartReader(const std::shared_ptr<Stream>& shared, int fd) {
  shared->reader = std::thread([shared, fd] {
    Stream& stream = *shared;
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::lock_guard lock(stream.mu);
        stream.lines.push_back(pending.substr(start, nl - start));
        stream.cv.notify_all();
      }
      pending.erase(0, start);
    }
    close(fd);
    std::lock_guard lock(stream.mu);
    if (!pending.empty()) stream.lines.push_back(pending);
    stream.closed = true;
    stream.cv.notify_all();
  });
}

Process::~Process() {
  if (running()) Kill();
  JoinReaders();
}

void Process::JoinReaders() {
  for (auto* s : {&out_, &err_}) {
    Stream& stream = **s;
    if (!stream.reader.joinable()) continue;
    std::unique_lock lock(stream.mu);
    bool closed = stream.cv.wait_for(lock, std::chrono::seconds(2), [&] { return stream.closed; });
    lock.unlock();
    if (closed) {
      stream.reader.join();
    } else {
      stream.reader.detach();  // a grandchild still holds the pipe; the thread owns its stream
    }
  }
}

std::optional<std::string> Process::WaitFor(Stream& stream, std::string_view needle,
                                            std::chrono::milliseconds timeout) {
  std::unique_lock lock(stream.mu);
  size_t seen = 0;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (; seen < stream.lines.size(); ++seen) {
      if (stream.lines[seen].find(needle) != std::string::npos) return stream.lines[seen];
    }
    if (stream.closed) return std::nullopt;
    if (stream.cv.wait_until(lock, deadline) == std::cv_status::timeout && seen == stream.lines.size()) {
      return std::nullopt;
    }
  }
}

std::optional<std::string> Process::WaitForStdout(std::string_view needle, std::chrono::milliseconds timeout) {
  return WaitFor(*out_, needle, timeout);
}

std::optional<std::string> Process::WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout) {
  return WaitFor(*err_, needle, timeout);
}

std::vector<std::string> Process::StdoutLines() const {
  std::lock_guard lock(out_->mu);
  return out_->lines;
}

std::vector<std::string> Process::StderrLines() const {
  std::lock_guard lock(err_->mu);
  return err_->lines;
}

std::string Process::AllOutput() const {
  std::string all = "--- stdout\n";
  for (const auto& l : StdoutLines()) all += l + "\n";
  all += "--- stderr\n";
  for (const auto& l : StderrLines()) all += l + "\n";
  return all;
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool Process::running() {
  if (status_ || pid_ <= 0) return false;
  return !Wait(std::chrono::milliseconds(0)).has_value();
}

void Process::Signal(int sig) {
  if (running()) kill(pid_, sig);
}

void Process::Kill() {
  if (!running()) return;
  kill(pid_, SIGKILL);
  Wait(std::chrono::seconds(10));
}

RunResult Run(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds timeout,
              const Process::Options& options) {
  auto p = Process::Start(program, args, options);
  RunResult result;
  auto status = p->Wait(timeout);
  if (!status) {
    p->Kill();
    status = -1;
  }
  result.status = *status;
  p->JoinReaders();
  for (const auto& l : p->StdoutLines()) result.out += l + "\n";
  for (const auto& l : p->StderrLines()) result.err += l + "\n";
  return result;
}

}  // namespace zelkor::testing
