// Fault switches for tests: make compiling, loading or predicting fail, stall or hang, so the
// callers' time-outs, diagnostics and error paths can be exercised without a broken model.
//
// The environment variable ZELKOR_COREML_FAULTS is read once, when the process starts. It holds
// entries separated by commas, each "OP=ACTION[:MS][@SPARE]":
//   OP      compile, load or predict;
//   ACTION  fail (the call reports an error), stall (the call waits MS milliseconds, default
//           1000, then proceeds normally) or hang (the call never finishes);
//   SPARE   the number of first calls of OP that run normally before the fault applies.
// Example: "load=stall:1500,predict=fail@2". An entry that does not parse is reported once on
// standard error and ignored. Production never sets the variable.
#pragma once

#include "platform/coreml/error.h"

namespace zelkor::coreml {

enum class FaultOp { kCompile = 0, kLoad = 1, kPredict = 2 };

// Counts one call of `op` and applies its fault: returns the injected error for "fail", sleeps
// for "stall", blocks the calling thread for ever for "hang"; null when the call may proceed.
ErrorRef ApplyFault(FaultOp op);

}  // namespace zelkor::coreml
