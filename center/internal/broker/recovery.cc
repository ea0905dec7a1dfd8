#include "center/internal/broker/recovery.h"

#include <mutex>
#include <shared_mutex>

namespace norvik::broker {
namespace {
// Held only for the few field operations and never while calling out, so any dispatcher lock
// may be held when it is taken.
std::shared_mutex g_mu;
RecoveryState g_state;
}  // namespace

RecoveryState RecoverySnapshot() {
  std::shared_lock lock(g_mu);
  return g_state;
}

void SetRecoveryState(const RecoveryState& state) {
  std::unique_lock lock(g_mu);
  g_state = state;
}

bool BeginRecovery() {
  std::unique_lock lock(g_mu);
  if (g_state.Started) return false;
  g_state.Started = true;
  g_state.Reconciled = false;
  g_state.Recovered = false;
  return true;
}

bool FinishRecovery(bool success) {
  std::unique_lock lock(g_mu);
  g_state.Started = false;
  g_state.Reconciled = success;
  g_state.Recovered = success && !g_state.Manual;
  return g_state.Recovered;
}

bool OpenRecoveryDispatch() {
  std::unique_lock lock(g_mu);
  if (!g_state.Manual || g_state.Started || !g_state.Reconciled || g_state.Recovered) return false;
  g_state.Recovered = true;
  return true;
}

bool ManualRecoveryPending() {
  RecoveryState s = RecoverySnapshot();
  return s.Manual && !s.Recovered;
}

bool RecoveryHoldsDispatch() {
  RecoveryState s = RecoverySnapshot();
  return (s.Started && !s.Reconciled) || (s.Manual && !s.Recovered);
}

}  // namespace norvik::broker
