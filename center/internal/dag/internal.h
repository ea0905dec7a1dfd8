// Pieces shared by the engine's source files and nothing else.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "center/internal/dag/engine.h"

namespace norvik::dag {

// A task creation or success whose write failed with its outcome open: what memory looked like
// before it and what it would look like after, and the write itself, for reconciliation.
struct Engine::PendingAttempt {
  pb::Task task;          // the task as the write would leave it
  pb::Task before_task;   // empty for a creation
  pb::Node before_node;
  pb::Node target_node;
  storage::TxFunc write;
  bool creating = false;
  TimerQueue::Id timer = 0;
  int retries = 0;
};

// What a workflow's context was last computed from, and whether the stored context is current
// (`generation` == `synchronized` and the template generation unchanged).
struct Engine::ContextFacts {
  const pb::Workflow* owner = nullptr;
  uint64_t generation = 1;
  uint64_t synchronized = 0;
  uint64_t template_generation = 0;
  std::string input, asset_id, key;
  std::map<std::string, std::string> metadata;
  // A scheduled context retry (zero: none) and the delay it was scheduled with (zero: no
  // failure since the last success).
  std::chrono::steady_clock::time_point retry_at{};
  std::chrono::milliseconds retry_delay{0};
};

// A failure or preemption transition whose commit outcome stayed open: memory holds the state
// before it until the store shows which one landed.
struct Engine::PendingFailure {
  pb::Task before_task, target_task;
  pb::Node before_node, target_node;
  int action = 0;
  std::optional<bool> retryable;
  TimerQueue::Id timer = 0;
};

// The running advancement of one workflow; later callers ask it for another pass and wait.
struct Engine::AdvancementOwner {
  std::promise<void> finished;
  std::shared_future<void> done;
  bool again = false;
  WorkflowPtr workflow;
};

struct Engine::ContextComputation {
  std::string input, asset_id;
  std::map<std::string, std::string> metadata, outputs;
  ContextPrograms programs;
};

namespace internal {

const pb::WorkflowTemplate* NewestTemplate(const std::map<std::string, pb::WorkflowTemplate>& templates,
                                           const std::string& template_id);
std::string InvalidTemplateError(const std::map<std::string, std::string>& invalid, const std::string& template_id,
                                 const std::string& version);
google::protobuf::Timestamp ToTimestamp(std::chrono::system_clock::time_point t);
std::chrono::system_clock::time_point FromTimestamp(const google::protobuf::Timestamp& ts);
// A node made ready for its next attempt: no current task, no finish time, the report as
// its last error, progress and failure type cleared; its counters stay.
// The caller sets the status (through the ready index).
inline void ResetNodeForRetry(pb::Node* node, const pb::ErrorInfo& error, std::chrono::system_clock::time_point now) {
  *node->mutable_ready_at() = internal::ToTimestamp(now);
  node->clear_current_task_id();
  node->clear_finished_at();
  *node->mutable_last_error() = error;
  node->set_progress(0);
  node->clear_progress_message();
  node->set_failure_type(pb::FAILURE_TYPE_UNSPECIFIED);
}

// One line of the center's log.
void Log(const std::string& line);

// Reconciliation delays of open writes: 1, 2, 4, 8, 16, then 30 s.
inline std::chrono::milliseconds ReconcileDelay(int retry) {
  const int exp = std::min(retry, 5);
  return std::chrono::milliseconds(std::min<int64_t>(1000LL << exp, 30000));
}

}  // namespace internal
}  // namespace norvik::dag
