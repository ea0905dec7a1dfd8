#include "online_offline_services/b_service/service_runtime/producer_task.h"

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "common/common_log.h"
#include "common/runtime_control_state.h"

namespace service_runtime {

namespace {

std::atomic<bool> g_unconfirmed_producer_dispatch{false};

thread_local std::shared_ptr<ProducerTask> t_producer_task;
thread_local std::string t_origin_transaction_id;
thread_local bool t_request_is_priority = false;

}  // namespace

std::shared_ptr<ProducerTask> ProducerTask::admit(ExitCallback on_unconfirmed) {
  RuntimeControlState& state = runtime_control_state();
  // Under the state's mutex, so a task is either admitted before an unload (and then counted
  // and soon cancelled) or refused after it.
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.runtime_loaded.load(std::memory_order_acquire) ||
      g_unconfirmed_producer_dispatch.load(std::memory_order_acquire)) {
    throw std::runtime_error("RUNTIME_UNLOADED");
  }
  std::shared_ptr<ProducerTask> task(
      new ProducerTask(state.cancel_generation.load(std::memory_order_acquire), on_unconfirmed));
  state.active_tasks.fetch_add(1);
  task->counted_active_ = true;
  return task;
}

ProducerTask::~ProducerTask() {
  if (counted_active_) runtime_control_task_finished();
}

bool ProducerTask::cancelled() const {
  return runtime_control_state().cancel_generation.load(std::memory_order_acquire) != generation_;
}

void ProducerTask::mark_unconfirmed_dispatch(uint32_t service_id, const std::string& transaction_id) const noexcept {
  if (g_unconfirmed_producer_dispatch.exchange(true)) return;
  try {
    CommonLog::error(
        "[B4Producer] event=restart_required reason=unconfirmed_downstream_dispatch origin_transaction_id=" +
        t_origin_transaction_id + " downstream_transaction_id=" + transaction_id +
        " downstream_service_id=" + std::to_string(service_id) +
        " action=" + (on_unconfirmed_ ? "exit_for_supervisor_restart" : "admission_closed"));
  } catch (...) {
  }
  if (on_unconfirmed_) on_unconfirmed_();
}

bool producer_drain_confirmed() { return !g_unconfirmed_producer_dispatch.load(std::memory_order_acquire); }

std::shared_ptr<ProducerTask> current_producer_task() { return t_producer_task; }

std::string& g_current_origin_transaction_id() { return t_origin_transaction_id; }
bool& g_current_request_is_priority() { return t_request_is_priority; }

ProducerTaskScope::ProducerTaskScope(std::shared_ptr<ProducerTask> task) : saved_(std::move(t_producer_task)) {
  t_producer_task = std::move(task);
}
ProducerTaskScope::~ProducerTaskScope() { t_producer_task = std::move(saved_); }

OriginTransactionScope::OriginTransactionScope(std::string transaction_id)
    : saved_(std::move(t_origin_transaction_id)) {
  t_origin_transaction_id = std::move(transaction_id);
}
OriginTransactionScope::~OriginTransactionScope() { t_origin_transaction_id = std::move(saved_); }

PriorityScope::PriorityScope() : saved_(t_request_is_priority) { t_request_is_priority = true; }
PriorityScope::~PriorityScope() { t_request_is_priority = saved_; }

}  // namespace service_runtime
