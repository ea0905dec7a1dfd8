// How a fatal (12001) or restart-required (12002) model-service condition reaches the engine's
// start sequence: the sequence installs a handler; the transport reports the first reset error
// through ReportRuntimeReset, and the engine then stops for recovery.
#pragma once

#include <functional>

#include "go/error.h"

namespace engine::zudivi {

using ResetHandler = std::function<void(const go::Error& err)>;

// Installs the process-wide handler (nullptr removes it) and forgets any reset recorded earlier.
void SetRuntimeResetHandler(ResetHandler handler);

// Without a handler returns `err`. With one: the first reset is recorded, handed to the handler
// and returned; later ones return the recorded error, except that a 12001 replaces a recorded
// 12002 (and is returned) without calling the handler again.
go::Error ReportRuntimeReset(const go::Error& err);

// The recorded reset error, or nil.
go::Error RecordedRuntimeReset();

}  // namespace engine::zudivi
