// A log file rotated by time: entries go to "<path>.%Y%m%d%H" of the current 24-hour period,
// "<path>" itself is a symbolic link to the current file, and only the newest `keep` files
// are kept.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "go/error.h"

namespace engine::log {

class RotatingFile {
 public:
  // Opens the current period's file. Fails when the file cannot be created.
  static go::Error Open(const std::string& path, std::chrono::seconds period, int keep,
                        std::unique_ptr<RotatingFile>* out);
  ~RotatingFile();

  // Appends one whole line, switching to a new file when the period changed.
  void Write(std::string_view line, std::chrono::system_clock::time_point now);

  // The file currently written (for tests).
  std::string current_path() const;

 private:
  RotatingFile(std::string path, std::chrono::seconds period, int keep)
      : path_(std::move(path)), period_(period), keep_(keep) {}
  go::Error Switch(std::chrono::system_clock::time_point now);
  void RemoveOld();

  const std::string path_;
  const std::chrono::seconds period_;
  const int keep_;
  mutable std::mutex mu_;
  std::FILE* file_ = nullptr;
  std::string current_;
  int64_t period_start_ = -1;
};

}  // namespace engine::log
