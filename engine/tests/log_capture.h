// Captures the engine logger's lines for a test's lifetime (thread-safe: background tasks log
// too).
#pragma once

#include <mutex>
#include <string>

#include "engine/tools/log/log.h"

namespace engine::testing {

class LogCapture {
 public:
  LogCapture() {
    log::Engine().SetOutput([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      text_ += line;
    });
  }
  ~LogCapture() { log::Engine().SetOutput(nullptr); }
  std::string text() const {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    text_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace engine::testing
