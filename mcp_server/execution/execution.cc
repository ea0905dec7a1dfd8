#include "mcp_server/execution/execution.h"

#include "mcp_server/common/error.h"

namespace zelkor::mcp::execution {
namespace {

thread_local std::optional<Budget> slot;

}  // namespace

Restore::Restore(Budget next) : previous_(std::move(slot)) { slot = std::move(next); }

Restore::~Restore() { slot = std::move(previous_); }

void checkpoint() {
  if (!slot) return;
  if (slot->cancelled() || slot->expired()) {
    throw Error::Temporary("Request cancelled or deadline exceeded; retry with a narrower scope");
  }
}

std::optional<Budget> current() { return slot; }

Budget current_or(Clock::duration fallback) {
  if (slot) return *slot;
  return Budget{go::Context::Background(), Clock::now() + fallback};
}

}  // namespace zelkor::mcp::execution
