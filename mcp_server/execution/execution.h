// The call budget: the cancellation token and deadline of the tool call that the current thread
// is serving. The worker that runs a tool call installs its budget with `scoped_until`; deep code
// (catalog loading, paging, backend calls, the start-up wait) stops a call nobody wants any more
// at `checkpoint()` without the budget being passed through every signature.
//
// The token is a go::Context: the front end cancels it from any thread; a context that can never
// end (go::Context::Background()) is a token nothing cancels. The deadline is on the monotonic
// clock.
#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include "go/context.h"

namespace zelkor::mcp::execution {

using Clock = std::chrono::steady_clock;

struct Budget {
  go::Context token;
  Clock::time_point deadline;

  bool cancelled() const { return token.IsDone(); }
  bool expired(Clock::time_point now = Clock::now()) const { return now >= deadline; }
};

// Puts the thread's previous budget (possibly none) back when it goes away, also when the body
// it guards ends with an exception.
class Restore {
 public:
  explicit Restore(Budget next);
  ~Restore();
  Restore(const Restore&) = delete;
  Restore& operator=(const Restore&) = delete;

 private:
  std::optional<Budget> previous_;
};

// Runs `body` with (token, deadline) as the thread's budget and returns what it returns. Budgets
// nest: an inner scope hides the outer one for its duration.
template <typename Body>
decltype(auto) scoped_until(go::Context token, Clock::time_point deadline, Body&& body) {
  Restore restore(Budget{std::move(token), deadline});
  return std::forward<Body>(body)();
}

// Succeeds on a thread without a budget; otherwise throws Error::Temporary "Request cancelled or
// deadline exceeded; retry with a narrower scope" once the token is cancelled or the clock has
// reached the deadline. Cheap: it allocates only when it fails.
void checkpoint();

// A copy of the thread's budget (the token shared), to carry it into other threads.
std::optional<Budget> current();

// The thread's budget, or a token nothing cancels with a deadline `fallback` from now.
Budget current_or(Clock::duration fallback);

}  // namespace zelkor::mcp::execution
