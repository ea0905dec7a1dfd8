// Fault switches for tests.
#include "platform/coreml/faults.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace zelkor::coreml {
namespace {

enum class Action { kNone, kFail, kStall, kHang };

struct Fault {
  Action action = Action::kNone;
  long long delay_ms = 1000;
  long long spare = 0;
  std::atomic<long long> calls{0};
};

const char* kOpNames[] = {"compile", "load", "predict"};

bool ParseNumber(const std::string& text, long long* out) {
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *out = std::stoll(text);
  return true;
}

bool ParseEntry(const std::string& entry, Fault* faults) {
  const size_t eq = entry.find('=');
  if (eq == std::string::npos) return false;
  const std::string op = entry.substr(0, eq);
  std::string rest = entry.substr(eq + 1);
  int index = -1;
  for (int i = 0; i < 3; ++i) {
    if (op == kOpNames[i]) index = i;
  }
  if (index < 0) return false;
  Fault& fault = faults[index];
  long long spare = 0, delay = 1000;
  if (size_t at = rest.find('@'); at != std::string::npos) {
    if (!ParseNumber(rest.substr(at + 1), &spare)) return false;
    rest.resize(at);
  }
  if (size_t colon = rest.find(':'); colon != std::string::npos) {
    if (!ParseNumber(rest.substr(colon + 1), &delay)) return false;
    rest.resize(colon);
  }
  Action action;
  if (rest == "fail") action = Action::kFail;
  else if (rest == "stall") action = Action::kStall;
  else if (rest == "hang") action = Action::kHang;
  else return false;
  fault.action = action;
  fault.delay_ms = delay;
  fault.spare = spare;
  return true;
}

struct Faults {
  Fault ops[3];
  Faults() {
    const char* value = std::getenv("ZELKOR_COREML_FAULTS");
    if (value == nullptr) return;
    std::string text = value;
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find(',', start);
      if (end == std::string::npos) end = text.size();
      const std::string entry = text.substr(start, end - start);
      if (!entry.empty() && !ParseEntry(entry, ops)) {
        std::fprintf(stderr, "[coreml] ignoring bad ZELKOR_COREML_FAULTS entry: %s\n", entry.c_str());
      }
      start = end + 1;
    }
  }
};

Faults& Instance() {
  static Faults faults;
  return faults;
}

// Reads the switch while the process starts, before any thread could change the environment.
[[maybe_unused]] const Faults& read_at_start = Instance();

}  // namespace

ErrorRef ApplyFault(FaultOp op) {
  Fault& fault = Instance().ops[static_cast<int>(op)];
  if (fault.action == Action::kNone) return nullptr;
  if (fault.calls.fetch_add(1) < fault.spare) return nullptr;
  switch (fault.action) {
    case Action::kFail:
      return Error::Make(ModelErrorCode::kGeneric,
                         std::string("Injected ") + kOpNames[static_cast<int>(op)] + " failure",
                         "ZELKOR_COREML_FAULTS asked for it");
    case Action::kStall:
      std::this_thread::sleep_for(std::chrono::milliseconds(fault.delay_ms));
      return nullptr;
    case Action::kHang:
      for (;;) ::pause();
    case Action::kNone:
      break;
  }
  return nullptr;
}

}  // namespace zelkor::coreml
