// nlp::CancelRegistry: the in-flight transactions of the semantic service, by task type, so that
// a running correction can be cancelled by transaction id and a cancellation and a completion
// never both take effect: whichever of cancel_transaction and try_begin_commit takes the mutex
// first wins. Every operation does nothing (false) when the task type or the id is empty.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace nlp {

class CancelRegistry {
 public:
  enum class State : int32_t { Active = 0, Cancelled = 1, Committing = 2 };
  struct ActiveTransaction {
    uint64_t ref_count = 0;
    State state = State::Active;
  };

  static CancelRegistry& instance();

  // Adds one registration; an existing entry keeps its state.
  void register_transaction(const std::string& task_type, const std::string& transaction_id);
  // Drops one registration; the last one removes the entry.
  void unregister_transaction(const std::string& task_type, const std::string& transaction_id);
  // Active -> Cancelled: true; false otherwise.
  bool cancel_transaction(const std::string& task_type, const std::string& transaction_id);
  bool is_transaction_cancelled(const std::string& task_type, const std::string& transaction_id) const;
  bool is_transaction_committing(const std::string& task_type, const std::string& transaction_id) const;
  // Active or Committing -> Committing: true; false when cancelled or absent.
  bool try_begin_commit(const std::string& task_type, const std::string& transaction_id);
  // Runs `fn` under the registry's mutex while the transaction is Active; `fn` must not call
  // back into the registry.
  bool run_if_active(const std::string& task_type, const std::string& transaction_id, const std::function<void()>& fn);

 private:
  ActiveTransaction* find(const std::string& task_type, const std::string& transaction_id);
  const ActiveTransaction* find(const std::string& task_type, const std::string& transaction_id) const;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::unordered_map<std::string, ActiveTransaction>> active_;
};

}  // namespace nlp
