// The token ids (and multimodal mask) of one forward, carried beside the call.
//
// The text backbone's core forward takes embeddings only, yet a per-layer-embedding adapter needs
// the ids of the positions it runs over. The entry points that know the ids install them for the
// duration of one forward in a thread-local stack of scopes; a forward session reads the innermost
// one when it opens. The stack is per thread, so threads running forwards at the same time never
// see each other's inputs, and no lock is involved.
#pragma once

#include <optional>

#include "mlx/array.h"

namespace vez::ple {

struct RudevEzuForwardInputs {
  // The shape of the forward's input embeddings without their last axis; any integer dtype.
  std::optional<mlx::core::array> token_ids;
  // Same shape; read as bool, true at image or video positions (which get no token part).
  std::optional<mlx::core::array> multimodal_mask;
};

// Makes `inputs` the calling thread's current inputs until destroyed; scopes nest strictly.
class ScopedRudevEzuForwardInputs {
 public:
  explicit ScopedRudevEzuForwardInputs(RudevEzuForwardInputs inputs);
  ~ScopedRudevEzuForwardInputs();
  ScopedRudevEzuForwardInputs(const ScopedRudevEzuForwardInputs&) = delete;
  ScopedRudevEzuForwardInputs& operator=(const ScopedRudevEzuForwardInputs&) = delete;

  const RudevEzuForwardInputs& inputs() const { return inputs_; }

 private:
  RudevEzuForwardInputs inputs_;
  ScopedRudevEzuForwardInputs* previous_;
};

// The innermost scope's inputs on the calling thread, or null when none is installed.
const RudevEzuForwardInputs* CurrentRudevEzuForwardInputs();

}  // namespace vez::ple
