// The start-up recovery gate: the process-wide record of where the reconciliation of active
// tasks after a restart stands, and whether ordinary dispatch may run. In automatic mode a
// successful recovery opens dispatch by itself; in manual mode it stays held until the host
// opens it. The value is not stored: every start of the center begins with all fields false.
#pragma once

namespace norvik::broker {

struct RecoveryState {
  bool Manual = false;      // a successful recovery does not open dispatch by itself
  bool Started = false;     // a recovery is running
  bool Reconciled = false;  // the last recovery finished successfully
  bool Recovered = false;   // ordinary dispatch has been released after recovery
};

RecoveryState RecoverySnapshot();
void SetRecoveryState(const RecoveryState& state);
// Starts a recovery; false, changing nothing, while one is already running.
bool BeginRecovery();
// Ends the running recovery; true when ordinary dispatch is now released (a success outside
// manual mode).
bool FinishRecovery(bool success);
// Releases dispatch after a successful manual recovery; false, changing nothing, in any other
// state.
bool OpenRecoveryDispatch();
// True while manual mode holds ordinary dispatch.
bool ManualRecoveryPending();
// True while ordinary dispatch must wait: a recovery runs and has not reconciled, or manual mode
// holds it.
bool RecoveryHoldsDispatch();

}  // namespace norvik::broker
