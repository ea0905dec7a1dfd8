#include "engine/internal/enginehandoff/coordinator.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <thread>

#include "go/format.h"
#include "zrpc/errors/errors.h"

namespace engine::enginehandoff {

namespace {

using zrpc::errors::ErrMsg;
namespace codes = zrpc::errors;

constexpr go::Duration kDefaultTimeout = std::chrono::seconds(30);
constexpr go::Duration kMaxTimeout = std::chrono::seconds(300);

go::Error Coded(int64_t code, const std::string& message) { return zrpc::errors::New(code, message); }

std::string TrimSpace(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// A one-shot signal that can be awaited together with a context's end.
struct Signal {
  std::mutex mu;
  std::condition_variable cv;
  bool raised = false;
  void Raise() {
    std::lock_guard<std::mutex> lock(mu);
    raised = true;
    cv.notify_all();
  }
};

// True when `signal` was raised; false when ctx ended first. The wake-up holds its own
// reference, so it may run late without touching freed memory.
bool WaitSignal(const std::shared_ptr<Signal>& signal, const go::Context& ctx) {
  auto stop = ctx.AfterFunc([signal] {
    std::lock_guard<std::mutex> lock(signal->mu);
    signal->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(signal->mu);
  signal->cv.wait(lock, [&] { return signal->raised || ctx.IsDone(); });
  const bool raised = signal->raised;
  lock.unlock();
  stop();
  return raised;
}

// Runs `step` for each handoff engine at once; failures become "<name>: <error>" in engine
// order.
go::Error Parallel(int64_t fallback, const std::function<go::Error(const std::string&)>& step) {
  const auto& engines = Engines();
  std::vector<go::Error> errors(engines.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < engines.size(); ++i) {
    threads.emplace_back([&, i] {
      go::Error err = step(engines[i]);
      if (err) errors[i] = Coded(ErrorCode(err, fallback), go::Sprintf("%s: %+v", engines[i], err));
    });
  }
  for (auto& t : threads) t.join();
  return JoinErrors(fallback, errors);
}

go::Error ContextClosedError(const go::Context& ctx, const char* format) {
  const go::Error err = ctx.Err();
  const int64_t code = go::Is(err, go::DeadlineExceeded()) ? codes::kTimeout : codes::kCancelled;
  return Coded(code, go::Sprintf(format, err));
}

}  // namespace

const std::vector<std::string>& Engines() {
  static const std::vector<std::string> engines = {"vorn_l2", "vorn_r5", "vorn_zi11"};
  return engines;
}

int64_t ErrorCode(const go::Error& err, int64_t fallback) {
  if (!err) return fallback;
  const int64_t code = zrpc::errors::ErrCode(err);
  return code == codes::kInternalNetwork ? fallback : code;
}

go::Error WrapError(int64_t code, const std::string& text, const go::Error& err) {
  if (!err) return nullptr;
  return Coded(ErrorCode(err, code), go::Sprintf("%s: %+v", text, err));
}

go::Error JoinErrors(int64_t fallback, const std::vector<go::Error>& errors) {
  go::Error first;
  std::string message;
  for (const auto& err : errors) {
    if (!err) continue;
    if (!first) {
      first = err;
    } else {
      message += "\n";
    }
    message += ErrMsg(err);
  }
  if (!first) return nullptr;
  int64_t code = ErrorCode(first, fallback);
  if (code == 0) code = codes::kDeliveryUncertain;
  return Coded(code, message);
}

int64_t RemainingMS(const go::Context& ctx) {
  auto deadline = ctx.Deadline();
  if (!deadline) return 30000;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - go::Clock::now()).count();
  return ms < 2 ? 1 : ms;
}

nlohmann::json ToJSON(const Reply& r) {
  return {{"status", r.status},
          {"code", r.code},
          {"cancel_id", r.cancel_id},
          {"completed", r.completed},
          {"engine",
           {{"state", r.engine.state},
            {"generation", r.engine.generation},
            {"cancel_id", r.engine.cancel_id},
            {"completed_cancel_id", r.engine.completed_cancel_id},
            {"accepting_requests", r.engine.accepting_requests},
            {"can_resume", r.engine.can_resume},
            {"admitted_tasks", r.engine.admitted_tasks},
            {"pending_wakeups", r.engine.pending_wakeups}}},
          {"error", r.error}};
}

nlohmann::json ToJSON(const ProducerReply& r) {
  return {{"status", r.status},
          {"cancelGeneration", r.cancel_generation},
          {"runtimeLoaded", r.runtime_loaded},
          {"activeTasks", r.active_tasks},
          {"producerDrainVersion", r.drain_version},
          {"producerDrainConfirmed", r.drain_confirmed}};
}

nlohmann::json ToJSON(const Result& r) {
  nlohmann::json j = {{"operation_id", r.operation_id}, {"ready_for_search", r.ready_for_search}, {"phase", r.phase}};
  if (r.services.empty()) {
    j["services"] = nullptr;
  } else {
    j["services"] = nlohmann::json::array();
    for (const auto& s : r.services) {
      nlohmann::json one = {{"name", s.name}, {"reply", ToJSON(s.reply)}};
      if (!s.error.empty()) one["error"] = s.error;
      j["services"].push_back(one);
    }
  }
  if (r.producer) {
    nlohmann::json p = {{"instance", r.producer->instance}, {"reply", ToJSON(r.producer->reply)}};
    if (!r.producer->error.empty()) p["error"] = r.producer->error;
    j["producer"] = p;
  }
  if (!r.error.empty()) j["error"] = r.error;
  return j;
}

Reply ReplyFromJSON(const nlohmann::json& j) {
  Reply r;
  if (!j.is_object()) return r;
  const auto u64 = [](const nlohmann::json& o, const char* k) -> uint64_t {
    auto it = o.find(k);
    return it != o.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
  };
  const auto boolean = [](const nlohmann::json& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_boolean() && it->get<bool>();
  };
  const auto text = [](const nlohmann::json& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto st = j.find("status");
  if (st != j.end() && st->is_number_integer()) r.status = st->get<int64_t>();
  r.code = text(j, "code");
  r.cancel_id = u64(j, "cancel_id");
  r.completed = boolean(j, "completed");
  r.error = text(j, "error");
  auto e = j.find("engine");
  if (e != j.end() && e->is_object()) {
    r.engine.state = text(*e, "state");
    r.engine.generation = u64(*e, "generation");
    r.engine.cancel_id = u64(*e, "cancel_id");
    r.engine.completed_cancel_id = u64(*e, "completed_cancel_id");
    r.engine.accepting_requests = boolean(*e, "accepting_requests");
    r.engine.can_resume = boolean(*e, "can_resume");
    r.engine.admitted_tasks = u64(*e, "admitted_tasks");
    r.engine.pending_wakeups = u64(*e, "pending_wakeups");
  }
  return r;
}

struct Coordinator::Target {
  std::string endpoint;
  std::string instance;
  uint64_t generation = 0;
  bool known = false;
  uint64_t cancel_id = 0;
  bool resume_sent = false;
  bool resumed = false;
  ServiceResult result;
};

struct Coordinator::ProducerTarget {
  std::string instance;
  uint64_t generation = 0;
  bool known = false;
  bool pause_sent = false;
  bool resume_sent = false;
  bool resumed = false;
  ProducerResult result;
};

struct Coordinator::Operation {
  std::string id;
  std::shared_ptr<Signal> done;
  bool running = false;
  std::string phase;
  std::string err;
  int64_t err_code = 0;
  bool ready = false;
  std::map<std::string, Target> targets;
  std::optional<ProducerTarget> producer;
};

Coordinator::Coordinator(runtimegate::Gate* gate, Resolver resolve, Caller call, InstanceResolver instances,
                         ProducerCaller producer_call)
    : gate_(gate),
      resolve_(std::move(resolve)),
      call_(std::move(call)),
      instances_(std::move(instances)),
      producer_call_(std::move(producer_call)) {}

Coordinator::~Coordinator() { WaitIdle(std::chrono::seconds(310)); }

void Coordinator::WaitIdle(go::Duration limit) {
  std::unique_lock<std::mutex> lock(mu_);
  runs_changed_.wait_for(lock, limit, [&] { return runs_ == 0; });
}

void Coordinator::SetObserver(std::function<void(const Result&)> observer) {
  std::lock_guard<std::mutex> lock(mu_);
  observer_ = std::move(observer);
}

Result Coordinator::Snapshot(const Operation& op) const {
  Result r;
  r.operation_id = op.id;
  r.ready_for_search = op.ready;
  r.phase = op.phase;
  for (const auto& name : Engines()) {
    auto it = op.targets.find(name);
    if (it != op.targets.end()) r.services.push_back(it->second.result);
  }
  if (op.producer) r.producer = op.producer->result;
  r.error = op.err;
  return r;
}

void Coordinator::Notify(const Result& snapshot) {
  std::function<void(const Result&)> observer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    observer = observer_;
  }
  if (observer) observer(snapshot);
}

void Coordinator::StartRun(const std::shared_ptr<Operation>& op, go::Duration timeout) {
  ++runs_;
  std::thread([this, op, timeout] { Run(op, timeout); }).detach();
}

go::Error Coordinator::Start(const go::Context& ctx, const std::string& id, go::Duration timeout, bool resume,
                             Result* result) {
  *result = Result{};
  if (TrimSpace(id).empty() || id.size() > 128) {
    return Coded(codes::kInvalidArgument, "operation_id must contain 1 to 128 characters");
  }
  if (timeout == go::Duration::zero()) timeout = kDefaultTimeout;
  if (timeout < std::chrono::milliseconds(1) || timeout > kMaxTimeout) {
    return Coded(codes::kInvalidArgument, "timeout_ms must be between 1 and 300000");
  }
  if (ctx.IsDone()) return ContextClosedError(ctx, "engine handoff request context is closed: %+v");

  std::shared_ptr<Operation> op;
  std::shared_ptr<Signal> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = operations_.find(id);
    if (it != operations_.end()) {
      op = it->second;
      if (id != current_) {
        const std::string text = "operation_id was superseded; refusing to cancel newer work";
        *result = Snapshot(*op);
        result->ready_for_search = false;
        result->error = text;
        return Coded(codes::kStaleState, text);
      }
      if (!op->running && !op->ready) {
        op->done = std::make_shared<Signal>();
        op->running = true;
        op->err.clear();
        op->err_code = 0;
        StartRun(op, timeout);
      }
    } else if (resume) {
      const std::string text = "unknown operation_id; recovery requires the original BREL process";
      result->operation_id = id;
      result->error = text;
      return Coded(codes::kRuntimeRestartRequired, text);
    } else if (auto cur = operations_.find(current_); cur != operations_.end() && !cur->second->ready) {
      *result = Snapshot(*cur->second);
      return Coded(codes::kEngineHandoffInProgress, "previous handoff still owns the gate; recover its operation_id");
    } else {
      // Lock order: coordinator, then gate.
      if (go::Error err = gate_->Close(id)) return err;
      op = std::make_shared<Operation>();
      op->id = id;
      op->done = std::make_shared<Signal>();
      op->running = true;
      op->phase = "cancelling_business";
      operations_[id] = op;
      current_ = id;
      StartRun(op, timeout);
    }
    done = op->done;
  }

  if (!WaitSignal(done, ctx)) {
    result->operation_id = id;
    result->phase = "in_progress";
    result->error = ctx.Err().Text();
    return Coded(codes::kEngineHandoffInProgress, go::Sprintf("engine handoff %s is still running: %+v", id, ctx.Err()));
  }
  Result snapshot;
  int64_t err_code = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    snapshot = Snapshot(*op);
    err_code = op->err_code;
  }
  if (!snapshot.error.empty()) {
    *result = snapshot;
    return Coded(err_code == 0 ? codes::kDeliveryUncertain : err_code, snapshot.error);
  }
  if (snapshot.ready_for_search) {
    // The live check is bounded like EngineStatus: engine control refuses requests without
    // a deadline, and a caller without one must not see its finished handoff as stale.
    Result status;
    auto [check_ctx, cancel_check] = go::WithTimeout(ctx, std::chrono::seconds(5));
    go::Error status_err = Status(check_ctx, &status);
    cancel_check();
    if (!status_err && status.operation_id == id && status.ready_for_search) {
      *result = status;
      return nullptr;
    }
    std::string text = "completed handoff is no longer current; refusing stale readiness";
    if (status_err) text += ": " + ErrMsg(status_err);
    int64_t code = status_err ? ErrorCode(status_err, codes::kStaleState) : codes::kStaleState;
    *result = snapshot;
    result->ready_for_search = false;
    result->error = text;
    return Coded(code, text);
  }
  *result = snapshot;
  return nullptr;
}

void Coordinator::Run(std::shared_ptr<Operation> op, go::Duration timeout) {
  auto [ctx, cancel] = go::WithTimeout(go::Context::Background(), timeout);
  go::Error err = Execute(ctx, op);
  Result snapshot;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (err) {
      op->err = ErrMsg(err);
      op->err_code = ErrorCode(err, codes::kDeliveryUncertain);
      op->phase = "failed";
    } else {
      op->ready = true;
      op->phase = "ready";
    }
    op->running = false;
    snapshot = Snapshot(*op);
    op->done->Raise();
  }
  Notify(snapshot);
  cancel();
  std::lock_guard<std::mutex> lock(mu_);
  --runs_;
  runs_changed_.notify_all();
}

void Coordinator::Phase(const std::shared_ptr<Operation>& op, const std::string& phase) {
  Result snapshot;
  {
    std::lock_guard<std::mutex> lock(mu_);
    op->phase = phase;
    snapshot = Snapshot(*op);
  }
  Notify(snapshot);
}

std::map<std::string, Coordinator::Target> Coordinator::Targets(const std::shared_ptr<Operation>& op) {
  std::lock_guard<std::mutex> lock(mu_);
  return op->targets;
}

void Coordinator::Save(const std::shared_ptr<Operation>& op, const std::string& name, const Target& target) {
  std::lock_guard<std::mutex> lock(mu_);
  op->targets[name] = target;
}

std::optional<Coordinator::ProducerTarget> Coordinator::Producer(const std::shared_ptr<Operation>& op) {
  std::lock_guard<std::mutex> lock(mu_);
  return op->producer;
}

void Coordinator::SaveProducer(const std::shared_ptr<Operation>& op, const ProducerTarget& target) {
  std::lock_guard<std::mutex> lock(mu_);
  op->producer = target;
}

go::Error Coordinator::Execute(const go::Context& ctx, const std::shared_ptr<Operation>& op) {
  Table endpoints;
  if (go::Error err = resolve_(&endpoints)) return WrapError(codes::kRouterUnavailable, "resolve engine control endpoints", err);
  for (const auto& name : Engines()) {
    if (endpoints.find(name) == endpoints.end()) {
      return Coded(codes::kRouterUnavailable, go::Sprintf("required engine %s has no configured endpoint", name));
    }
  }
  Table instances;
  if (instances_) {
    if (go::Error err = instances_(&instances)) {
      return WrapError(codes::kRouterUnavailable, "resolve supervised engine instances", err);
    }
    for (const auto& name : Engines()) {
      if (instances.find(name) == instances.end()) {
        return Coded(codes::kRouterUnavailable, go::Sprintf("required engine %s has no live supervisor identity", name));
      }
    }
  }
  if (go::Error err = PrepareProducer(ctx, op)) return err;

  Phase(op, "engine_status");
  {
    auto targets = Targets(op);
    go::Error err = Parallel(codes::kRouterUnavailable, [&](const std::string& name) -> go::Error {
      Target target;
      auto it = targets.find(name);
      if (it != targets.end()) {
        target = it->second;
      } else {
        target.endpoint = endpoints.at(name);
        target.instance = instances_ ? instances.at(name) : std::string();
        target.result.name = name;
      }
      if (target.endpoint != endpoints.at(name)) {
        return Coded(codes::kRuntimeRestartRequired, "engine endpoint changed during handoff");
      }
      Reply reply;
      go::Error failure = CallTarget(ctx, name, target, {{"action", "engineStatus"}}, &reply);
      target.result.reply = reply;
      target.result.error.clear();
      if (!failure && reply.status != 2) {
        failure = Coded(codes::kDeliveryUncertain, go::Sprintf("engineStatus rejected: %s", reply.error));
      }
      if (!failure) {
        if (!target.known) {
          target.generation = reply.engine.generation;
          target.known = true;
        } else if (reply.engine.generation != target.generation) {
          if (target.resume_sent && reply.engine.generation == target.generation + 1 &&
              reply.engine.accepting_requests && reply.engine.completed_cancel_id >= target.cancel_id) {
            target.resumed = true;
          } else {
            failure = Coded(codes::kStaleState, "engine generation changed; refusing to cancel newer work");
          }
        }
      }
      if (failure) target.result.error = ErrMsg(failure);
      Save(op, name, target);
      return failure;
    });
    if (err) return err;
  }

  Phase(op, "engine_cancel");
  {
    go::Error drain_err;
    std::thread drain([&] { drain_err = DrainProducer(ctx, op); });
    auto targets = Targets(op);
    go::Error engines_err = Parallel(codes::kDeliveryUncertain, [&](const std::string& name) -> go::Error {
      Target target = targets.at(name);
      if (target.resumed) return nullptr;
      const int64_t ms = RemainingMS(ctx);
      Reply reply;
      go::Error failure = CallTarget(
          ctx, name, target,
          {{"action", "engineCancel"}, {"expected_generation", target.generation}, {"timeout_ms", ms}, {"timeoutMs", ms}},
          &reply);
      target.result.reply = reply;
      target.result.error.clear();
      if (reply.cancel_id != 0) target.cancel_id = reply.cancel_id;
      if (!failure) {
        const EngineState& e = reply.engine;
        const bool confirmed = reply.status == 2 && reply.code == "Ok" && reply.completed && e.state == "Stopped" &&
                               e.generation == target.generation && e.can_resume && !e.accepting_requests &&
                               e.admitted_tasks == 0 && e.pending_wakeups == 0 && target.cancel_id != 0 &&
                               target.cancel_id == e.cancel_id && e.completed_cancel_id >= target.cancel_id;
        if (!confirmed) {
          failure = Coded(codes::kDeliveryUncertain,
                          go::Sprintf("engine did not confirm a completed cancellation: code=%s state=%s", reply.code,
                                      e.state));
        }
      }
      if (failure) target.result.error = ErrMsg(failure);
      Save(op, name, target);
      return failure;
    });
    drain.join();
    if (go::Error err = JoinErrors(codes::kDeliveryUncertain, {engines_err, drain_err})) return err;
  }

  Phase(op, "business_drain");
  if (go::Error err = gate_->Wait(ctx, op->id)) {
    return WrapError(codes::kDeliveryUncertain, "business cancellation did not complete", err);
  }

  Phase(op, "engine_resume");
  {
    auto targets = Targets(op);
    go::Error err = Parallel(codes::kDeliveryUncertain, [&](const std::string& name) -> go::Error {
      Target target = targets.at(name);
      if (target.resumed) return nullptr;
      target.resume_sent = true;
      Save(op, name, target);
      Reply reply;
      go::Error failure = CallTarget(
          ctx, name, target,
          {{"action", "engineResume"}, {"expected_cancel_id", target.cancel_id}, {"timeoutMs", RemainingMS(ctx)}},
          &reply);
      target.result.reply = reply;
      target.result.error.clear();
      if (!failure) {
        const bool confirmed = reply.status == 2 && reply.code == "Ok" && reply.engine.accepting_requests &&
                               reply.engine.generation == target.generation + 1 &&
                               reply.engine.completed_cancel_id >= target.cancel_id;
        if (!confirmed) {
          failure = Coded(codes::kDeliveryUncertain, go::Sprintf("engine resume was not confirmed: code=%s state=%s",
                                                                 reply.code, reply.engine.state));
        }
      }
      if (failure) {
        target.result.error = ErrMsg(failure);
      } else {
        target.resumed = true;
      }
      Save(op, name, target);
      return failure;
    });
    if (err) return err;
  }
  if (go::Error err = ResumeProducer(ctx, op)) return err;
  return gate_->Open(op->id);
}

go::Error Coordinator::CallTarget(const go::Context& ctx, const std::string& name, const Target& target,
                                  const nlohmann::json& request, Reply* reply) {
  const auto check = [&]() -> go::Error {
    if (!instances_) return nullptr;
    Table table;
    if (go::Error err = instances_(&table)) {
      return WrapError(codes::kRouterUnavailable, "resolve supervised engine instance", err);
    }
    auto it = table.find(name);
    if (it == table.end() || it->second != target.instance) {
      return Coded(codes::kRuntimeRestartRequired, "VORN process instance changed; refusing a stale engine receipt");
    }
    return nullptr;
  };
  *reply = Reply{};
  if (go::Error err = check()) return err;
  go::Error err = call_(ctx, target.endpoint, request, reply);
  if (go::Error again = check()) {
    *reply = Reply{};
    return again;
  }
  return err;
}

go::Error Coordinator::CheckProducerInstance(const ProducerTarget& target) {
  if (!instances_) return Coded(codes::kRouterUnavailable, "B4 producer requires supervisor identity");
  Table table;
  if (go::Error err = instances_(&table)) return WrapError(codes::kRouterUnavailable, "resolve B4 supervisor instance", err);
  auto it = table.find(kProducer);
  if (it == table.end() || it->second != target.instance) {
    return Coded(codes::kRuntimeRestartRequired, "B4 process instance changed; stale producer receipt");
  }
  return nullptr;
}

go::Error Coordinator::CallProducer(const go::Context& ctx, const ProducerTarget& target,
                                    const nlohmann::json& request, ProducerReply* reply) {
  *reply = ProducerReply{};
  if (go::Error err = CheckProducerInstance(target)) return err;
  go::Error err = producer_call_(ctx, request, reply);
  if (go::Error again = CheckProducerInstance(target)) return again;
  if (!err && !(reply->status == 2 && reply->drain_version == 1 && reply->drain_confirmed)) {
    err = Coded(codes::kDeliveryUncertain, "B4 lacks a confirmed version-1 producer drain contract");
  }
  return err;
}

go::Error Coordinator::PrepareProducer(const go::Context& ctx, const std::shared_ptr<Operation>& op) {
  if (!producer_call_) return nullptr;
  std::optional<ProducerTarget> stored = Producer(op);
  ProducerTarget target;
  if (stored) {
    target = *stored;
  } else {
    if (!instances_) return Coded(codes::kRouterUnavailable, "B4 producer requires supervisor identity");
    Table table;
    if (go::Error err = instances_(&table)) {
      return WrapError(codes::kRouterUnavailable, "resolve B4 supervisor instance", err);
    }
    target.instance = table[kProducer];
    target.result.instance = target.instance;
  }
  ProducerReply reply;
  go::Error failure = CallProducer(ctx, target, {{"action", "status"}}, &reply);
  target.result.reply = reply;
  target.result.error.clear();
  if (!failure) {
    const uint64_t g = target.generation;
    if (target.known && reply.cancel_generation == g + 1 && target.pause_sent) {
      if (reply.runtime_loaded) {
        if (target.resume_sent) {
          target.resumed = true;
        } else {
          failure = Coded(codes::kStaleState, "B4 reopened outside this handoff");
        }
      }
    } else if (target.known) {
      if (reply.cancel_generation != g || !reply.runtime_loaded) {
        failure = Coded(codes::kStaleState, "B4 producer generation changed; refusing to stop newer work");
      }
    } else if (!reply.runtime_loaded) {
      failure = Coded(codes::kStaleState, "B4 is already unloaded without this operation's receipt");
    } else {
      target.generation = reply.cancel_generation;
      target.known = true;
    }
  }
  if (failure) target.result.error = ErrMsg(failure);
  SaveProducer(op, target);
  return failure;
}

go::Error Coordinator::DrainProducer(const go::Context& ctx, const std::shared_ptr<Operation>& op) {
  if (!producer_call_) return nullptr;
  std::optional<ProducerTarget> stored = Producer(op);
  if (!stored || stored->resumed) return nullptr;
  ProducerTarget target = *stored;
  const uint64_t g = target.generation;
  ProducerReply reply = target.result.reply;
  go::Error failure;
  if (reply.cancel_generation == g && reply.runtime_loaded) {
    target.pause_sent = true;
    SaveProducer(op, target);
    const int64_t ms = RemainingMS(ctx);
    failure = CallProducer(ctx, target,
                           {{"action", "unloadRuntime"},
                            {"producerHandoff", true},
                            {"expectedCancelGeneration", g},
                            {"waitActiveMs", ms},
                            {"cancelActiveMs", ms}},
                           &reply);
  }
  target.result.reply = reply;
  target.result.error.clear();
  if (!failure && !(reply.cancel_generation == g + 1 && !reply.runtime_loaded && reply.active_tasks == 0 &&
                    reply.drain_confirmed && reply.drain_version == 1)) {
    failure = Coded(codes::kDeliveryUncertain, "B4 producer drain is incomplete; engines must remain stopped");
  }
  if (failure) target.result.error = ErrMsg(failure);
  SaveProducer(op, target);
  return failure;
}

go::Error Coordinator::ResumeProducer(const go::Context& ctx, const std::shared_ptr<Operation>& op) {
  if (!producer_call_) return nullptr;
  std::optional<ProducerTarget> stored = Producer(op);
  if (!stored || stored->resumed) return nullptr;
  ProducerTarget target = *stored;
  if (target.result.reply.runtime_loaded || target.result.reply.active_tasks != 0) {
    return Coded(codes::kDeliveryUncertain, "B4 producer was not drained");
  }
  target.resume_sent = true;
  SaveProducer(op, target);
  ProducerReply reply;
  go::Error failure = CallProducer(
      ctx, target,
      {{"action", "loadRuntime"}, {"producerHandoff", true}, {"expectedCancelGeneration", target.generation + 1}},
      &reply);
  target.result.reply = reply;
  target.result.error.clear();
  if (!failure && !(reply.runtime_loaded && reply.cancel_generation == target.generation + 1 && reply.active_tasks == 0)) {
    failure = Coded(codes::kDeliveryUncertain, "B4 producer resume was not confirmed");
  }
  if (failure) {
    target.result.error = ErrMsg(failure);
  } else {
    target.resumed = true;
  }
  SaveProducer(op, target);
  return failure;
}

go::Error Coordinator::ProducerStatus(const go::Context& ctx, const std::shared_ptr<Operation>& op,
                                      std::optional<ProducerResult>* result, bool* ready) {
  result->reset();
  if (!producer_call_) {
    *ready = true;
    return nullptr;
  }
  std::optional<ProducerTarget> stored = Producer(op);
  if (!stored) {
    *ready = false;
    return Coded(codes::kEngineHandoffInProgress, "no current B4 producer receipt");
  }
  ProducerReply reply;
  go::Error failure = CallProducer(ctx, *stored, {{"action", "status"}}, &reply);
  ProducerResult r = stored->result;
  r.reply = reply;
  r.error.clear();
  if (failure) {
    r.error = ErrMsg(failure);
    *ready = false;
  } else {
    *ready = stored->resumed && reply.runtime_loaded && reply.cancel_generation == stored->generation + 1;
  }
  *result = r;
  return failure;
}

go::Error Coordinator::Status(const go::Context& ctx, Result* result) {
  std::shared_ptr<Operation> op;
  std::map<std::string, Target> targets;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = operations_.find(current_);
    if (it != operations_.end()) {
      op = it->second;
      *result = Snapshot(*op);
      targets = op->targets;
    } else {
      *result = Result{};
      result->phase = "idle";
    }
  }
  Table endpoints;
  if (go::Error failure = resolve_(&endpoints)) {
    go::Error err = WrapError(codes::kRouterUnavailable, "resolve engine control endpoints", failure);
    result->ready_for_search = false;
    result->error = ErrMsg(err);
    return err;
  }
  std::vector<ServiceResult> live(Engines().size());
  go::Error err = Parallel(codes::kRouterUnavailable, [&](const std::string& name) -> go::Error {
    const size_t index = static_cast<size_t>(std::find(Engines().begin(), Engines().end(), name) - Engines().begin());
    ServiceResult& out = live[index];
    out.name = name;
    auto ep = endpoints.find(name);
    if (ep == endpoints.end() || ep->second.empty()) {
      out.error = "required engine has no configured endpoint";
      return Coded(codes::kRouterUnavailable, out.error);
    }
    Reply reply;
    go::Error failure;
    auto t = targets.find(name);
    if (t != targets.end()) {
      failure = CallTarget(ctx, name, t->second, {{"action", "engineStatus"}}, &reply);
    } else {
      failure = call_(ctx, ep->second, {{"action", "engineStatus"}}, &reply);
    }
    out.reply = reply;
    if (!failure && reply.status != 2) failure = Coded(codes::kDeliveryUncertain, reply.error);
    if (failure) out.error = ErrMsg(failure);
    return failure;
  });
  result->services = live;
  if (producer_call_) {
    if (op) {
      bool ready = false;
      go::Error producer_err = ProducerStatus(ctx, op, &result->producer, &ready);
      if (!ready) result->ready_for_search = false;
      err = JoinErrors(codes::kDeliveryUncertain, {err, producer_err});
    } else {
      result->ready_for_search = false;
    }
  }
  for (const auto& s : live) {
    auto t = targets.find(s.name);
    if (!s.reply.engine.accepting_requests || t == targets.end() || !t->second.resumed ||
        s.reply.engine.generation != t->second.generation + 1 || s.reply.engine.cancel_id != t->second.cancel_id) {
      result->ready_for_search = false;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = operations_.find(current_);
    if (!op || it == operations_.end() || it->second != op || !op->ready || op->running) {
      result->ready_for_search = false;
    }
  }
  if (err) {
    result->error = err.Text();
    result->ready_for_search = false;
  }
  return err;
}

}  // namespace engine::enginehandoff
