#include "engine/internal/nvkworker/workerclient/client.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "engine/tools/log/log.h"
#include "go/format.h"
#include "zrpc/errors/errors.h"

namespace engine::workerclient {

namespace {

namespace pb = nvk::workermgr::v1;
namespace codes = zrpc::errors;
using engine::log::DebugWithContextf;
using engine::log::ErrorWithContextf;
using engine::log::InfoWithContextf;
using engine::log::WarnWithContextf;

go::Error Logged(const go::Context& ctx, go::Error err) {
  ErrorWithContextf(ctx, "%+v", err);
  return err;
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out;
}

// One call with the context's deadline, cancelled when the context ends. The cancel callback
// and the call share a small guard, so a late callback never touches a finished call.
template <typename Fn>
grpc::Status CallWith(const go::Context& ctx, Fn fn) {
  struct Guard {
    std::mutex mu;
    grpc::ClientContext* call = nullptr;
  };
  // The cancel callback runs on a thread of its own and may come late: a context that has
  // already ended must not start a call at all.
  if (ctx.IsDone()) {
    return grpc::Status(go::Is(ctx.Err(), go::DeadlineExceeded()) ? grpc::StatusCode::DEADLINE_EXCEEDED
                                                                   : grpc::StatusCode::CANCELLED,
                        ctx.Err().Text());
  }
  auto guard = std::make_shared<Guard>();
  grpc::ClientContext call;
  if (auto deadline = ctx.Deadline()) {
    call.set_deadline(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(*deadline - go::Clock::now()));
  }
  {
    std::lock_guard<std::mutex> lock(guard->mu);
    guard->call = &call;
  }
  auto stop = ctx.AfterFunc([guard] {
    std::lock_guard<std::mutex> lock(guard->mu);
    if (guard->call != nullptr) guard->call->TryCancel();
  });
  grpc::Status status = fn(&call);
  stop();
  std::lock_guard<std::mutex> lock(guard->mu);
  guard->call = nullptr;
  return status;
}

bool Retryable(const grpc::Status& s) {
  return s.error_code() == grpc::StatusCode::UNAVAILABLE || s.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED;
}

const char* kRequired = "manager endpoint, worker id, worker name and worker endpoint are required";

}  // namespace

go::Error RandomID(std::string* id) {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return go::New(std::string("getrandom: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  id->clear();
  for (unsigned char b : bytes) {
    id->push_back(hex[b >> 4]);
    id->push_back(hex[b & 15]);
  }
  return nullptr;
}

void DiffBindings(const std::set<std::string>& before, const std::set<std::string>& after,
                  std::vector<std::string>* added, std::vector<std::string>* removed) {
  added->clear();
  removed->clear();
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(*added));
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(*removed));
}

go::Error Wait(const go::Context& ctx, go::Duration span) {
  if (span <= go::Duration::zero()) return nullptr;
  if (ctx.WaitFor(span)) return ctx.Err();
  return nullptr;
}

go::Error Client::Dial(const go::Context& ctx, Config config, std::unique_ptr<Client>* client) {
  if (config.ManagerEndpoint.empty() || config.WorkerID.empty() || config.WorkerName.empty() ||
      config.WorkerEndpoint.empty()) {
    return Logged(ctx, codes::New(codes::kInvalidArgument, kRequired));
  }
  if (config.BootID.empty()) {
    if (go::Error err = RandomID(&config.BootID)) {
      return Logged(ctx, codes::New(codes::kInternalNetwork, "create boot id: " + err.Text()));
    }
  }
  if (config.MaxWait <= go::Duration::zero()) config.MaxWait = std::chrono::seconds(30);
  if (config.RetryBackoff <= go::Duration::zero()) config.RetryBackoff = std::chrono::seconds(1);
  std::unique_ptr<Client> c(new Client());
  c->channel_ = grpc::CreateChannel(config.ManagerEndpoint, grpc::InsecureChannelCredentials());
  if (!c->channel_) return Logged(ctx, codes::New(codes::kInternalNetwork, "dial workermgr: channel not created"));
  c->api_ = pb::WorkerManagerService::NewStub(c->channel_);
  c->config_ = std::move(config);
  *client = std::move(c);
  return nullptr;
}

pb::WorkerIdentity Client::Identity() const {
  pb::WorkerIdentity id;
  id.set_worker_id(config_.WorkerID);
  id.set_boot_id(config_.BootID);
  id.set_worker_name(config_.WorkerName);
  return id;
}

go::Error Client::RegisterOnce(const go::Context& ctx, std::vector<std::string>* bindings) {
  std::string request_id;
  if (go::Error err = RandomID(&request_id)) return err;
  pb::RegisterWorkerRequest request;
  request.set_request_id(request_id);
  *request.mutable_worker() = Identity();
  request.set_endpoint(config_.WorkerEndpoint);
  pb::RegisterWorkerResponse response;
  grpc::Status status =
      CallWith(ctx, [&](grpc::ClientContext* call) { return api_->RegisterWorker(call, request, &response); });
  if (!status.ok()) return codes::StatusToError(status);
  if (response.binding_ids().empty()) return codes::New(codes::kEmptyData, "register worker returned no bindings");
  std::unique_lock<std::shared_mutex> lock(mu_);
  ++registration_;
  bindings_ = std::set<std::string>(response.binding_ids().begin(), response.binding_ids().end());
  *bindings = std::vector<std::string>(response.binding_ids().begin(), response.binding_ids().end());
  return nullptr;
}

go::Error Client::Register(const go::Context& ctx, std::vector<std::string>* bindings) {
  if (go::Error err = RegisterOnce(ctx, bindings)) {
    return Logged(ctx, codes::New(codes::kInternalNetwork, "register worker: " + err.Text()));
  }
  return nullptr;
}

void Client::RegistrationState(uint64_t* registration, std::set<std::string>* bindings) {
  std::shared_lock<std::shared_mutex> lock(mu_);
  *registration = registration_;
  *bindings = bindings_;
}

go::Error Client::RunBinding(const go::Context& ctx, const std::string& binding, int parallelism) {
  if (parallelism < 1) return Logged(ctx, codes::New(codes::kInvalidArgument, "parallelism must be positive"));
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    if (bindings_.count(binding) == 0) {
      return Logged(ctx, codes::New(codes::kInvalidArgument, "binding " + binding + " was not returned by registration"));
    }
  }
  auto [binding_ctx, cancel] = go::WithCancel(ctx);
  std::mutex errors_mu;
  go::Error first;
  std::vector<std::thread> slots;
  for (int i = 0; i < parallelism; ++i) {
    slots.emplace_back([&, i, binding_ctx = binding_ctx, cancel = cancel] {
      if (go::Error err = RunSlot(binding_ctx, binding, i)) {
        {
          std::lock_guard<std::mutex> lock(errors_mu);
          if (!first) first = err;
        }
        cancel();
      }
    });
  }
  // Every slot ends when the context ends, so waiting for them all covers both ways out.
  for (auto& t : slots) t.join();
  cancel();
  return first;
}

go::Error Client::RunSlot(const go::Context& ctx, const std::string& binding, int slot) {
  while (!ctx.IsDone()) {
    std::string request_id;
    if (go::Error err = RandomID(&request_id)) {
      return Logged(ctx, codes::New(codes::kInternalNetwork,
                                    go::Sprintf("slot %d create request id: %v", slot, err)));
    }
    pb::GetTaskRequest request;
    request.set_request_id(request_id);
    *request.mutable_worker() = Identity();
    request.set_binding_id(binding);
    const int64_t nanos = config_.MaxWait.count();
    request.mutable_max_wait()->set_seconds(nanos / 1000000000);
    request.mutable_max_wait()->set_nanos(static_cast<int32_t>(nanos % 1000000000));
    uint64_t seen = 0;
    {
      std::shared_lock<std::shared_mutex> lock(mu_);
      seen = registration_;
    }
    pb::GetTaskResponse response;
    bool again = false;
    for (;;) {  // the same request again after a retryable failure
      response.Clear();
      grpc::Status status =
          CallWith(ctx, [&](grpc::ClientContext* call) { return api_->GetTask(call, request, &response); });
      if (status.ok()) break;
      if (ctx.IsDone()) return nullptr;
      if (status.error_code() == grpc::StatusCode::FAILED_PRECONDITION) {
        bool registered = false;
        if (go::Error err = EnsureRegistered(ctx, binding, seen, &registered)) return err;
        if (registered) {
          WarnWithContextf(ctx,
                           "nvk worker registration lost binding=%s slot=%d, restarting GetTask after re-registration",
                           binding, slot);
          again = true;
          break;
        }
        WarnWithContextf(ctx, "binding %s is no longer part of the registration, stopping slot %d", binding, slot);
        return nullptr;
      }
      if (Retryable(status)) {
        if (Wait(ctx, config_.RetryBackoff)) return nullptr;
        continue;
      }
      return Logged(ctx, codes::New(codes::kInternalNetwork,
                                    go::Sprintf("slot %d get task: %v", slot, codes::StatusToError(status))));
    }
    if (again) continue;
    if (response.has_task_result()) {
      const pb::TaskResult& r = response.task_result();
      if (r.status() == pb::TASK_RESULT_STATUS_FAILED) {
        WarnWithContextf(ctx, "worker task failed binding=%s slot=%d task=%s attempt=%d code=%s error=%s", binding,
                         slot, r.task().task_id(), r.task().attempt_no(), r.error_code(), r.error_message());
      } else {
        std::string name = pb::TaskResultStatus_IsValid(r.status()) ? pb::TaskResultStatus_Name(r.status())
                                                                     : std::to_string(r.status());
        InfoWithContextf(ctx, "worker task completed binding=%s slot=%d task=%s attempt=%d status=%s", binding, slot,
                         r.task().task_id(), r.task().attempt_no(), name);
      }
      continue;
    }
    go::Duration pause = config_.RetryBackoff;
    if (response.has_no_task() && response.no_task().has_retry_after()) {
      const auto& d = response.no_task().retry_after();
      // Saturates at the limits of a signed 64-bit nanosecond count.
      const long double ns = static_cast<long double>(d.seconds()) * 1e9L + d.nanos();
      const long double max = static_cast<long double>(INT64_MAX);
      pause = go::Duration(ns >= max ? INT64_MAX : ns <= -max ? INT64_MIN : static_cast<int64_t>(ns));
    }
    DebugWithContextf(ctx, "worker no task available binding=%s slot=%d retry_after=%s", binding, slot, pause);
    if (Wait(ctx, pause)) return nullptr;
  }
  return nullptr;
}

go::Error Client::EnsureRegistered(const go::Context& ctx, const std::string& binding, uint64_t seen,
                                   bool* registered) {
  *registered = false;
  std::lock_guard<std::mutex> serial(register_mu_);
  uint64_t current = 0;
  std::set<std::string> bindings;
  RegistrationState(&current, &bindings);
  if (current != seen) {
    *registered = bindings.count(binding) > 0;
    return nullptr;
  }
  for (int attempt = 1; !ctx.IsDone(); ++attempt) {
    std::set<std::string> before;
    RegistrationState(&current, &before);
    std::vector<std::string> ids;
    go::Error err = RegisterOnce(ctx, &ids);
    if (!err) {
      WarnWithContextf(ctx, "nvk worker re-registered after %d attempt(s) worker_name=%s endpoint=%s bindings=%s",
                       attempt, config_.WorkerName, config_.WorkerEndpoint, Join(ids));
      std::vector<std::string> added, removed;
      DiffBindings(before, std::set<std::string>(ids.begin(), ids.end()), &added, &removed);
      if (!added.empty() || !removed.empty()) {
        WarnWithContextf(ctx,
                         "registration bindings changed added=%s removed=%s (added bindings need a process restart to "
                         "take effect)",
                         Join(added), Join(removed));
      }
      *registered = std::find(ids.begin(), ids.end(), binding) != ids.end();
      return nullptr;
    }
    auto* status = go::As<codes::StatusError>(err);
    if (status != nullptr && (status->code() == grpc::StatusCode::UNAVAILABLE ||
                              status->code() == grpc::StatusCode::DEADLINE_EXCEEDED)) {
      WarnWithContextf(ctx, "re-register worker failed (attempt %d) binding=%s, retrying in %s: %+v", attempt, binding,
                       config_.RetryBackoff, err);
      if (Wait(ctx, config_.RetryBackoff)) return nullptr;
      continue;
    }
    return Logged(ctx, codes::New(codes::kInternalNetwork, "re-register worker binding " + binding + ": " + err.Text()));
  }
  return nullptr;
}

go::Error Client::Unregister(const go::Context& ctx, const std::string& reason) {
  std::string request_id;
  if (go::Error err = RandomID(&request_id)) {
    return Logged(ctx, codes::New(codes::kInternalNetwork, "create unregister request id: " + err.Text()));
  }
  pb::UnregisterWorkerRequest request;
  request.set_request_id(request_id);
  *request.mutable_worker() = Identity();
  request.set_reason(reason);
  google::protobuf::Empty response;
  grpc::Status status =
      CallWith(ctx, [&](grpc::ClientContext* call) { return api_->UnregisterWorker(call, request, &response); });
  if (!status.ok()) {
    return Logged(ctx, codes::New(codes::kInternalNetwork, "unregister worker: " + codes::StatusToError(status).Text()));
  }
  return nullptr;
}

go::Error Client::Close() {
  api_.reset();
  channel_.reset();
  return nullptr;
}

}  // namespace engine::workerclient
