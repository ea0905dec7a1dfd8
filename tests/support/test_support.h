// Helpers shared by the tests: short temporary folders, and child processes whose output lines
// can be awaited with a time limit. Tests run real programs on real sockets, so both matter:
// Unix socket paths must stay under 108 bytes, and a test must never wait for ever.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zelkor::testing {

// A fresh folder under /tmp with a short name ("/tmp/zk-XXXXXX"), removed with its contents
// when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(std::string_view name) const;

 private:
  std::string path_;
};

// Writes `content` to `path`, creating or replacing the file.
void WriteFile(const std::string& path, std::string_view content);
// The whole content of `path`; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// Absolute path of a program the build placed in build/bin.
std::string BinaryPath(std::string_view name);

// A child process started without a shell. Standard output and standard error are read by
// background threads into lines; the tests wait for lines with a time limit. The destructor
// kills the child (by its pid only) if it still runs.
class Process {
 public:
  struct Options {
    // Extra "NAME=value" entries added to (or replacing in) the inherited environment.
    std::vector<std::string> env;
    std::string cwd;
  };

  // Starts `program` with the arguments `args` (argv[0], the program path, is added here).
  // Throws std::runtime_error when it cannot be started.
  static std::unique_ptr<Process> Start(const std::string& program, const std::vector<std::string>& args,
                                        const Options& options);
  static std::unique_ptr<Process> Start(const std::string& program, const std::vector<std::string>& args) {
    return Start(program, args, Options{});
  }

  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until a line of standard output contains `needle`; returns that line.
  std::optional<std::string> WaitForStdout(std::string_view needle, std::chrono::milliseconds timeout);
  // Same, over standard error.
  std::optional<std::string> WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout);
  // The lines read so far.
  std::vector<std::string> StdoutLines() const;
  std::vector<std::string> StderrLines() const;
  // Both streams joined, for failure messages.
  std::string AllOutput() const;

  // Waits for the child to end. Returns its exit status, 128 + signal when a signal ended it,
  // or nullopt when it still runs after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Sends `sig` to this child only.
  void Signal(int sig);
  // SIGKILL and reap.
  void Kill();
  bool running();
  // Waits (up to 2 s per stream) for the output pipes to close, so that every line is read.
  void JoinReaders();

 private:
  struct Stream {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
    bool closed = false;
    std::thread reader;
  };

  Process() = default;
  void StartReader(const std::shared_ptr<Stream>& stream, int fd);
  std::optional<std::string> WaitFor(Stream& stream, std::string_view needle, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  std::optional<int> status_;
  // Shared with the reader threads: a grandchild that keeps a pipe open must not leave a
  // reader pointing at a destroyed Process.
  std::shared_ptr<Stream> out_ = std::make_shared<Stream>();
  std::shared_ptr<Stream> err_ = std::make_shared<Stream>();
};

// Runs a program to completion (with a time limit) and returns its exit status and output.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
RunResult Run(const std::string& program, const std::vector<std::string>& args,
              std::chrono::milliseconds timeout = std::chrono::seconds(60),
              const Process::Options& options = {});

}  // namespace zelkor::testing
