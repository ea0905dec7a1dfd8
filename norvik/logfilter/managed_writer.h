// Writes the center's log lines to a rotating file and suppresses floods of repeated lines: of
// each series of identical lines (time prefix aside) the first few are written, later ones are
// counted and replaced by periodic "[LogDedup]" summary lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "go/duration.h"
#include "go/error.h"
#include "norvik/logfilter/level.h"
#include "norvik/logfilter/rotating_file.h"
#include "norvik/logfilter/writer.h"

namespace norvik::logfilter {

// Zero or negative values take the defaults noted; CenterLogConfig() has the center's values.
struct ManagedLogConfig {
  int64_t max_size_bytes = 0;         // 104857600
  int max_backups = 0;                // negative becomes 0 (keep none)
  go::Duration max_age{0};            // no default: 0 or less never prunes by age
  int64_t directory_quota_bytes = 0;  // 1073741824
  int dedup_first = 0;                // 5: lines of a series written before suppression
  int dedup_max_entries = 0;          // 4096
  go::Duration dedup_window{0};       // 600 s of silence start a new series
  go::Duration summary_interval{0};   // 60 s between summaries of one series
  go::Duration dedup_entry_ttl{0};    // 1800 s of silence drop an entry
};

// 100 MiB files, 5 backups, 14 days, a 1 GiB folder, and the de-duplication defaults.
ManagedLogConfig CenterLogConfig();

class ManagedWriter final : public Writer {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Applies the defaults and opens the rotating file at `path`.
  static go::Error New(const std::string& path, ManagedLogConfig config, std::unique_ptr<ManagedWriter>* out);

  // Takes whole lines (one per call, or pieces, or several); bytes after the last line end
  // wait for more, and more than 1 MiB of them is written as a record of its own. After Close:
  // 0 bytes and "file already closed".
  WriteResult Write(std::string_view data) override;
  // Writes what waits, the summary of every series with suppressed lines, and closes the file.
  // All errors met are returned together. A second Close does nothing.
  go::Error Close();

  const ManagedLogConfig& config() const { return config_; }
  // Replaces the clock, for tests.
  void SetClockForTesting(Clock clock);

 private:
  struct DedupEntry {
    Level level;
    std::string fingerprint;  // first 12 characters of the key
    std::string sample;       // the normalised line, cut to 240 characters and "..."
    std::chrono::system_clock::time_point first_seen;
    std::chrono::system_clock::time_point last_seen;
    std::chrono::system_clock::time_point first_suppressed_at;  // epoch: nothing pending
    int emitted = 0;
    int64_t suppressed = 0;
  };

  ManagedWriter(ManagedLogConfig config, std::unique_ptr<RotatingFile> file);

  go::Error WriteRecordLocked(std::string_view record, std::chrono::system_clock::time_point now);
  go::Error EnsureEntryCapacityLocked(std::chrono::system_clock::time_point now);
  go::Error WriteSummaryLocked(DedupEntry* entry, std::chrono::system_clock::time_point now);

  std::mutex mu_;
  std::unique_ptr<RotatingFile> file_;
  ManagedLogConfig config_;
  std::unordered_map<std::string, DedupEntry> entries_;
  std::string partial_;
  bool closed_ = false;
  Clock now_;
};

// The text a line is de-duplicated on: trimmed, without the logger's "2006/01/02 15:04:05 "
// prefix.
std::string NormalizeDedupMessage(std::string_view line);

}  // namespace norvik::logfilter
