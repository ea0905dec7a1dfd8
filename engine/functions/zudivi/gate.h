// The transport's view of the engine's business gate: every model call except those to the
// control plane enters it for its duration (an engine handoff closes the gate, which refuses new
// calls and cancels those inside), and deliveries the transport cannot confirm are recorded with
// it so that a handoff does not reopen over work that may still run in a service. The engine
// server installs its gate at start; without one calls pass ungated and nothing is recorded.
#pragma once

#include <functional>
#include <memory>

#include "go/context.h"
#include "go/error.h"

namespace zudivi {

class BusinessGate {
 public:
  virtual ~BusinessGate() = default;
  // Admits a call: on success *gated is the context the call runs under (cancelled when the gate
  // closes) and *release must be called once the call has ended. On refusal returns the error
  // (12003 "ENGINE_HANDOFF_IN_PROGRESS" while closed, or the context's own error).
  virtual go::Error Enter(const go::Context& ctx, go::Context* gated, std::function<void()>* release) = 0;
  // Records a clean-up failure of a call that entered under ctx (ignored when ctx was never
  // gated or belongs to an earlier gate period).
  virtual void RecordCleanupError(const go::Context& ctx, const go::Error& err) = 0;
};

void SetBusinessGate(std::shared_ptr<BusinessGate> gate);
std::shared_ptr<BusinessGate> CurrentBusinessGate();

// Enters the installed gate, or passes ctx through when there is none.
go::Error EnterGate(const go::Context& ctx, go::Context* gated, std::function<void()>* release);
void RecordCleanupError(const go::Context& ctx, const go::Error& err);

}  // namespace zudivi
