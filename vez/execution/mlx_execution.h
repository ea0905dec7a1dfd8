// The MLX side of a runtime task: a scope that waits for the task's submitted work on every
// exceptional or cancelled exit, so that nothing still running refers to state the caller is
// about to free, and the submission of arrays for asynchronous evaluation on one stream.
#pragma once

#include <cstdint>
#include <vector>

#include "mlx/mlx.h"
#include "vez/runtime/engine_runtime.h"

namespace vez::runtime {

class MlxExecutionScope {
 public:
  // Takes the calling thread's current task; the streams to drain are the default GPU stream
  // (when the GPU is available) and then the default CPU stream.
  MlxExecutionScope();
  // Drains when an exception newer than the scope is propagating or the task's cancellation has
  // been requested; a normal exit drains nothing. Never throws: a failure while draining marks
  // the task faulted ("MLX execution cleanup failed") and is swallowed.
  ~MlxExecutionScope();
  MlxExecutionScope(const MlxExecutionScope&) = delete;
  MlxExecutionScope& operator=(const MlxExecutionScope&) = delete;

  // Waits on each stream once (a stream listed twice is waited on once). A failing wait does
  // not stop the others; the first failure marks the task faulted with its message and is
  // rethrown. Does nothing once drained.
  void Drain();

 private:
  TaskToken task_;
  std::vector<mlx::core::Stream> streams_;
  int32_t exceptions_in_flight_;
  bool drained_ = false;
};

// Replaces each array, in order, by a copy placed on `stream`, submits all copies in one
// asynchronous evaluation and returns them without waiting.
std::vector<mlx::core::array> AsyncEvalOnStream(const mlx::core::Stream& stream, std::vector<mlx::core::array> arrays);

}  // namespace vez::runtime
