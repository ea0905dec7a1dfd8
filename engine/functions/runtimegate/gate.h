// The business gate: while the engine hands its inference engines over between background work
// and a search, no business request may start, and every business request already running is
// cancelled and must finish. Requests Enter() the gate and release it when done; a handoff
// Close()s it (refusing new entries with 12003 "ENGINE_HANDOFF_IN_PROGRESS" and cancelling every
// request inside), Wait()s until it is empty, and Open()s it again.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "go/context.h"
#include "go/error.h"

namespace engine::runtimegate {

class Gate {
 public:
  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Registers a request. Returns a child of `ctx` that Close() cancels (it carries the gate's
  // epoch) and a release function that may be called any number of times from any thread.
  // Fails with ctx's error when it has ended, or 12003 "ENGINE_HANDOFF_IN_PROGRESS" when closed.
  go::Error Enter(const go::Context& ctx, go::Context* gated, std::function<void()>* release);

  // Closes the gate for handoff `operation` and cancels every request inside. Closing again
  // with the same id succeeds; with another id fails with 12003.
  go::Error Close(const std::string& operation);
  // Waits until every request inside has released, or ctx ends. Fails with 12005 when the gate
  // was reopened or taken by another handoff, and with the recorded clean-up errors.
  go::Error Wait(const go::Context& ctx, const std::string& operation);
  // Reopens after a clean drain; otherwise 12006 and nothing changes.
  go::Error Open(const std::string& operation);

  // Records a failed clean-up of a gated request, in the epoch it entered in (older epochs are
  // dropped). Recorded errors keep the gate from reopening.
  void RecordCleanupError(const go::Context& ctx, const go::Error& err);

  bool closed();

 private:
  struct Registration {
    go::CancelFunc cancel;
    uint64_t epoch;
  };

  std::mutex mu_;
  std::condition_variable changed_;
  bool closed_ = false;
  uint64_t epoch_ = 0;
  std::string operation_;
  uint64_t next_ = 0;
  std::map<uint64_t, Registration> active_;
  std::vector<go::Error> cleanup_errors_;
};

// The process-wide gate.
Gate& Global();

// The closed-gate error: 12003 "ENGINE_HANDOFF_IN_PROGRESS" (one shared value).
const go::Error& ErrHandoffInProgress();

// Whether a gRPC method is a business request. False for the system methods that report or
// steer the engine itself, the gRPC framework's own services ("/grpc.") and the greeting
// service ("/Greeting/", the worker's readiness probe).
bool BusinessMethod(std::string_view full_method);

}  // namespace engine::runtimegate
