#include "engine/functions/zudivi/pool.h"

#include <vector>

#include "engine/functions/zudivi/settings.h"
#include "engine/tools/log/log.h"
#include "zrpc/errors/errors.h"

namespace engine::zudivi {

namespace {
namespace zerr = zrpc::errors;
using Clock = std::chrono::steady_clock;

int64_t NowNs(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
}  // namespace

ServicePool::ServicePool(std::string url, int base, int max, ServiceFactory factory)
    : url_(std::move(url)), pool_size_(base), max_size_(max), factory_(std::move(factory)) {
  auto [ctx, cancel] = go::WithCancel(go::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

ServicePool::~ServicePool() { Close(); }

std::shared_ptr<ServicePool> ServicePool::Make(const std::string& url, int base, int max, ServiceFactory factory) {
  return std::shared_ptr<ServicePool>(new ServicePool(url, base, max, std::move(factory)));
}

go::Error ServicePool::New(const go::Context& ctx, const std::string& url, int base, std::shared_ptr<ServicePool>* out) {
  const int max = base > 0 ? 4 * base : 1;
  std::shared_ptr<ServicePool> pool = Make(url, base, max, Service::New);
  std::vector<std::shared_ptr<Service>> made;
  for (int i = 0; i < base; ++i) {
    std::shared_ptr<Service> client;
    if (go::Error err = pool->CreateService(ctx, &client)) {
      pool->cancel_();
      for (auto& c : made) c->Dispose();
      made.clear();
      {
        std::lock_guard<std::mutex> lock(pool->mu_);
        pool->idle_.clear();
        pool->closed_ = true;
      }
      return err;
    }
    client->pooled = true;
    client->Touch();
    made.push_back(client);
    std::lock_guard<std::mutex> lock(pool->mu_);
    ++pool->total_;
    pool->idle_.push_back(client);
  }
  pool->StartSweeper();
  *out = std::move(pool);
  return nullptr;
}

void ServicePool::StartSweeper() {
  std::weak_ptr<ServicePool> weak = shared_from_this();
  go::Context ctx = ctx_;
  std::thread([weak, ctx] {
    while (!ctx.WaitFor(CurrentSettings().sweep_interval)) {
      auto pool = weak.lock();
      if (!pool) return;
      pool->EvictIdle(Clock::now());
    }
  }).detach();
}

go::Error ServicePool::CreateService(const go::Context& ctx, std::shared_ptr<Service>* out) {
  auto [client_ctx, client_cancel] = go::WithCancel(ctx_);
  auto stop = ctx.AfterFunc(client_cancel);
  std::shared_ptr<Service> client;
  go::Error err = factory_(client_ctx, url_, &client);
  stop();
  if (!err && !ctx.IsDone() && !client_ctx.IsDone()) {
    client->SetPoolCancel(client_cancel);
    *out = std::move(client);
    return nullptr;
  }
  client_cancel();
  if (client) client->Dispose();
  if (ctx.IsDone()) return ctx.Err();
  if (err) return err;
  return client_ctx.Err();
}

go::Error ServicePool::ClosedError(const go::Context& ctx) {
  go::Error err = zerr::New(zerr::kInvalidData, "zudivi service pool is closed");
  engine::log::ErrorWithContextf(ctx, "%+v", err);
  return err;
}

go::Error ServicePool::Get(const go::Context& ctx, std::shared_ptr<Service>* out) {
  auto self = shared_from_this();
  auto stop = ctx.AfterFunc([self] {
    std::lock_guard<std::mutex> lock(self->mu_);
    self->cv_.notify_all();
  });
  struct Stop {
    std::function<bool()>& f;
    ~Stop() { f(); }
  } stop_guard{stop};
  while (true) {
    if (ctx.IsDone()) return ctx.Err();
    bool reserved = false;
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (closed_) {
        lock.unlock();
        return ClosedError(ctx);
      }
      if (!idle_.empty()) {
        std::shared_ptr<Service> client = std::move(idle_.front());
        idle_.pop_front();
        lock.unlock();
        client->Reset();
        *out = std::move(client);
        return nullptr;
      }
      if (total_ < max_size_) {
        ++total_;
        reserved = true;
      } else {
        cv_.wait(lock, [&] { return closed_ || !idle_.empty() || ctx.IsDone(); });
        continue;
      }
    }
    if (reserved) {
      std::shared_ptr<Service> client;
      go::Error err = CreateService(ctx, &client);
      if (!err) {
        client->pooled = true;
        client->Touch();
        *out = std::move(client);
        return nullptr;
      }
      ReleaseSlot();
      engine::log::WarnWithContextf(ctx, "failed to expand zudivi service pool: %+v", err);
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_for(lock, CurrentSettings().refill_retry, [&] { return closed_ || ctx.IsDone(); });
    }
  }
}

void ServicePool::ReleaseSlot() {
  std::lock_guard<std::mutex> lock(mu_);
  if (total_ > 0) --total_;
}

void ServicePool::Release(const std::shared_ptr<Service>& client, bool reusable) {
  if (!client) return;
  if (!reusable || client->IsClosed()) {
    client->Dispose();
    if (client->pooled) {
      ReleaseSlot();
      Replace();
    }
    return;
  }
  if (!client->pooled) {
    client->Dispose();
    return;
  }
  bool dispose = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) {
      dispose = true;
    } else if (static_cast<int>(idle_.size()) < max_size_) {
      client->Touch();
      idle_.push_back(client);
      cv_.notify_all();
    } else {
      if (total_ > 0) --total_;
      dispose = true;
    }
  }
  if (dispose) client->Dispose();
}

void ServicePool::Replace() {
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_ || total_ >= pool_size_) return;
      ++total_;
    }
    auto self = shared_from_this();
    std::thread([self] { self->ReplaceReserved(); }).detach();
  }
}

void ServicePool::ReplaceReserved() {
  while (true) {
    std::shared_ptr<Service> client;
    if (!CreateService(ctx_, &client)) {
      client->pooled = true;
      client->Touch();
      Release(client, true);
      return;
    }
    if (ctx_.WaitFor(CurrentSettings().refill_retry)) {
      ReleaseSlot();
      return;
    }
  }
}

int ServicePool::EvictIdle(Clock::time_point now) {
  std::vector<std::shared_ptr<Service>> evicted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return 0;
    std::deque<std::shared_ptr<Service>> kept;
    const int64_t ttl = std::chrono::duration_cast<std::chrono::nanoseconds>(CurrentSettings().idle_ttl).count();
    for (auto& c : idle_) {
      if (total_ > pool_size_ && NowNs(now) - c->last_used_ns.load() > ttl) {
        --total_;
        evicted.push_back(std::move(c));
      } else {
        kept.push_back(std::move(c));
      }
    }
    idle_ = std::move(kept);
  }
  for (auto& c : evicted) c->Dispose();
  return static_cast<int>(evicted.size());
}

void ServicePool::Close() {
  std::deque<std::shared_ptr<Service>> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    cancel_();
    idle = std::move(idle_);
    idle_.clear();
    cv_.notify_all();
  }
  for (auto& c : idle) c->Dispose();
}

int ServicePool::total() const {
  std::lock_guard<std::mutex> lock(mu_);
  return total_;
}

int ServicePool::idle() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(idle_.size());
}

}  // namespace engine::zudivi
