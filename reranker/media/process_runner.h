// Runs the media tools (the converter and the probe) as child processes: started straight from
// an argument vector, never through a shell, with both output streams captured into files of a
// private folder, polled to completion while a cancellation callback is asked between polls.
// A process-wide pool of permits bounds how many tool processes exist at once, and an operation
// deadline folds a time budget into the cancellation callback while remembering that it fired.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "reranker/media/media_types.h"

namespace video_media {

struct ProcessResult {
  // -1 until the child was reaped; then its exit status, or 128 + the signal that ended it.
  int32_t exit_code = -1;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// True when the child started, ran to its end without being cancelled and its output was read,
// whatever its exit code. On cancellation (or a fired deadline) the child gets SIGTERM, then
// SIGKILL after about 100 ms, is reaped, and the error is "RUNTIME_CANCELLED". `program` with a
// "/" is spawned as that path, otherwise searched on PATH. The capture folder (mode 0700, under
// the system temporary folder) is removed on every way out.
bool run_process(const std::string& program, const std::vector<std::string>& arguments, const Cancelled& cancelled,
                 ProcessResult& result, std::string& error);

// run_process with the configured converter program, under a permit of the process-wide pool.
bool run_ffmpeg(const std::vector<std::string>& arguments, const Cancelled& cancelled, ProcessResult& result,
                std::string& error);

// One permit of the process-wide pool, held until destruction.
class ScopedProcessPermit {
 public:
  ScopedProcessPermit() = default;
  ~ScopedProcessPermit();
  ScopedProcessPermit(const ScopedProcessPermit&) = delete;
  ScopedProcessPermit& operator=(const ScopedProcessPermit&) = delete;

  // Waits for a free permit, asking `cancelled` (with the pool's lock held) every 5 ms at most.
  // False with "RUNTIME_CANCELLED" when it answered true first.
  bool acquire(const Cancelled& cancelled, std::string& error);
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

// Sets the pool's limit (the caller clamps it to 1..64) and wakes every waiter. Permits already
// granted stay granted when the limit drops below them.
void set_process_permit_limit(int32_t limit);

// The time budget of one operation, folded into the caller's cancellation callback.
class OperationDeadline {
 public:
  // A time-out below 1 ms counts as 1 ms.
  OperationDeadline(Cancelled cancel, int64_t timeout_ms);

  // True when the caller cancels, or once the deadline has passed (which also sets timed_out).
  Cancelled callback() const;
  bool timed_out() const { return *timed_out_; }

 private:
  Cancelled cancel_;
  std::chrono::steady_clock::time_point deadline_;
  std::shared_ptr<bool> timed_out_;
};

// Chooses the error of a failed run: `timeout_message` when the deadline fired and the caller
// did not cancel as well, else the runner's own text.
std::string deadline_error(const OperationDeadline& deadline, const Cancelled& cancelled, std::string runner_error,
                           const std::string& timeout_message);

// The last 1200 bytes of a tool's error output without trailing line ends, for messages.
std::string concise_diagnostic(std::string_view text);

// The whole file, or empty when it cannot be opened.
std::string read_binary_file(const std::filesystem::path& path);

// Paths are UTF-8 byte strings here: both copy the bytes unchanged.
std::filesystem::path fs_path_from_utf8(const std::string& text);
std::string fs_path_to_utf8(const std::filesystem::path& path);

// The argument that names a media file to a tool: "file:" + the absolute path, so that a name
// beginning with "-" is never read as an option and "concat:", "http:" and the like never
// select a protocol. Tools get it together with media_protocol_whitelist().
std::string media_input_argument(const std::string& path);
// "-protocol_whitelist", "file": placed before every media input of a tool's command line.
const std::vector<std::string>& media_protocol_whitelist();

}  // namespace video_media
