// The start-up recovery gate: four process-wide flags that start-up recovery raises as it
// progresses and that the dispatcher reads before it dispatches or reconciles a worker's tasks.
#pragma once

namespace norvik::broker {

struct RecoveryState {
  bool Manual = false;      // a manual recovery was asked for
  bool Started = false;     // recovery has begun
  bool Reconciled = false;  // stored tasks were reconciled with the workers
  bool Recovered = false;   // recovery finished
};

RecoveryState RecoverySnapshot();
void SetRecoveryState(bool manual, bool started, bool reconciled, bool recovered);
// True while a manual recovery is set and has not finished: the gate is closed.
bool ManualRecoveryPending();

}  // namespace norvik::broker
