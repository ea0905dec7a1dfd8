// One child program of the engine, started the way the supervisor and precompile need it:
// spawned with posix_spawn (no shell), leader of a process group of its own, environment
// inherited, standard output and standard error as pipes that the caller reads.
//
// Only this child's own pid is ever signalled, and never once it has been reaped: the exit is
// first observed without reaping (the pid stays a zombie and cannot be reused), Kill is refused
// from then on, and only then is the child reaped.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "go/error.h"

namespace engine::zudivi {

class ChildProcess {
 public:
  // Starts `path` with `args` (argv[0] is the path itself). `stage` receives the step that
  // failed ("open stdout pipe", "open stderr pipe", "start process") when an error is returned.
  static go::Error Start(const std::string& path, const std::vector<std::string>& args,
                         std::unique_ptr<ChildProcess>* child, std::string* stage);

  // Kills (SIGKILL) and reaps a child that is still running; closes pipes not taken.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The read ends of the pipes; the caller owns (and closes) a descriptor it takes. -1 after
  // the first call.
  int TakeStdout();
  int TakeStderr();

  // Blocks until the child ends and reaps it. Nil for exit status 0, otherwise a go::ExitError
  // ("exit status 87", "signal: killed"). Call from one thread only.
  go::Error Wait();

  // SIGKILL to the child, unless it has already ended. Safe from any thread.
  void Kill();

 private:
  ChildProcess() = default;

  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::mutex mu_;
  bool ended_ = false;  // under mu_: the exit was observed; the pid must not be signalled
  bool reaped_ = false;
};

}  // namespace engine::zudivi
