#include "engine/functions/zudivi/gate.h"

#include "engine/functions/runtimegate/gate.h"

namespace engine::zudivi {

go::Error EnterGate(const go::Context& ctx, go::Context* gated, std::function<void()>* release) {
  return runtimegate::Global().Enter(ctx, gated, release);
}

void RecordCleanupError(const go::Context& ctx, const go::Error& err) {
  runtimegate::Global().RecordCleanupError(ctx, err);
}

}  // namespace engine::zudivi
