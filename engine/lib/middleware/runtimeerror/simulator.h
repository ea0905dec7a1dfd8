// Simulated runtime errors: with --simulate-runtime-error every call, from a fixed delay after
// serving began, fails with the error a caller would see after a fatal (12001) or restart-
// required (12002) model-service failure. Only callers see it; the engine itself goes on.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "go/error.h"
#include "zrpc/server/server.h"

namespace engine::runtimeerror {

class Simulator {
 public:
  using Clock = std::chrono::system_clock;

  // `value` (trimmed, case-folded): "12001", "fatal", "runtime-fatal"; "12002",
  // "restart-required", "runtime-restart-required"; empty for off. Other values and a negative
  // delay fail with code 1000.
  static go::Error New(std::string_view value, double delay_seconds, std::shared_ptr<Simulator>* out);

  bool off() const { return !err_; }
  const std::string& mode() const { return mode_; }

  // Arms the simulator: errors begin `delay` after `now`.
  void Activate(Clock::time_point now);
  // The error to inject at `now`, or nil.
  go::Error ErrorAt(Clock::time_point now) const;

  zrpc::server::UnaryLink UnaryLink();
  zrpc::server::StreamLink StreamLink();

 private:
  Simulator() = default;

  mutable std::shared_mutex mu_;
  Clock::time_point started_at_{};
  double active_after_seconds_ = 0;
  go::Error err_;
  std::string mode_;
};

}  // namespace engine::runtimeerror
