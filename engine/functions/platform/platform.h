// Process helpers: the process title and ending stale copies of a program before it is
// started again.
#pragma once

#include <string>
#include <string_view>

#include "go/context.h"

namespace engine::platform {

// Shows `title` in process listings by overwriting the first command-line argument in place.
// The argument area never grows: a longer title is cut to the argument's length, a shorter
// one is followed by zeros up to it.
void SetTitle(std::string_view title);

// Sends SIGTERM to every process of this user whose executable (/proc/<pid>/exe) is exactly
// `executable`, other than this process. Nothing is matched by command-line text, so an
// unrelated process that merely mentions the path (an editor, a shell loop) is never touched.
// Returns the number of processes signalled; failures are ignored.
int KillByExecutable(const go::Context& ctx, const std::string& executable);

}  // namespace engine::platform
