#include "engine/functions/runtimegate/gate.h"

#include "zrpc/errors/errors.h"

namespace engine::runtimegate {

namespace {
const go::ContextKey<uint64_t> kEpochKey;
}  // namespace

const go::Error& ErrHandoffInProgress() {
  static const go::Error err = zrpc::errors::New(12003, "ENGINE_HANDOFF_IN_PROGRESS");
  return err;
}

Gate& Global() {
  static Gate* gate = new Gate();
  return *gate;
}

bool BusinessMethod(std::string_view m) {
  static const std::string_view kExempt[] = {
      "/system.System/PreRun",       "/system.System/AllTasks",      "/system.System/Statistics",
      "/system.System/EngineStatus", "/system.System/PrepareSearch", "/system.System/ResumeEngines",
      "/system.System/UpgradeStatus",
  };
  for (auto e : kExempt) {
    if (m == e) return false;
  }
  if (m.rfind("/grpc.", 0) == 0 || m.rfind("/Greeting/", 0) == 0) return false;
  return true;
}

go::Error Gate::Enter(const go::Context& ctx, go::Context* gated, std::function<void()>* release) {
  std::lock_guard<std::mutex> lock(mu_);
  if (go::Error err = ctx.Err()) return err;
  if (closed_) return ErrHandoffInProgress();
  uint64_t n = ++next_;
  auto [child, cancel] = go::WithCancel(ctx);
  active_[n] = Registration{cancel, epoch_};
  *gated = go::WithValue(child, kEpochKey, epoch_);
  auto once = std::make_shared<std::once_flag>();
  *release = [this, once, n, cancel] {
    std::call_once(*once, [&] {
      cancel();
      std::lock_guard<std::mutex> lock(mu_);
      active_.erase(n);
      changed_.notify_all();
    });
  };
  return go::Error();
}

go::Error Gate::Close(const std::string& operation) {
  std::vector<go::CancelFunc> cancels;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) {
      if (operation_ == operation) return go::Error();
      return zrpc::errors::Newf(12003, "handoff %s still owns the business gate", operation_);
    }
    closed_ = true;
    operation_ = operation;
    for (auto& [n, reg] : active_) cancels.push_back(reg.cancel);
    changed_.notify_all();
  }
  for (auto& cancel : cancels) cancel();
  return go::Error();
}

go::Error Gate::Wait(const go::Context& ctx, const std::string& operation) {
  // The context's end must wake the wait too.
  auto stop = ctx.AfterFunc([this] {
    std::lock_guard<std::mutex> lock(mu_);
    changed_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (!closed_ || operation_ != operation) {
      lock.unlock();
      stop();
      return zrpc::errors::New(12005, "business gate ownership changed");
    }
    if (active_.empty()) break;
    if (go::Error err = ctx.Err()) {
      lock.unlock();
      stop();
      return err;
    }
    changed_.wait(lock);
  }
  go::Error result = go::Join(cleanup_errors_);
  lock.unlock();
  stop();
  return result;
}

go::Error Gate::Open(const std::string& operation) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ && operation_ == operation && active_.empty() && cleanup_errors_.empty()) {
    closed_ = false;
    ++epoch_;
    changed_.notify_all();
    return go::Error();
  }
  return zrpc::errors::New(12006, "business gate cannot reopen before successful drain");
}

void Gate::RecordCleanupError(const go::Context& ctx, const go::Error& err) {
  if (!err) return;
  const uint64_t* epoch = ctx.Value(kEpochKey);
  if (!epoch) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (*epoch == epoch_) cleanup_errors_.push_back(err);
}

bool Gate::closed() {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

}  // namespace engine::runtimegate
