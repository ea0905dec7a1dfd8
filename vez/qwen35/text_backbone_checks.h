// Internal to the text backbone: the checks that a cache or a rollback buffer still fits the
// calling thread's execution plan, shared by the forward and the rollback operations.
#pragma once

#include "vez/qwen35/text_backbone.h"

namespace vez::qwen35 {

// The cache's LoRA set and revision, layer ids and layer kinds must be the plan's.
void EnsureCacheLayout(const TextBackboneCache& cache, const ActiveTextBackboneExecutionPlan& plan);
// The buffer's LoRA set and revision and layer ids must be the plan's.
void EnsureRollbackBufferLayout(const TextBackboneCacheRollbackBuffer& buffer, const ActiveTextBackboneExecutionPlan& plan);

}  // namespace vez::qwen35
