#include "center/internal/broker/recovery.h"

#include <mutex>

namespace norvik::broker {
namespace {
std::mutex g_mu;
RecoveryState g_state;
}  // namespace

RecoveryState RecoverySnapshot() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_state;
}

void SetRecoveryState(bool manual, bool started, bool reconciled, bool recovered) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_state = RecoveryState{manual, started, reconciled, recovered};
}

bool ManualRecoveryPending() {
  RecoveryState s = RecoverySnapshot();
  return s.Manual && !s.Recovered;
}

}  // namespace norvik::broker
