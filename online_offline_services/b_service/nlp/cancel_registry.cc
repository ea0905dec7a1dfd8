#include "online_offline_services/b_service/nlp/cancel_registry.h"

namespace nlp {

CancelRegistry& CancelRegistry::instance() {
  static CancelRegistry registry;
  return registry;
}

CancelRegistry::ActiveTransaction* CancelRegistry::find(const std::string& task_type, const std::string& id) {
  const auto t = active_.find(task_type);
  if (t == active_.end()) return nullptr;
  const auto e = t->second.find(id);
  return e == t->second.end() ? nullptr : &e->second;
}

const CancelRegistry::ActiveTransaction* CancelRegistry::find(const std::string& task_type,
                                                              const std::string& id) const {
  return const_cast<CancelRegistry*>(this)->find(task_type, id);
}

void CancelRegistry::register_transaction(const std::string& task_type, const std::string& id) {
  if (task_type.empty() || id.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  ++active_[task_type][id].ref_count;
}

void CancelRegistry::unregister_transaction(const std::string& task_type, const std::string& id) {
  if (task_type.empty() || id.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto t = active_.find(task_type);
  if (t == active_.end()) return;
  const auto e = t->second.find(id);
  if (e == t->second.end()) return;
  if (e->second.ref_count >= 2) {
    --e->second.ref_count;
    return;
  }
  t->second.erase(e);
  if (t->second.empty()) active_.erase(t);
}

bool CancelRegistry::cancel_transaction(const std::string& task_type, const std::string& id) {
  if (task_type.empty() || id.empty()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  ActiveTransaction* e = find(task_type, id);
  if (e == nullptr || e->ref_count == 0 || e->state != State::Active) return false;
  e->state = State::Cancelled;
  return true;
}

bool CancelRegistry::is_transaction_cancelled(const std::string& task_type, const std::string& id) const {
  if (task_type.empty() || id.empty()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  const ActiveTransaction* e = find(task_type, id);
  return e != nullptr && e->state == State::Cancelled;
}

bool CancelRegistry::is_transaction_committing(const std::string& task_type, const std::string& id) const {
  if (task_type.empty() || id.empty()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  const ActiveTransaction* e = find(task_type, id);
  return e != nullptr && e->state == State::Committing;
}

bool CancelRegistry::try_begin_commit(const std::string& task_type, const std::string& id) {
  if (task_type.empty() || id.empty()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  ActiveTransaction* e = find(task_type, id);
  if (e == nullptr || e->ref_count == 0 || e->state == State::Cancelled) return false;
  e->state = State::Committing;
  return true;
}

bool CancelRegistry::run_if_active(const std::string& task_type, const std::string& id,
                                   const std::function<void()>& fn) {
  if (!fn || task_type.empty() || id.empty()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  ActiveTransaction* e = find(task_type, id);
  if (e == nullptr || e->ref_count == 0 || e->state != State::Active) return false;
  fn();
  return true;
}

}  // namespace nlp
