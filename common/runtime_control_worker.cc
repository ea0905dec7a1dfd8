#include "common/runtime_control_worker.h"

#include <algorithm>
#include <limits>

#include "common/deadline.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

bool shares_lane(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (const auto& x : a) {
    if (std::find(b.begin(), b.end(), x) != b.end()) return true;
  }
  return false;
}

}  // namespace

RuntimeControlWorker::RuntimeControlWorker(Handler handler, ErrorReply error_reply, size_t threads, size_t capacity,
                                           Observer observer)
    : handler_(std::move(handler)),
      error_reply_(std::move(error_reply)),
      observer_(std::move(observer)),
      capacity_(std::max<size_t>(capacity, 1)) {
  const size_t n = std::max<size_t>(threads, 1);
  active_.resize(n);
  for (size_t i = 0; i < n; ++i) threads_.emplace_back([this, i] { run(i); });
}

RuntimeControlWorker::~RuntimeControlWorker() { stop(); }

void RuntimeControlWorker::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    pending_.clear();
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void RuntimeControlWorker::observe(const Request& r, const char* event, int64_t elapsed_ms) {
  if (!observer_) return;
  try {
    observer_(r.request, event, r.lanes, elapsed_ms);
  } catch (...) {
  }
}

int RuntimeControlWorker::submit(std::vector<std::string> routing, const nlohmann::json& request,
                                 const std::string& action, std::string& busy_action, std::vector<std::string> lanes,
                                 int64_t timeout_ms, bool queue_when_busy) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopping_) return 3;
  expire();
  if (!queue_when_busy) {
    for (const auto& a : active_) {
      if (a) {
        busy_action = a->action;
        return 1;
      }
    }
    if (!pending_.empty()) {
      busy_action = pending_.front().action;
      return 1;
    }
  }
  size_t used = 0;
  for (const auto& a : active_) used += a ? 1 : 0;
  if (pending_.size() + replies_.size() + used >= capacity_ + active_.size()) return 2;
  if (lanes.empty()) lanes = {"runtime"};
  Request r{std::move(routing), request, action, std::move(lanes), Clock::now(), {}};
  r.deadline = deadline_after_ms(r.enqueued_at, std::max<int64_t>(1, timeout_ms));
  observe(r, "queued", 0);
  pending_.push_back(std::move(r));
  lock.unlock();
  cv_.notify_all();
  return 0;
}

std::optional<RuntimeControlWorker::Reply> RuntimeControlWorker::take_reply() {
  std::lock_guard<std::mutex> lock(mutex_);
  expire();
  if (replies_.empty()) return std::nullopt;
  Reply r = std::move(replies_.front());
  replies_.pop_front();
  return r;
}

size_t RuntimeControlWorker::runnable() const {
  for (size_t i = 0; i < pending_.size(); ++i) {
    const auto& lanes = pending_[i].lanes;
    if (lanes.empty()) return i;
    bool blocked = false;
    for (const auto& a : active_) {
      if (a && shares_lane(a->lanes, lanes)) blocked = true;
    }
    for (size_t j = 0; j < i && !blocked; ++j) {
      if (shares_lane(pending_[j].lanes, lanes)) blocked = true;
    }
    if (!blocked) return i;
  }
  return pending_.size();
}

void RuntimeControlWorker::expire() {
  const auto now = Clock::now();
  bool removed = false;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->deadline <= now) {
      observe(*it, "queue_expired", ms_since(it->enqueued_at));
      replies_.push_back(Reply{it->routing, error_reply_(it->request,
                                                         "runtime control queue deadline exceeded; request was not executed")});
      it = pending_.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  if (removed) cv_.notify_all();
}

void RuntimeControlWorker::run(size_t slot) {
  for (;;) {
    Request r;
    int remaining = 1;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      for (;;) {
        // Wake up now and then so that expired requests are answered even while nothing runs.
        cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return stopping_ || runnable() < pending_.size(); });
        if (stopping_) return;
        expire();
        const size_t i = runnable();
        if (i >= pending_.size()) continue;
        if (pending_[i].deadline <= Clock::now()) continue;
        r = std::move(pending_[i]);
        pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
        active_[slot] = Active{r.action, r.lanes};
        remaining = static_cast<int>(std::clamp<int64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(r.deadline - Clock::now()).count(), 1,
            std::numeric_limits<int>::max()));
        break;
      }
    }
    observe(r, "started", ms_since(r.enqueued_at));
    nlohmann::json reply;
    try {
      reply = handler_(r.request, remaining);
    } catch (const std::exception& e) {
      reply = error_reply_(r.request, std::string("control request failed: ") + e.what());
    } catch (...) {
      reply = error_reply_(r.request, "runtime control callback failed");
    }
    observe(r, "completed", ms_since(r.enqueued_at));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      replies_.push_back(Reply{std::move(r.routing), std::move(reply)});
      active_[slot].reset();
    }
    cv_.notify_all();
  }
}
