// A log file that rotates by size into numbered gzip backups (P.1.gz newest ... P.N.gz), prunes
// backups by age and by a budget for the whole log folder, and at opening finishes a rotation
// that a crash interrupted (P.rotating left behind becomes P.1.gz).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "go/duration.h"
#include "go/error.h"

namespace norvik::logfilter {

struct RotationConfig {
  int64_t max_size_bytes = 0;         // the active file never grows beyond this
  int max_backups = 0;                // numbered backups kept; 0 keeps none
  go::Duration max_age{0};            // backups older than this are removed; 0 or less: never
  int64_t directory_quota_bytes = 0;  // budget for every file in the log folder
};

class RotatingFile {
 public:
  // Creates the folder, recovers an interrupted rotation, opens the active file for appending
  // (mode 0644) and prunes. Errors of the first three steps are returned.
  static go::Error Open(const std::string& path, const RotationConfig& config, std::unique_ptr<RotatingFile>* out);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends all of `data`, rotating first whenever the active file is full; a record that
  // crosses the limit is split between the old file and the new one.
  go::Error WriteAll(std::string_view data);
  // Closes the active file when one is open.
  go::Error Close();

  int64_t size() const { return size_; }
  const std::string& path() const { return path_; }

 private:
  RotatingFile(std::string path, RotationConfig config) : path_(std::move(path)), config_(config) {}

  go::Error OpenActive();
  go::Error Rotate();
  go::Error ShiftBackups();
  go::Error RecoverInterruptedRotation();
  void PruneExpiredBackups();
  void EnforceDirectoryQuota();
  std::string Backup(int i, bool gz) const;

  std::string path_;
  RotationConfig config_;
  int fd_ = -1;
  int64_t size_ = 0;
};

// Whether a file name is a numbered log backup: it contains ".log." or ".jsonl.", and after a
// final ".gz" is set aside, the text after the last dot is a decimal integer.
bool IsRotatedLogBackup(std::string_view name);

// Writes `source` gzip-compressed to `target`, through `target` + ".tmp" and a rename.
go::Error CompressFile(const std::string& source, const std::string& target);

}  // namespace norvik::logfilter
