// Evidence of one Core ML model initialization on disk, so a slow, stalled or failed load can be
// examined afterwards. While the load runs, a collector child streams the event log of this
// process (Core ML's own entries and those of its helpers) into a capture file
// "coreml-init-<UTC time>-XXXXXX.log" of its own, between timestamped record lines that mark the
// beginning and the outcome; when the caller declares a load time-out, the process's threads are
// sampled into the companion "....sample.txt". Old captures are pruned so that a folder keeps a
// bounded number of them; the exclusive lock every capture holds on its file keeps it from
// being pruned by another process while it is live.
//
// Usage around a load: start(folder, sink) before it, capture_timeout_stack(...) when it runs
// past its time, finish(true, "") after a good load; destruction finishes an unfinished capture
// as a failure. Nothing here throws to the caller: failures become "capture.unavailable" lines.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace coreml_runtime {

class InitializationDiagnostics {
 public:
  using LogSink = std::function<void(const std::string&)>;

  struct Options {
    int64_t capture_time_limit_ms = 1800000;  // longest log capture; also the log tool's time-out
    int64_t capture_max_bytes = 8388608;      // byte budget of the capture file
    uint64_t retained_captures = 10;          // capture files kept in the folder, the current one included
    int64_t stack_time_limit_ms = 10000;      // longest stack sampling
    int64_t stack_max_bytes = 4194304;        // byte budget of the sample file
    std::vector<std::string> collector_command;  // replaces the default log command
    std::vector<std::string> stack_command;      // replaces the default sampling command
  };

  InitializationDiagnostics() = default;
  ~InitializationDiagnostics();
  InitializationDiagnostics(const InitializationDiagnostics&) = delete;
  InitializationDiagnostics& operator=(const InitializationDiagnostics&) = delete;

  void start(const std::filesystem::path& folder, LogSink log_sink);
  void start(const std::filesystem::path& folder, LogSink log_sink, Options options);
  void finish(bool success, const std::string& error);
  void capture_timeout_stack(const std::filesystem::path& folder, LogSink log_sink, const std::string& error);

  // The path of the capture file ("" when none was made).
  const std::string& capture_path() const { return log_path; }

  // The event-log filter handed to the log tool (the current process id in three places).
  static std::string predicate();
  // UTC time, "%Y%m%dT%H%M%SZ" when compact, else "%Y-%m-%dT%H:%M:%SZ".
  static std::string timestamp(bool compact);
  // The capture path with ".log" replaced by ".sample.txt".
  static std::string stack_path(const std::string& capture_path);
  static void close_fd(int& fd);

 private:
  void initialize_file(const std::filesystem::path& folder, LogSink sink, const Options& limits);
  void spawn_collector(const std::vector<std::string>& argv);
  void collect();
  void stop_collector();
  void stop_child();
  void emit(const std::string& text) const;
  void note(const std::string& text);
  bool write_text(const std::string& text, bool is_record);
  void prune(const std::filesystem::path& folder);

  Options options;
  LogSink log_sink;
  std::string log_path;
  int log_fd = -1;
  int pipe_fd = -1;
  int child_status = 0;
  int child_pid = -1;
  uint64_t bytes_written = 0;
  bool started = false;
  bool finished = false;
  bool ready = false;
  bool startup_unconfirmed = false;
  int stack_mode = 0;
  bool stack_taken = false;
  bool call_graph_seen = false;
  std::string stack_result;
  std::atomic<bool> stop_requested{false};
  std::mutex ready_mutex;
  std::condition_variable ready_signal;
  std::thread collector;
};

}  // namespace coreml_runtime
