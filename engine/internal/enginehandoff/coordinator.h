// The engine handoff coordinator: before a search, the inference engines of vorn_l2, vorn_r5
// and vorn_zi11 and the producer runtime of vorn_b4 are taken away from background work and
// handed back under a new generation, while the business gate holds business requests.
//
// One handoff runs at a time, named by the caller's operation id, in the background under its
// own deadline. A failed run keeps the gate closed and keeps what it learnt (generations, cancel
// ids, resumes sent and confirmed), so a re-run with the same id skips what is already done
// instead of cancelling newer work. Control replies count only with proof: an engine counts as
// stopped or resumed only when its reply shows the expected state, generation and cancel id.
//
// The coordinator knows nothing of sockets or processes: it is built with functions that
// resolve endpoints and process instances and that send one request.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/functions/runtimegate/gate.h"
#include "go/context.h"
#include "go/duration.h"
#include "go/error.h"

namespace engine::enginehandoff {

// The handoff engines, always handled in this order.
const std::vector<std::string>& Engines();
inline constexpr const char* kProducer = "vorn_b4";

struct EngineState {
  std::string state;
  uint64_t generation = 0;
  uint64_t cancel_id = 0;
  uint64_t completed_cancel_id = 0;
  bool accepting_requests = false;
  bool can_resume = false;
  uint64_t admitted_tasks = 0;
  uint64_t pending_wakeups = 0;
};

// An engine's answer to one control request.
struct Reply {
  int64_t status = 0;
  std::string code;
  uint64_t cancel_id = 0;
  bool completed = false;
  EngineState engine;
  std::string error;
};

struct ServiceResult {
  std::string name;
  Reply reply;
  std::string error;
};

// The producer's receipt.
struct ProducerReply {
  int64_t status = 0;
  uint64_t cancel_generation = 0;
  bool runtime_loaded = false;
  int64_t active_tasks = 0;
  int64_t drain_version = 0;
  bool drain_confirmed = false;
};

struct ProducerResult {
  std::string instance;
  ProducerReply reply;
  std::string error;
};

struct Result {
  std::string operation_id;
  bool ready_for_search = false;
  std::string phase;
  std::vector<ServiceResult> services;
  std::optional<ProducerResult> producer;
  std::string error;
};

// The JSON forms reported to callers and the observer.
nlohmann::json ToJSON(const Reply& reply);
nlohmann::json ToJSON(const ProducerReply& reply);
nlohmann::json ToJSON(const Result& result);
// Reads an engine's reply (the "service" member of a control reply); missing members stay zero.
Reply ReplyFromJSON(const nlohmann::json& j);

using Table = std::map<std::string, std::string>;
// Engine name to control endpoint.
using Resolver = std::function<go::Error(Table* endpoints)>;
// Program name to process instance.
using InstanceResolver = std::function<go::Error(Table* instances)>;
using Caller = std::function<go::Error(const go::Context& ctx, const std::string& endpoint,
                                       const nlohmann::json& request, Reply* reply)>;
using ProducerCaller = std::function<go::Error(const go::Context& ctx, const nlohmann::json& request,
                                               ProducerReply* reply)>;

class Coordinator {
 public:
  // `instances` may be empty (instance checks off; producer steps then fail); `producer_call`
  // may be empty (every producer step off).
  Coordinator(runtimegate::Gate* gate, Resolver resolve, Caller call, InstanceResolver instances,
              ProducerCaller producer_call);
  ~Coordinator();
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  // Told of every phase change and every end of a run, from the run's task.
  void SetObserver(std::function<void(const Result&)> observer);

  // Starts, joins, re-runs or reports operation `id`. A time-out of 0 means 30 s. The caller's
  // context bounds only the caller's wait; the run goes on without it.
  go::Error Start(const go::Context& ctx, const std::string& id, go::Duration timeout, bool resume, Result* result);

  // The current operation checked against the live engines; phase "idle" without one.
  go::Error Status(const go::Context& ctx, Result* result);

  // Waits (bounded) for background runs to end; for tests and shutdown.
  void WaitIdle(go::Duration limit);

 private:
  struct Target;
  struct ProducerTarget;
  struct Operation;

  Result Snapshot(const Operation& op) const;  // under mu_
  void Run(std::shared_ptr<Operation> op, go::Duration timeout);
  go::Error Execute(const go::Context& ctx, const std::shared_ptr<Operation>& op);
  void Phase(const std::shared_ptr<Operation>& op, const std::string& phase);
  std::map<std::string, Target> Targets(const std::shared_ptr<Operation>& op);
  void Save(const std::shared_ptr<Operation>& op, const std::string& name, const Target& target);
  go::Error CallTarget(const go::Context& ctx, const std::string& name, const Target& target,
                       const nlohmann::json& request, Reply* reply);
  std::optional<ProducerTarget> Producer(const std::shared_ptr<Operation>& op);
  void SaveProducer(const std::shared_ptr<Operation>& op, const ProducerTarget& target);
  go::Error CallProducer(const go::Context& ctx, const ProducerTarget& target, const nlohmann::json& request,
                         ProducerReply* reply);
  go::Error CheckProducerInstance(const ProducerTarget& target);
  go::Error PrepareProducer(const go::Context& ctx, const std::shared_ptr<Operation>& op);
  go::Error DrainProducer(const go::Context& ctx, const std::shared_ptr<Operation>& op);
  go::Error ResumeProducer(const go::Context& ctx, const std::shared_ptr<Operation>& op);
  go::Error ProducerStatus(const go::Context& ctx, const std::shared_ptr<Operation>& op,
                           std::optional<ProducerResult>* result, bool* ready);
  void Notify(const Result& snapshot);
  void StartRun(const std::shared_ptr<Operation>& op, go::Duration timeout);  // under mu_

  runtimegate::Gate* gate_;
  Resolver resolve_;
  Caller call_;
  InstanceResolver instances_;
  ProducerCaller producer_call_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Operation>> operations_;
  std::string current_;
  std::function<void(const Result&)> observer_;
  std::condition_variable runs_changed_;
  int runs_ = 0;
};

// Helpers with the handoff's error rules, shared with the engine control client.
// The engine code `err` carries; `fallback` when it carries none (999) and for nil.
int64_t ErrorCode(const go::Error& err, int64_t fallback);
// Nil for nil; else an engine error of ErrorCode(err, code) and "<text>: <err's text>".
go::Error WrapError(int64_t code, const std::string& text, const go::Error& err);
// Nil when none failed; else the first failure's code (fallback rules) and the messages joined
// with line feeds.
go::Error JoinErrors(int64_t fallback, const std::vector<go::Error>& errors);
// Whole milliseconds left before ctx's deadline, at least 1; 30000 without one.
int64_t RemainingMS(const go::Context& ctx);

}  // namespace engine::enginehandoff
