#include "reranker/request_context.h"

#include <stdexcept>
#include <unordered_map>

#include "common/task_types.h"

namespace {
thread_local std::shared_ptr<RerankerRequestToken> current;

std::mutex registry_mutex;
std::unordered_map<std::string, std::shared_ptr<RerankerRequestToken>> registry;

CommonResult ended(const char* error) {
  CommonResult r;
  r.status = 3;
  r.error = error;
  return r;
}
}  // namespace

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

bool reranker_cancel_request(const std::string& transaction_id) {
  std::lock_guard<std::mutex> lock(registry_mutex);
  auto it = registry.find(transaction_id);
  if (it == registry.end()) return false;
  it->second->cancelled = true;
  return true;
}

CommonResult reranker_run_transaction_task(const ParsedRequest& request, const std::string& /*task*/,
                                           const std::function<CommonResult()>& fn) {
  auto token = std::make_shared<RerankerRequestToken>();
  {
    std::lock_guard<std::mutex> lock(registry_mutex);
    registry[request.transaction_id] = token;
  }
  struct Unregister {
    const std::string& id;
    const std::shared_ptr<RerankerRequestToken>& token;
    ~Unregister() {
      {
        std::lock_guard<std::mutex> lock(token->mutex);
        token->active = false;  // no progress reply of this request after its final one
      }
      std::lock_guard<std::mutex> lock(registry_mutex);
      auto it = registry.find(id);
      if (it != registry.end() && it->second == token) registry.erase(it);
    }
  } unregister{request.transaction_id, token};
  CurrentRequestScope scope(token);
  CommonResult result;
  try {
    result = fn();
  } catch (const std::exception& e) {
    if (!token->cancelled) throw;
    return ended(std::string(e.what()).find("CANCELLED") != std::string::npos ? "CANCELLED" : "RUNTIME_FATAL");
  } catch (...) {
    if (!token->cancelled) throw;
    return ended("RUNTIME_FATAL");
  }
  if (!token->cancelled) return result;
  const bool failed_otherwise = result.status == 3 && result.error && result.error->find("CANCELLED") == std::string::npos;
  return ended(failed_otherwise ? "RUNTIME_FATAL" : "CANCELLED");
}
