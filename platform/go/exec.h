// Running a program to completion as Go's os/exec does with CommandContext: no shell, the
// output collected, the child killed when the context ends. The program is spawned with
// posix_spawn; only this child's own pid is ever signalled.
#pragma once

#include <string>
#include <vector>

#include "go/context.h"
#include "go/error.h"

namespace go {

struct ExecOptions {
  // Standard error goes into the same buffer as standard output, in the order written.
  bool combined_output = false;
  // Make the child the leader of a new process group.
  bool new_process_group = false;
  // Extra "NAME=value" entries added to (or replacing in) the inherited environment.
  std::vector<std::string> env;
  // Working folder of the child; empty keeps ours.
  std::string dir;
};

struct ExecResult {
  std::string stdout_data;
  std::string stderr_data;  // empty with combined_output
  bool started = false;
  // The exit status; -1 when a signal ended the child or it did not run.
  int exit_code = -1;
  // The signal that ended the child, or 0.
  int signal = 0;
};

// The error a child that ran and failed ends with. Text() is Go's: "exit status 3",
// "signal: killed".
class ExitError : public ErrorValue {
 public:
  ExitError(int exit_code, int signal) : exit_code_(exit_code), signal_(signal) {}
  std::string Text() const override;
  int exit_code() const { return exit_code_; }
  int signal() const { return signal_; }

 private:
  int exit_code_;
  int signal_;
};

// Finds `file` as Go's exec.LookPath does: a name with a slash is used as it is; a bare name is
// searched in PATH. Error: exec: "name": executable file not found in $PATH.
Error LookPath(const std::string& file, std::string* path);

// Runs `program` with `args` (not including argv[0]) and waits for it. Returns nil on exit status
// 0; an ExitError when it ran and failed; ctx's error when ctx ended first (the child is killed
// with SIGKILL); a start error when it could not run. `result` is filled in every case.
Error RunCommand(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                 const ExecOptions& options, ExecResult* result);

}  // namespace go
