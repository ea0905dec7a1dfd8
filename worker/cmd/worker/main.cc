// brel-worker: runs workflow nodes for the scheduling center on the engine `brel`, which it
// starts and supervises as its child. Start-up, registration, the wait for a stop, and the
// drain-and-stop sequence.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "engine/brel/pprof.h"
#include "go/flag.h"
#include "norvik/logfilter/filtered_writer.h"
#include "norvik/logfilter/level.h"
#include "norvik/logfilter/managed_writer.h"
#include "norvik/supervisor/supervisor.h"
#include "worker/cmd/worker/config_patch.h"
#include "worker/cmd/worker/log.h"
#include "worker/cmd/worker/services.h"
#include "worker/cmd/worker/worker.h"
#include "worker/internal/state/state.h"
#include "zrpc/errors/errors.h"

namespace fs = std::filesystem;
using namespace worker;

namespace {

[[noreturn]] void Fatal(const std::string& message) {
  LogLine(message);
  std::_Exit(1);
}

std::string HomeDir() {
  if (const char* test_home = std::getenv("ZELKOR_TEST_HOME"); test_home && *test_home) return test_home;
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  return "/";
}

std::string ResolveWorkerLogPath(const std::string& value) {
  if (value.empty() || value[0] != '~') return value;
  std::string rest = value.substr(1);
  while (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
  return (fs::path(HomeDir()) / rest).lexically_normal().string();
}

// The stop request: a signal or the supervisor watch, whichever comes first.
struct StopRequest {
  std::mutex mu;
  std::condition_variable cv;
  std::string trigger;
  std::chrono::steady_clock::time_point at;
  void Fire(const std::string& t) {
    std::lock_guard<std::mutex> lock(mu);
    if (!trigger.empty()) return;
    trigger = t;
    at = std::chrono::steady_clock::now();
    cv.notify_all();
  }
  std::string Wait() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return !trigger.empty(); });
    return trigger;
  }
};

// The settings of the worker's two managed log files, which differ only in how much they keep.
norvik::logfilter::ManagedLogConfig LogConfig(int backups, int days) {
  norvik::logfilter::ManagedLogConfig c;
  c.max_size_bytes = 104857600;
  c.max_backups = backups;
  c.max_age = std::chrono::hours(24 * days);
  c.directory_quota_bytes = 1073741824;
  c.dedup_first = 5;
  c.dedup_max_entries = 4096;
  c.dedup_window = std::chrono::minutes(10);
  c.summary_interval = std::chrono::seconds(60);
  c.dedup_entry_ttl = std::chrono::minutes(30);
  return c;
}

// Whether a Unix socket path has a live listener behind it.
bool SocketIsLive(const std::string& path) { return ProbeUnixSocket(path, std::chrono::milliseconds(500)).is_nil(); }

}  // namespace

int main(int argc, char** argv) {
  // Signals go to one waiting thread; every thread started from here inherits the mask (the
  // engine child gets a clean one).
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // 1. Flags.
  std::string tmp_error;
  std::string tmp_dir = norvik::supervisor::SocketDir(&tmp_error);
  go::FlagSet flags("brel-worker");
  std::string* worker_name = flags.String("worker-name", "", "Name of this worker instance");
  std::string* center_endpoint =
      flags.String("center-endpoint", tmp_dir.empty() ? "" : "unix://" + (fs::path(tmp_dir) / "dag-center.sock").string(),
                   "gRPC endpoint of NorvikCenter");
  std::string* endpoint = flags.String("endpoint", "", "External UDS/Named Pipe endpoint for this worker");
  std::string* brel_bin = flags.String("brel-bin-path", "", "Path to the existing brel algorithm binary");
  std::string* extra_args = flags.String("brel-extra-args", "", "JSON array of extra arguments for the BREL binary");
  std::string* log_file = flags.String("log-file", "", "Path to the log output file");
  std::string* log_level = flags.String("log-level", "warn", "Shared runtime log level (debug, info, warn, error)");
  std::string* app_data = flags.String("appdata", "", "Path to appdata directory");
  std::string* app_config = flags.String("appconfig", "", "Path to appconfig file");
  std::string* app_tools = flags.String("apptools", "", "Path to apptools directory");
  std::string* client_data = flags.String("clientdata", "", "Path to client database file");
  std::string* state_dir = flags.String("state-dir", "", "Directory to save worker state files");
  const char* session_env = std::getenv("NVK_APP_SESSION_ID");
  std::string* session = flags.String("app-session-id", session_env ? session_env : "",
                                      "Stable identifier for one supervisor app launch");
  int64_t* parent_pid = flags.Int64("parent-pid", norvik::supervisor::EnvInt("NVK_SUPERVISOR_PID"),
                                    "PID of the Electron supervisor");
  const char* shutdown_env = std::getenv("NVK_SHUTDOWN_FILE");
  std::string* shutdown_file =
      flags.String("shutdown-file", shutdown_env ? shutdown_env : "", "Supervisor shutdown signal file");
  std::string* mode = flags.String("analysis-mode", "local", "local, hybrid or cloud");
  std::string* proxy = flags.String("brel-cloud-proxy-endpoint", "", "cloud proxy UDS or Windows TCP endpoint");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (go::Error err = flags.Parse(args)) return go::Is(err, go::ErrHelp()) ? 0 : 1;

  // 2-4. Checks.
  if (*mode != "local" && *mode != "hybrid" && *mode != "cloud") Fatal("invalid analysis mode");
  auto trimmed = [](std::string s) { return std::string(norvik::logfilter::TrimSpace(s)); };
  if (*mode == "cloud" && trimmed(*proxy).empty()) Fatal("cloud analysis mode requires a cloud proxy endpoint");
  std::vector<std::string> brel_extra;
  if (!extra_args->empty()) {
    nlohmann::json doc = nlohmann::json::parse(*extra_args, nullptr, false);
    bool ok = !doc.is_discarded() && (doc.is_array() || doc.is_null());
    if (ok && doc.is_array()) {
      for (const auto& e : doc) {
        if (!e.is_string()) {
          ok = false;
          break;
        }
        brel_extra.push_back(e.get<std::string>());
      }
    }
    if (!ok) Fatal(go::Sprintf("Error: --brel-extra-args must be a JSON string array: %v",
                               doc.is_discarded() ? "invalid JSON" : "json: cannot unmarshal into []string"));
  }
  if (*mode == "cloud") brel_extra.push_back("--analysis-mode=cloud");
  if (state_dir->empty()) Fatal("Error: --state-dir flag is required");
  if (tmp_dir.empty()) Fatal(tmp_error);

  // 5-6. Logs.
  std::string log_path = ResolveWorkerLogPath(*log_file);
  std::unique_ptr<norvik::logfilter::ManagedWriter> log_writer;
  FdWriter stderr_writer(2);
  norvik::logfilter::Writer* sink = &stderr_writer;
  if (!log_path.empty()) {
    if (go::Error err = norvik::logfilter::ManagedWriter::New(log_path, LogConfig(3, 7), &log_writer))
      Fatal(go::Sprintf("Failed to open managed log file %s: %v", log_path, err));
    sink = log_writer.get();
  }
  std::string level = norvik::logfilter::NormalizeLevel(*log_level);
  norvik::logfilter::FilteredWriter filtered(sink, level);
  SetLogWriter(&filtered);
  Logf("Warning: [LogConfig] Worker runtime log level: %s", level);

  // 7. Configuration patching.
  if (*mode != "cloud" && !app_config->empty()) PatchZudiviConfigs(*app_config);

  // 8. Profiling on loopback; a busy port is only logged.
  std::unique_ptr<engine::brel::PprofServer> pprof;
  if (go::Error err = engine::brel::StartPprof(go::Context::Background(), "127.0.0.1:6061", 0, 0, &pprof))
    Logf("pprof server error: %v", err);

  // 9. Defaults.
  if (worker_name->empty()) *worker_name = "brel-worker";
  if (endpoint->empty())
    *endpoint = "unix://" + (fs::path(tmp_dir) / go::Sprintf("dag-worker-%s.sock", *worker_name)).string();

  WorkerConfig config;
  config.worker_name = *worker_name;
  config.center_endpoint = *center_endpoint;
  config.endpoint = *endpoint;
  config.brel_bin_path = *brel_bin;
  config.log_level = level;
  config.log_file = log_path;
  config.app_data = *app_data;
  config.app_config = *app_config;
  config.app_tools = *app_tools;
  config.client_data = *client_data;
  config.state_dir = *state_dir;
  config.app_session_id = *session;
  config.parent_pid = static_cast<pid_t>(*parent_pid);
  config.shutdown_file = *shutdown_file;
  Worker w(config);
  w.analysis_mode = *mode;
  w.cloud_proxy_endpoint = *proxy;
  w.brel_extra_args = brel_extra;

  // 10. The engine's log file.
  if (!log_path.empty()) {
    std::string brel_log = (fs::path(log_path).parent_path() / go::Sprintf("brel-databridge-%s.log", *worker_name)).string();
    std::unique_ptr<norvik::logfilter::ManagedWriter> bw;
    if (go::Error err = norvik::logfilter::ManagedWriter::New(brel_log, LogConfig(2, 3), &bw))
      Logf("[WorkerWrapper] Warning: failed to open managed BREL log file %s: %v", brel_log, err);
    else
      w.SetBrelLogWriter(std::move(bw));
  }

  // 11.
  bool tcp = IsTcpEndpoint(*endpoint);
  std::string network = tcp ? "tcp" : "unix";
  pid_t pid = ::getpid();
  Logf("Starting concurrent Worker wrapper [%s]...", *worker_name);
  Logf("Warning: [NvkLifecycle] app_session_id=%s platform=%s role=worker pid=%d ppid=%d parent_pid=%d worker=%s endpoint=%s phase=startup trigger=electron_spawn",
       *session, kPlatform, static_cast<int64_t>(pid), static_cast<int64_t>(::getppid()), *parent_pid, *worker_name,
       *endpoint);
  Logf("Configuration - CenterEndpoint: %s, Endpoint: %s, BRELBinary: %s, LogFile: %s", *center_endpoint, *endpoint,
       *brel_bin, log_path);
  // 12.
  if (brel_bin->empty()) Fatal("Error: --brel-bin-path is mandatory for Worker wrapper.");

  // 13. A file left at our socket path is removed only when nothing listens there: a live socket
  // belongs to another worker, which must not be taken over.
  std::string socket_path = tcp ? "" : StripUnixPrefix(*endpoint);
  if (!tcp) {
    struct stat st;
    if (::lstat(socket_path.c_str(), &st) == 0) {
      if (SocketIsLive(socket_path))
        Fatal(go::Sprintf("Failed to listen on %s endpoint %s: %v", network, *endpoint,
                          go::Errorf("listen unix %s: address already in use by a live worker", socket_path)));
      ::unlink(socket_path.c_str());
    }
  }

  // 14-15. The server.
  w.brel_.id = *worker_name + "-brel";
  w.brel_.internal_endpoint = (fs::path(tmp_dir) / go::Sprintf("brel-databridge-%s.sock", *worker_name)).string();
  WorkerServiceImpl worker_service(&w);
  WorkerRuntimeServer runtime_service(&w);
  grpc::ServerBuilder builder;
  builder.SetMaxReceiveMessageSize(kMaxMessageBytes);
  builder.SetMaxSendMessageSize(kMaxMessageBytes);
  int bound_port = 0;
  builder.AddListeningPort(tcp ? *endpoint : "unix:" + socket_path, grpc::InsecureServerCredentials(),
                           tcp ? &bound_port : nullptr);
  builder.RegisterService(&worker_service);
  builder.RegisterService(&runtime_service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || (tcp && bound_port == 0))
    Fatal(go::Sprintf("Failed to listen on %s endpoint %s: %v", network, *endpoint, go::New("listen failed")));

  // 16. An engine left by an earlier run of this worker.
  Logf("[WorkerWrapper] Cleaning up any orphaned brel processes for worker %s...", *worker_name);
  w.KillOrphanedBrel();

  // 17. The engine loop.
  w.StartEngineLoop();

  // 18. The center client.
  Logf("Connecting to Center at %s...", *center_endpoint);
  std::string center_target = *center_endpoint;
  if (!IsTcpEndpoint(center_target) && center_target.rfind("unix:", 0) != 0) center_target = "unix://" + center_target;
  w.SetCenter(MakeChannel(center_target));

  // 19. The previous id.
  worker::state::StateManager state(*state_dir, *worker_name);
  std::string previous_id;
  {
    worker::state::WorkerState st;
    if (state.LoadState(&st).is_nil()) {
      previous_id = st.worker_id;
      Logf("Loaded previous worker ID from state.json: %s", previous_id);
    }
  }
  // 20-21.
  std::string announced = tcp ? endpoint->substr(0, endpoint->rfind(':') + 1) + std::to_string(bound_port) : *endpoint;
  Logf("Worker Control gRPC Server listening on %s...", *endpoint);

  // 22. Registration.
  Logf("Registering worker with Center at endpoint %s...", announced);
  norvik::center::RegisterWorkerRequest reg;
  reg.set_worker_name(*worker_name);
  reg.set_worker_endpoint(announced);
  reg.set_previous_worker_id(previous_id);
  auto* caps = reg.mutable_capabilities();
  for (int t : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 33, 34, 24, 25, 26, 27, 28, 30, 31})
    caps->add_node_types(static_cast<norvik::center::NodeType>(t));
  Worker::FillResources(caps->mutable_total_resources());
  (*caps->mutable_labels())["brel_readiness"] = "sayhello-v1";
  norvik::center::RegisterWorkerResponse reg_resp;
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    grpc::Status s = w.center()->RegisterWorker(&ctx, reg, &reg_resp);
    if (!s.ok()) {
      // The engine child must not outlive a worker that could not start.
      {
        std::lock_guard<std::mutex> lock(w.brel_mu);
        w.is_shutting_down = true;
        if (w.brel_.cancel) w.brel_.cancel();
      }
      Logf("Failed to register with Center: %v", zrpc::errors::StatusToError(s));
      w.JoinEngineLoop();
      server->Shutdown(std::chrono::system_clock::now());
      if (!tcp) ::unlink(socket_path.c_str());
      std::_Exit(1);
    }
  }
  // 23.
  Logf("Worker registered successfully. Assigned ID: %s", reg_resp.worker_id());
  w.set_worker_id(reg_resp.worker_id());
  if (go::Error err = state.SaveState(reg_resp.worker_id())) Logf("Warning: failed to save worker state: %v", err);
  w.trigger().Signal();
  w.StartStatusReporter(reg_resp.report_interval_sec());

  // 24. Wait for a signal or the supervisor.
  StopRequest stop;
  std::thread signal_thread([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    stop.Fire(go::Sprintf("signal:%s", sig == SIGINT ? "interrupt" : sig == SIGTERM ? "terminated" : std::to_string(sig)));
  });
  signal_thread.detach();
  auto stop_watch = norvik::supervisor::WatchSupervisor(config.parent_pid, config.shutdown_file,
                                                        [&](const std::string& reason) { stop.Fire(reason); });
  std::string trigger = stop.Wait();
  auto trigger_at = stop.at;
  auto elapsed_ms = [&] {
    return static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - trigger_at).count());
  };

  // Shutdown.
  pid_t child = w.BeginShutdown(trigger);
  int active = w.CancelAllTasks();
  Logf("Warning: [NvkLifecycle] app_session_id=%s platform=%s role=worker pid=%d ppid=%d parent_pid=%d worker=%s endpoint=%s child_pid=%d trigger=%s phase=shutdown_begin active_tasks=%d deadline_ms=4500 forced=false",
       *session, kPlatform, static_cast<int64_t>(pid), static_cast<int64_t>(::getppid()), *parent_pid, *worker_name,
       *endpoint, static_cast<int64_t>(child), trigger, active);
  w.StopStatusReporter();
  bool drained = w.WaitForTasks(std::chrono::milliseconds(750));
  Logf("Warning: [NvkLifecycle] app_session_id=%s platform=%s role=worker pid=%d ppid=%d worker=%s trigger=%s phase=task_reports_drained complete=%t elapsed_ms=%d",
       *session, kPlatform, static_cast<int64_t>(pid), static_cast<int64_t>(::getppid()), *worker_name, trigger, drained,
       elapsed_ms());
  Logf("Unregistering worker...");
  {
    norvik::center::UnregisterWorkerRequest req;
    req.set_worker_id(w.worker_id());
    req.set_graceful(true);
    norvik::center::UnregisterWorkerResponse resp;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
    w.center()->UnregisterWorker(&ctx, req, &resp);
  }
  bool forced = false;
  {
    auto started = std::chrono::steady_clock::now();
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    if (std::chrono::steady_clock::now() - started >= std::chrono::seconds(1)) forced = true;
  }
  if (child > 0) {
    Logf("Warning: [NvkLifecycle] app_session_id=%s platform=%s role=brel pid=%d ppid=%d parent_pid=%d worker=%s trigger=%s phase=shutdown_signal signal=terminate",
         *session, kPlatform, static_cast<int64_t>(child), static_cast<int64_t>(pid), static_cast<int64_t>(pid),
         *worker_name, trigger);
    {
      std::lock_guard<std::mutex> lock(w.brel_mu);
      if (w.brel_.pid == child) w.SignalBrelLocked(SIGTERM);
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (w.BrelExists(child) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (w.BrelExists(child)) {
      Logf("Warning: [NvkLifecycle] app_session_id=%s platform=%s role=brel pid=%d ppid=%d worker=%s trigger=%s phase=shutdown_force signal=kill forced=true",
           *session, kPlatform, static_cast<int64_t>(child), static_cast<int64_t>(pid), *worker_name, trigger);
      std::lock_guard<std::mutex> lock(w.brel_mu);
      if (w.brel_.pid == child) w.SignalBrelLocked(SIGKILL);
      forced = true;
    }
  }
  {
    std::lock_guard<std::mutex> lock(w.mu);
    active = static_cast<int>(w.active_tasks.size());
  }
  Logf("Warning: [NvkLifecycle] app_session_id=%s platform=%s role=worker pid=%d ppid=%d worker=%s trigger=%s phase=shutdown_complete exit_code=0 elapsed_ms=%d forced=%t active_tasks=%d",
       *session, kPlatform, static_cast<int64_t>(pid), static_cast<int64_t>(::getppid()), *worker_name, trigger,
       elapsed_ms(), forced, active);

  // Release.
  stop_watch();
  {
    std::lock_guard<std::mutex> lock(w.brel_mu);
    w.is_shutting_down = true;
    if (w.brel_.pid > 0 && !w.brel_.reaped) {
      Logf("Killing brel subprocess (%s, PID %d)...", w.brel_.id, static_cast<int64_t>(w.brel_.pid));
      w.SignalBrelLocked(SIGTERM);
    }
    ::unlink(w.databridge_uds().c_str());
  }
  if (!tcp) ::unlink(socket_path.c_str());
  w.CloseBrelLogWriter();
  SetLogWriter(nullptr);
  if (log_writer) log_writer->Close();
  std::_Exit(0);
}
