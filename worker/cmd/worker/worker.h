// The worker's central record: its settings, its connection to the center, its engine child
// with the readiness and generation state, and its running tasks. One per process, shared by
// every gRPC handler and background task. Lock order: brel_mu before mu; no lock is held across
// a call to the center or the engine.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/message.h>

#include "center/service.grpc.pb.h"
#include "worker/service.grpc.pb.h"
#include "go/context.h"
#include "go/error.h"
#include "norvik/logfilter/managed_writer.h"
#include "worker/cmd/worker/engine_conn.h"
#include "worker/cmd/worker/sync.h"

namespace worker {

using SteadyTime = std::chrono::steady_clock::time_point;

// One accepted task; every field is read and written under Worker::mu.
struct RunningTask {
  std::string task_id;
  float progress = 0;
  std::string message;
  bool is_paused = false;
  bool is_canceled = false;
  go::CancelFunc cancel;
  go::Context ctx;
  bool awaiting_report = false;
  bool cloud_execution = false;
  bool brel_runtime_fault = false;
};

// The engine child; the mutable fields are guarded by Worker::brel_mu.
struct BrelProcess {
  std::string id;                 // "<worker>-brel"
  std::string internal_endpoint;  // the data-bridge socket path
  pid_t pid = 0;                  // the running child, 0 when none
  bool reaped = true;             // set (under brel_mu) before the child's pid is released
  go::CancelFunc cancel;          // ends the generation
  std::shared_ptr<DoneSignal> done;
};

struct WorkerConfig {
  std::string worker_name;
  std::string center_endpoint;
  std::string endpoint;
  std::string brel_bin_path;
  std::string log_level;  // normalised
  std::string log_file;   // resolved
  std::string app_data, app_config, app_tools, client_data;
  std::string state_dir;
  std::string app_session_id;
  pid_t parent_pid = 0;
  std::string shutdown_file;
};

class Worker {
 public:
  explicit Worker(WorkerConfig config);

  const WorkerConfig& config() const { return config_; }
  const std::string& worker_name() const { return config_.worker_name; }
  const std::string& databridge_uds() const { return brel_.internal_endpoint; }

  // ---- center ----
  void SetCenter(std::shared_ptr<grpc::Channel> channel);
  norvik::center::CenterService::Stub* center() { return center_.get(); }
  std::string worker_id();
  void set_worker_id(const std::string& id);

  // ---- status ----
  Trigger& trigger() { return trigger_; }
  // Runs the status reporter until StopStatusReporter.
  void StartStatusReporter(int report_interval_sec);
  void StopStatusReporter();
  norvik::center::WorkerStatus BrelWorkerStatus();
  static void FillResources(norvik::center::ResourceVector* v);

  // ---- readiness and faults ----
  bool BrelReadyLocked();  // brel_mu held
  void SetBrelReady(bool ready, const go::Error& err);
  // Turns the runtime-restart codes into an error and, once per generation, restarts the
  // engine and fails its tasks.
  go::Error ObserveBrelResponse(uint64_t generation, const std::string& method, const google::protobuf::Message& reply);
  // A connection to the engine socket carrying the fault observation of the current generation.
  std::unique_ptr<EngineConn> DialEngine(const std::string& target);
  ReplyObserver FaultObserver();
  uint64_t CurrentGeneration();
  void LogBrelRequest(const std::string& method, const norvik::center::Task* task, const google::protobuf::Message& request);

  // ---- engine child ----
  void SetBrelLogWriter(std::unique_ptr<norvik::logfilter::ManagedWriter> writer);
  norvik::logfilter::ManagedWriter* brel_log_writer() { return brel_log_writer_.get(); }
  void CloseBrelLogWriter();
  // Runs generations until shutdown, 1 s apart.
  void StartEngineLoop();
  void JoinEngineLoop();
  std::vector<std::string> BuildBrelArgs(const std::string& socket_path);
  // Ends an engine left over by an earlier run of this worker (recorded in the pid file).
  void KillOrphanedBrel();
  // Signals the child when one runs and has not been reaped; brel_mu held. Returns its pid or 0.
  pid_t SignalBrelLocked(int sig);
  bool BrelExists(pid_t pid);

  // ---- dispatch ----
  void Dispatch(const norvik::worker::DispatchRequest& req, norvik::worker::DispatchResponse* resp);
  bool WaitForTaskExecution(const go::Context& ctx, const std::string& task_id);
  bool WaitForTasks(std::chrono::milliseconds timeout);
  void SetTaskProgress(const std::string& task_id, float progress, bool with_message);

  // ---- reports ----
  go::Error SendChunkWithRetry(const std::string& task_id, int32_t seq, const std::string& payload, bool is_final);
  void ReportFailure(const std::string& task_id, const std::string& code, const std::string& message);
  void ReportBrelFailure(const std::string& task_id, const std::string& message);
  void ForgetReportedTask(const std::string& task_id);
  bool IsTaskActive(const std::string& task_id);

  // ---- shutdown ----
  // Sets is_shutting_down (and the supervisor flags); returns the engine's pid (0 when none).
  pid_t BeginShutdown(const std::string& trigger);
  int CancelAllTasks();

  // The engine loop, shutdown and the other Parts reach these directly.
  std::mutex brel_mu;
  BrelProcess brel_;
  SteadyTime brel_ready_until{};
  bool brel_stopping = false;
  uint64_t brel_generation = 0;
  bool runtime_fault_pending = false;
  bool runtime_reload_held = false;
  bool is_shutting_down = false;
  bool app_shutdown = false;
  bool analysis_mode_switch = false;
  std::string analysis_mode;
  std::string cloud_proxy_endpoint;
  std::vector<std::string> brel_extra_args;

  std::mutex mu;
  std::map<std::string, std::shared_ptr<RunningTask>> active_tasks;
  std::set<std::string> search_canceled_tasks;
  WaitGroup task_wg;
  std::mutex search_orchestrator_mu;

 private:
  void ExecuteTask(go::Context ctx, norvik::center::Task task);
  void RunAnalysisStream(const go::Context& ctx, const norvik::center::Task& task, EngineConn* conn);
  void RunSingleBrelProcess();
  void StatusLoop(int interval_sec);
  void ReportStatusOnce();

  WorkerConfig config_;
  std::shared_ptr<grpc::Channel> center_channel_;
  std::unique_ptr<norvik::center::CenterService::Stub> center_;
  std::mutex id_mu_;
  std::string worker_id_;
  Trigger trigger_{10};
  std::thread status_thread_;
  std::atomic<bool> status_stop_{false};
  std::thread engine_thread_;
  std::unique_ptr<norvik::logfilter::ManagedWriter> brel_log_writer_;
  std::mutex brel_log_mu_;

  friend void ExecuteDynamicBrelTask(Worker* w, const go::Context& ctx, const norvik::center::Task& task, EngineConn* conn);
};

// Runs one engine task from its input (node-type table, method table, or run-time resolution)
// and reports every reply as a chunk.
void ExecuteDynamicBrelTask(Worker* w, const go::Context& ctx, const norvik::center::Task& task, EngineConn* conn);
// The face-matching task: replays the face node's output into the engine's matching stream.
void ExecuteMatchFilePersonsTask(Worker* w, const go::Context& ctx, const norvik::center::Task& task, EngineConn* conn,
                                 const std::string& input);

// Failure codes reported from engine texts, and the shutdown reclassification.
std::string ClassifyBrelFailureCode(const std::string& message);
std::pair<std::string, std::string> ClassifyShutdownFailure(bool app_shutdown, const std::string& code,
                                                            const std::string& message, bool mode_changed);
// Retries `attempt` while it fails with Canceled, DeadlineExceeded or
// Unavailable, backing off from 100 ms doubling to 5 s, for as long as `ctx` lasts. Each attempt
// must bound its own call to 3 s.
go::Error RetryCenterReport(const go::Context& ctx, const std::function<go::Error(const go::Context&)>& attempt,
                            const std::string& task_id);
go::Error CenterReportResponseError(const norvik::center::ErrorInfo* info);

// "unix://" or "unix:" removed as the worker's endpoints are read.
std::string StripUnixPrefix(const std::string& endpoint);
// Whether an endpoint text names a TCP address (a colon, and neither slash nor backslash).
bool IsTcpEndpoint(const std::string& endpoint);

// The environment of the engine child with the library folder put first on the loader path.
std::vector<std::string> AppendLibraryPathEnv(const std::vector<std::string>& env, const std::string& lib_dir);

// The lifecycle platform name.
inline constexpr const char* kPlatform = "linux";

}  // namespace worker
