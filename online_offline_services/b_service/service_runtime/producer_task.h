// Producer tasks and the calling context of downstream calls.
//
// A request that this process accepts may itself send tasks to other model services. While it
// runs it is a producer task: it counts as an active task of the runtime (so an unload waits
// for it), it sees the runtime's cancellations, and it records the first downstream dispatch
// whose outcome was never confirmed. That record closes admission for the rest of the process
// life and, through the task's callback, ends the process so that the supervisor restarts the
// services: nothing sent downstream may stay unaccounted for across an engine handoff.
//
// Downstream calls read three thread-local values: the current producer task, the origin
// transaction id (carried downstream as "origin_transaction_id") and the priority flag. Each
// has a scope class that installs a value for a block and restores the previous one. Work that
// moves to another thread carries them along by hand (see AServiceExecutorPool).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace service_runtime {

class ProducerTask {
 public:
  using ExitCallback = void (*)() noexcept;

  // Admits a new task, counted as one active task of the runtime until the last shared pointer
  // to it goes away. Throws std::runtime_error("RUNTIME_UNLOADED") while the runtime is unloaded
  // or once an unconfirmed dispatch was recorded in this process.
  static std::shared_ptr<ProducerTask> admit(ExitCallback on_unconfirmed);

  ~ProducerTask();
  ProducerTask(const ProducerTask&) = delete;
  ProducerTask& operator=(const ProducerTask&) = delete;

  // True once the runtime's cancel generation moved on since admission.
  bool cancelled() const;
  // Records that a downstream dispatch was never confirmed. Only the first call of the process
  // acts: it logs one "[B4Producer]" error line and calls the task's callback. Never throws.
  void mark_unconfirmed_dispatch(uint32_t service_id, const std::string& transaction_id) const noexcept;

  uint64_t generation() const { return generation_; }

 private:
  ProducerTask(uint64_t generation, ExitCallback on_unconfirmed)
      : generation_(generation), on_unconfirmed_(on_unconfirmed) {}

  uint64_t generation_;
  ExitCallback on_unconfirmed_;
  bool counted_active_ = false;
};

// True while no unconfirmed downstream dispatch has been recorded in this process.
bool producer_drain_confirmed();

// The calling thread's producer task (empty when none).
std::shared_ptr<ProducerTask> current_producer_task();

// The calling thread's origin transaction id and priority flag.
std::string& g_current_origin_transaction_id();
bool& g_current_request_is_priority();

class ProducerTaskScope {
 public:
  explicit ProducerTaskScope(std::shared_ptr<ProducerTask> task);
  ~ProducerTaskScope();
  ProducerTaskScope(const ProducerTaskScope&) = delete;
  ProducerTaskScope& operator=(const ProducerTaskScope&) = delete;

 private:
  std::shared_ptr<ProducerTask> saved_;
};

class OriginTransactionScope {
 public:
  explicit OriginTransactionScope(std::string transaction_id);
  ~OriginTransactionScope();
  OriginTransactionScope(const OriginTransactionScope&) = delete;
  OriginTransactionScope& operator=(const OriginTransactionScope&) = delete;

 private:
  std::string saved_;
};

// Makes every downstream call of the thread a priority request for the scope's lifetime.
class PriorityScope {
 public:
  PriorityScope();
  ~PriorityScope();
  PriorityScope(const PriorityScope&) = delete;
  PriorityScope& operator=(const PriorityScope&) = delete;

 private:
  bool saved_;
};

}  // namespace service_runtime
