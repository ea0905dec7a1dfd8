#include "vez/ple/forward_inputs.h"

namespace vez::ple {

namespace {
thread_local ScopedRudevEzuForwardInputs* g_current_ple_inputs = nullptr;
}  // namespace

ScopedRudevEzuForwardInputs::ScopedRudevEzuForwardInputs(RudevEzuForwardInputs inputs)
    : inputs_(std::move(inputs)), previous_(g_current_ple_inputs) {
  g_current_ple_inputs = this;
}

ScopedRudevEzuForwardInputs::~ScopedRudevEzuForwardInputs() { g_current_ple_inputs = previous_; }

const RudevEzuForwardInputs* CurrentRudevEzuForwardInputs() {
  return g_current_ple_inputs == nullptr ? nullptr : &g_current_ple_inputs->inputs();
}

}  // namespace vez::ple
