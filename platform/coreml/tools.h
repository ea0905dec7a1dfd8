// Where the programs that stand in for the platform's log and sampling tools live: beside the
// running program, or in the build's program folder next to it ("../bin").
#pragma once

#include <string>

namespace zelkor::coreml {

// The follower of the event log (see event_log.h): "stream --level L --style compact
// --timeout SECONDS --predicate P" prints a "Timestamp " header, then the entries of the
// processes the predicate names by "processIdentifier == PID" as they are written.
std::string LogToolPath();

// The stack sampler: "PID SECONDS INTERVAL_MS -file PATH" writes a report with a "Call graph:"
// line and, per thread, its name, scheduler state and wait channel from /proc.
std::string SampleToolPath();

}  // namespace zelkor::coreml
