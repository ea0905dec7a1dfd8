// The transport's use of the engine's business gate: every model call except those to the
// control plane enters it for its duration (an engine handoff closes the gate, which refuses new
// calls and cancels those inside), and deliveries the transport cannot confirm are recorded with
// it so that a handoff does not reopen over work that may still run in a service.
#pragma once

#include <functional>

#include "go/context.h"
#include "go/error.h"

namespace engine::zudivi {

// Enters the process-wide gate: *gated is the context the call runs under and *release must be
// called once the call has ended.
go::Error EnterGate(const go::Context& ctx, go::Context* gated, std::function<void()>* release);
// Records a clean-up failure of a call that entered under ctx.
void RecordCleanupError(const go::Context& ctx, const go::Error& err);

}  // namespace engine::zudivi
