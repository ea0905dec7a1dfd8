#include "reranker/request_context.h"

namespace {
thread_local std::shared_ptr<RerankerRequestToken> current;
}

CurrentRequestScope::CurrentRequestScope(std::shared_ptr<RerankerRequestToken> token) : previous_(std::move(current)) {
  current = std::move(token);
}

CurrentRequestScope::~CurrentRequestScope() { current = std::move(previous_); }

bool reranker_current_request_cancelled() { return current && current->cancelled.load(); }

bool reranker_run_if_current_request_active(const std::function<void()>& fn) {
  if (!current) return false;
  std::lock_guard<std::mutex> lock(current->mutex);
  if (!current->active || current->cancelled.load()) return false;
  fn();
  return true;
}
