// Test helper: what an operation ends with, as the console would show it.
#pragma once

#include <string>

#include "mcp_server/common/error.h"

namespace zelkor::mcp::test {

// "ok" when `f` returns, else the display text of the Error it throws.
template <typename F>
std::string Outcome(F f) {
  try {
    f();
    return "ok";
  } catch (const Error& e) {
    return e.display();
  }
}

}  // namespace zelkor::mcp::test
