// Captures the engine logger's lines, at the given level, for a test's lifetime (thread-safe:
// background tasks log too).
#pragma once

#include <mutex>
#include <string>

#include "engine/tools/log/log.h"

namespace engine::testing {

class LogCapture {
 public:
  explicit LogCapture(log::Level level = log::Level::kDebug) : saved_level_(log::Engine().level()) {
    log::Engine().SetLevel(level);
    log::Engine().SetOutput([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      text_ += line;
    });
  }
  ~LogCapture() {
    log::Engine().SetOutput(nullptr);
    log::Engine().SetLevel(saved_level_);
  }
  std::string text() const {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    text_.clear();
  }

 private:
  log::Level saved_level_;
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace engine::testing
