#include "engine/functions/zudivi/control_pool.h"

#include "zrpc/errors/errors.h"

namespace engine::zudivi {

ControlPool::ControlPool(int count, ControlDial dial, go::Duration redial_delay)
    : dial_(std::move(dial)), redial_delay_(redial_delay) {
  std::tie(ctx_, cancel_) = go::WithCancel(go::Context::Background());
  for (int i = 0; i < count; ++i) state_->slots.emplace_back();
}

ControlPool::~ControlPool() { Close(); }

void ControlPool::Close() {
  std::lock_guard<std::mutex> lock(state_->mu);
  cancel_();
  for (auto& slot : state_->slots) slot.connection.reset();
  state_->changed.notify_all();
}

go::Error ControlPool::Request(const go::Context& ctx, const std::string& endpoint, const std::string& payload,
                               std::string* reply) {
  if (ctx.IsDone()) return ctx.Err();
  Slot slot;
  {
    auto wake = [state = state_] {
      std::lock_guard<std::mutex> l(state->mu);
      state->changed.notify_all();
    };
    auto stop_caller = ctx.AfterFunc(wake);
    auto stop_pool = ctx_.AfterFunc(wake);
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->changed.wait(lock, [&] { return !state_->slots.empty() || ctx.IsDone() || ctx_.IsDone(); });
    go::Error err;
    if (ctx.IsDone()) {
      err = ctx.Err();
    } else if (ctx_.IsDone()) {
      err = zrpc::errors::New(zrpc::errors::kRouterUnavailable, "control connections are closed");
    } else {
      slot = std::move(state_->slots.front());
      state_->slots.pop_front();
    }
    lock.unlock();
    stop_caller();
    stop_pool();
    if (err) return err;
  }
  // The request's own context: the caller's, also ended when the pool closes.
  auto [request_ctx, cancel_request] = go::WithCancel(ctx);
  auto stop_pool_link = ctx_.AfterFunc(cancel_request);
  const auto give_back = [&] {
    stop_pool_link();
    cancel_request();
    std::lock_guard<std::mutex> lock(state_->mu);
    if (ctx_.IsDone()) {
      slot.connection.reset();
    } else {
      state_->slots.push_back(std::move(slot));
    }
    state_->changed.notify_all();
  };

  if (slot.connection && slot.endpoint != endpoint) slot.connection.reset();
  if (!slot.connection) {
    if (slot.next_dial > std::chrono::steady_clock::now() && request_ctx.WaitUntil(slot.next_dial)) {
      go::Error err = request_ctx.Err();
      give_back();
      return err;
    }
    if (request_ctx.IsDone()) {
      go::Error err = request_ctx.Err();
      give_back();
      return err;
    }
    slot.next_dial = std::chrono::steady_clock::now() + redial_delay_;
    std::unique_ptr<ControlConnection> connection;
    go::Error err = dial_(request_ctx, endpoint, &connection);
    if (err || request_ctx.IsDone()) {
      connection.reset();
      if (request_ctx.IsDone()) err = request_ctx.Err();
      give_back();
      return err;
    }
    slot.connection = std::move(connection);
    slot.endpoint = endpoint;
  }
  go::Error err = slot.connection->Request(request_ctx, payload, reply);
  if (request_ctx.IsDone() || !slot.connection->Reusable()) {
    slot.connection.reset();
    if (request_ctx.IsDone()) err = request_ctx.Err();
  }
  give_back();
  return err;
}

}  // namespace engine::zudivi
