#include "engine/functions/zudivi/gate.h"

#include <mutex>

namespace zudivi {

namespace {
std::mutex& GateMu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<BusinessGate>& GateSlot() {
  static std::shared_ptr<BusinessGate> gate;
  return gate;
}
}  // namespace

void SetBusinessGate(std::shared_ptr<BusinessGate> gate) {
  std::lock_guard<std::mutex> lock(GateMu());
  GateSlot() = std::move(gate);
}

std::shared_ptr<BusinessGate> CurrentBusinessGate() {
  std::lock_guard<std::mutex> lock(GateMu());
  return GateSlot();
}

go::Error EnterGate(const go::Context& ctx, go::Context* gated, std::function<void()>* release) {
  if (auto gate = CurrentBusinessGate()) return gate->Enter(ctx, gated, release);
  if (ctx.IsDone()) return ctx.Err();
  *gated = ctx;
  *release = [] {};
  return nullptr;
}

void RecordCleanupError(const go::Context& ctx, const go::Error& err) {
  if (!err) return;
  if (auto gate = CurrentBusinessGate()) gate->RecordCleanupError(ctx, err);
}

}  // namespace zudivi
