// Background tasks that cannot bring the process down.
#pragma once

#include <functional>

#include "go/context.h"

namespace engine::utils {

// Runs `f` on a new detached thread and returns at once. An exception escaping `f` is logged
// at error level with ctx's request fields ("panic: <what>") and the process keeps running.
void SafeGo(const go::Context& ctx, std::function<void()> f);

}  // namespace engine::utils
