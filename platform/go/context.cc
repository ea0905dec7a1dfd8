#include "go/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace go {

const Error& Canceled() {
  static const Error err = New("context canceled");
  return err;
}

const Error& DeadlineExceeded() {
  static const Error err = New("context deadline exceeded");
  return err;
}

// ---- the shared timer thread ----

namespace {

class TimerThread {
 public:
  static TimerThread& Get() {
    // Never destroyed: contexts and timers may outlive static destruction at exit.
    static TimerThread* timers = new TimerThread();
    return *timers;
  }

  uint64_t Schedule(Clock::time_point when, std::function<void()> f) {
    std::lock_guard<std::mutex> lock(mu_);
    uint64_t id = ++next_id_;
    auto it = queue_.emplace(when, Entry{id, std::move(f)});
    index_[id] = it;
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    cv_.notify_one();
    return id;
  }

  bool Cancel(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return false;
    queue_.erase(it->second);
    index_.erase(it);
    return true;
  }

 private:
  struct Entry {
    uint64_t id;
    std::function<void()> f;
  };

  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      std::function<void()> f = std::move(first->second.f);
      index_.erase(first->second.id);
      queue_.erase(first);
      lock.unlock();
      f();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, Entry> queue_;
  std::map<uint64_t, std::multimap<Clock::time_point, Entry>::iterator> index_;
  uint64_t next_id_ = 0;
  bool started_ = false;
};

}  // namespace

bool Timer::Stop() { return id_ != 0 && TimerThread::Get().Cancel(id_); }

Timer StartTimer(Clock::time_point when, std::function<void()> f) {
  return Timer(TimerThread::Get().Schedule(when, std::move(f)));
}

// ---- context nodes ----

namespace internal {

// The ending state shared by a cancelable context and the value contexts below it.
struct CancelState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  Error cause;
  std::map<uint64_t, std::function<void()>> on_done;
  uint64_t next_id = 0;

  // Unlinks this state from its parent's callbacks once it ends.
  std::shared_ptr<CancelState> parent;
  uint64_t parent_registration = 0;
  uint64_t timer = 0;

  // Registers f to run when the state ends; returns 0 (and runs nothing) if it has ended.
  uint64_t Register(std::function<void()> f) {
    std::lock_guard<std::mutex> lock(mu);
    if (done) return 0;
    uint64_t id = ++next_id;
    on_done.emplace(id, std::move(f));
    return id;
  }

  bool Unregister(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu);
    return on_done.erase(id) > 0;
  }

  void End(const Error& error, const Error& why) {
    std::map<uint64_t, std::function<void()>> callbacks;
    std::shared_ptr<CancelState> from;
    uint64_t registration;
    uint64_t timer_id;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (done) return;
      done = true;
      err = error;
      cause = why ? why : error;
      callbacks.swap(on_done);
      from = std::move(parent);
      registration = parent_registration;
      timer_id = timer;
    }
    cv.notify_all();
    if (from) from->Unregister(registration);
    if (timer_id) TimerThread::Get().Cancel(timer_id);
    for (auto& [id, f] : callbacks) f();
  }
};

struct ContextNode {
  std::shared_ptr<ContextNode> parent;
  // Nearest ending state at or above this node; null when nothing above can end.
  std::shared_ptr<CancelState> state;
  std::optional<Clock::time_point> deadline;
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

Context MakeValueContext(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto node = std::make_shared<ContextNode>();
  const auto& p = ContextFactory::Node(parent);
  node->parent = p;
  if (p) {
    node->state = p->state;
    node->deadline = p->deadline;
  }
  node->key = key;
  node->value = std::move(value);
  return ContextFactory::Make(std::move(node));
}

}  // namespace internal

using internal::CancelState;
using internal::ContextNode;

Context::Context() = default;

bool Context::IsDone() const {
  if (!node_ || !node_->state) return false;
  std::lock_guard<std::mutex> lock(node_->state->mu);
  return node_->state->done;
}

Error Context::Err() const {
  if (!node_ || !node_->state) return Error();
  std::lock_guard<std::mutex> lock(node_->state->mu);
  return node_->state->err;
}

Error Cause(const Context& ctx) {
  const auto& node = ContextFactory::Node(ctx);
  if (!node || !node->state) return Error();
  std::lock_guard<std::mutex> lock(node->state->mu);
  return node->state->cause;
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!node_) return std::nullopt;
  return node_->deadline;
}

void Context::Wait() const {
  if (!node_ || !node_->state) {
    // Go would block for ever on such a context; so does this, without spinning.
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [] { return false; });
  }
  CancelState& s = *node_->state;
  std::unique_lock<std::mutex> lock(s.mu);
  s.cv.wait(lock, [&] { return s.done; });
}

bool Context::WaitUntil(Clock::time_point when) const {
  if (!node_ || !node_->state) {
    std::this_thread::sleep_until(when);
    return false;
  }
  CancelState& s = *node_->state;
  std::unique_lock<std::mutex> lock(s.mu);
  return s.cv.wait_until(lock, when, [&] { return s.done; });
}

bool Context::WaitFor(Duration timeout) const { return WaitUntil(Clock::now() + timeout); }

const void* Context::FindValue(const void* key) const {
  for (const ContextNode* n = node_.get(); n; n = n->parent.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

std::function<bool()> Context::AfterFunc(std::function<void()> f) const {
  if (!node_ || !node_->state) return [] { return true; };
  auto state = node_->state;
  // The flag decides once between "started" and "stopped".
  auto claimed = std::make_shared<std::atomic<bool>>(false);
  auto run = [claimed, f = std::move(f)]() mutable {
    if (claimed->exchange(true)) return;
    std::thread(std::move(f)).detach();
  };
  uint64_t id = state->Register(run);
  if (id == 0) {
    run();
    return [] { return false; };
  }
  return [state, id, claimed] {
    state->Unregister(id);
    return !claimed->exchange(true);
  };
}

namespace {

// Makes a cancelable child of `parent`, linked so that ending the parent ends it.
std::pair<Context, std::shared_ptr<CancelState>> NewCancelable(const Context& parent) {
  const auto& p = ContextFactory::Node(parent);
  auto node = std::make_shared<ContextNode>();
  node->parent = p;
  if (p) node->deadline = p->deadline;
  auto state = std::make_shared<CancelState>();
  node->state = state;
  if (p && p->state) {
    std::weak_ptr<CancelState> weak = state;
    std::weak_ptr<CancelState> parent_weak = p->state;
    uint64_t id = p->state->Register([weak, parent_weak] {
      auto child = weak.lock();
      auto from = parent_weak.lock();
      if (!child || !from) return;
      Error err, cause;
      {
        std::lock_guard<std::mutex> lock(from->mu);
        err = from->err;
        cause = from->cause;
      }
      child->End(err, cause);
    });
    if (id == 0) {
      // The parent has ended already: so does the child.
      Error err, cause;
      {
        std::lock_guard<std::mutex> lock(p->state->mu);
        err = p->state->err;
        cause = p->state->cause;
      }
      state->End(err, cause);
    } else {
      std::lock_guard<std::mutex> lock(state->mu);
      state->parent = p->state;
      state->parent_registration = id;
    }
  }
  return {ContextFactory::Make(std::move(node)), std::move(state)};
}

CancelFunc MakeCancel(const std::shared_ptr<CancelState>& state) {
  std::weak_ptr<CancelState> weak = state;
  return [weak] {
    if (auto s = weak.lock()) s->End(Canceled(), Error());
  };
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [ctx, state] = NewCancelable(parent);
  return {ctx, MakeCancel(state)};
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto [ctx, state] = NewCancelable(parent);
  std::weak_ptr<CancelState> weak = state;
  return {ctx, [weak](const Error& cause) {
            if (auto s = weak.lock()) s->End(Canceled(), cause);
          }};
}

std::pair<Context, CancelFunc> WithDeadlineCause(const Context& parent, Clock::time_point deadline,
                                                 const Error& cause) {
  auto parent_deadline = parent.Deadline();
  if (parent_deadline && *parent_deadline <= deadline) {
    // The parent ends first; the child needs no timer of its own.
    return WithCancel(parent);
  }
  auto [ctx, state] = NewCancelable(parent);
  ContextFactory::Node(ctx)->deadline = deadline;
  if (Clock::now() >= deadline) {
    state->End(DeadlineExceeded(), cause);
    return {ctx, MakeCancel(state)};
  }
  std::weak_ptr<CancelState> weak = state;
  uint64_t timer = TimerThread::Get().Schedule(deadline, [weak, cause] {
    if (auto s = weak.lock()) s->End(DeadlineExceeded(), cause);
  });
  bool ended;
  {
    std::lock_guard<std::mutex> lock(state->mu);
    ended = state->done;
    if (!ended) state->timer = timer;
  }
  if (ended) TimerThread::Get().Cancel(timer);
  return {ctx, MakeCancel(state)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  return WithDeadlineCause(parent, deadline, Error());
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadlineCause(parent, Clock::now() + timeout, Error());
}

std::pair<Context, CancelFunc> WithTimeoutCause(const Context& parent, Duration timeout, const Error& cause) {
  return WithDeadlineCause(parent, Clock::now() + timeout, cause);
}

Context WithoutCancel(const Context& parent) {
  auto node = std::make_shared<ContextNode>();
  node->parent = ContextFactory::Node(parent);
  return ContextFactory::Make(std::move(node));
}

}  // namespace go
