#include "engine/brel/start.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/brel/hooks.h"
#include "engine/brel/zudivi_bridge.h"
#include "engine/brel/pprof.h"
#include "engine/config/config.h"
#include "engine/config/conn.h"
#include "engine/functions/platform/platform.h"
#include "engine/functions/runtimegate/gate.h"
#include "engine/functions/zudivi/runtime_reset.h"
#include "engine/internal/nvkworker/workerclient/nvk_worker.h"
#include "engine/lib/middleware/businessgate/businessgate.h"
#include "engine/lib/middleware/recovery/recovery.h"
#include "engine/lib/middleware/request/server_heads.h"
#include "engine/lib/middleware/runtimeerror/simulator.h"
#include "greeting.pb.h"
#include "engine/functions/sqlite-vss/vector_search.h"
#include "engine/services/vectorstore/backfill.h"
#include "engine/services/vectorstore/opening.h"
#include "engine/services/vectorstore/service.h"
#include "engine/tools/log/log.h"
#include "engine/utils/media.h"
#include "engine/utils/paths.h"
#include "engine/utils/text.h"
#include "zrpc/common/common.pb.h"
#include "zrpc/errors/errors.h"
#include "zrpc/lib/middleware/logging/logging.h"

#ifndef ZELKOR_BUILD_COMMIT
#define ZELKOR_BUILD_COMMIT "0000000000000000000000000000000000000000"
#endif
#ifndef ZELKOR_BUILD_VERSION
#define ZELKOR_BUILD_VERSION ""
#endif

namespace engine::brel {

Hooks& GlobalHooks() {
  static Hooks* hooks = [] {
    auto* h = new Hooks();
    h->start_bridge = StartZudiviBridge;
    h->shutdown_bridge = ShutdownZudiviBridge;
    // The text store first, then the image store; their errors are logged and left there.
    h->initialize_sqlite_models = [](const go::Context& ctx) {
      if (go::Error err = vlm::ModelInit(ctx)) log::ErrorWithContextf(ctx, "failed to open the text store: %+v", err);
      if (go::Error err = clip::ModelInit(ctx)) log::ErrorWithContextf(ctx, "failed to open the image store: %+v", err);
    };
    h->initialize_cloud_identity_models = [](const go::Context&) {};
    vectorstore::GlobalOpeningSeams().image_backfill = clip::startImageBackfill;
    h->service_installers.push_back(clip::AddServer);
    h->service_installers.push_back(vlm::AddServer);
    h->warmup_databases = [](const go::Context&) {};
    h->start_local_metrics = [](const go::Context&, const Flags&, std::string*, zrpc::server::UnaryLink*,
                                zrpc::server::StreamLink*, std::function<void()>*) {
      return zrpc::errors::New(1007, "local metrics reporter is not available");
    };
    return h;
  }();
  return *hooks;
}

const std::vector<std::string>& EngineServices() {
  static const std::vector<std::string> services = {
      "speaker.Speaker",         "asset_manager.AssetManager", "media.Media",
      "asr.Asr",                 "asr_summary.AsrSummary",     "asr_translate.AsrTranslate",
      "ai_chat.AIChat",          "annotator.Annotator",        "extract_subtitle.ExtractSubtitle",
      "rerank.Rerank",           "segment.Segment",            "settings.Settings",
      "Greeting",                "query_recommend.QueryRecommend", "svg_generator.SvgGenerator",
      "chat.Chat",               "faceset.Faceset",            "voice.Voice",
      "clip.Clip",               "vlm.Vlm",                    "search_orchestrator.SearchOrchestrator",
      "system.System",
  };
  return services;
}

void StartupServices(const go::Context& ctx, zrpc::server::Server* server) {
  for (const std::string& name : EngineServices()) {
    if (go::Error err = server->AddService(name)) log::ErrorWithContextf(ctx, "failed to register %s: %v", name, err);
  }
  server->Unary<zrpc::common::EmptyRequest, GreetingResponse>(
      "/Greeting/SayHello", [](const go::Context&, zrpc::common::EmptyRequest*, GreetingResponse* resp) {
        resp->mutable_data()->set_message("Hello world");
        return go::Error();
      });
  for (const auto& install : GlobalHooks().service_installers) install(ctx, server);
}

void SetupLogger(const go::Context& ctx, Flags* flags) {
  auto& logger = log::Engine();
  if (*flags->debug) log::SetCallerReporting(true);
  *flags->loglevel = utils::TrimSpace(*flags->loglevel);
  log::Level level = log::Level::kInfo;
  if (!flags->loglevel->empty()) {
    std::string lower = *flags->loglevel;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (go::Error err = zrpc::log::ParseLevel(lower, &level)) {
      level = log::Level::kInfo;
      logger.SetLevel(level);
      log::WarnWithContextf(ctx, "defaulting to 'info'. Error: %v", err);
    }
  }
  logger.SetLevel(level);
  if (*flags->debug && !utils::TrimSpace(*flags->appdata).empty()) {
    std::string path = (std::filesystem::path(*flags->appdata) / "logs" / (utils::GetExecName() + ".log")).string();
    std::shared_ptr<zrpc::log::Hook> hook;
    if (go::Error err = log::NewRotatingFileHook(ctx, path, level, 7, &hook)) {
      log::WarnWithContextf(ctx, "failed to configure local log file %s: %v", path, err);
    } else {
      logger.AddHook(hook);
    }
  }
}

namespace {

// Folders the engine makes for itself, parents included: owner rwx, others read.
void MakeFolder(const go::Context& ctx, const std::string& path) {
  std::filesystem::path partial;
  for (const auto& part : std::filesystem::path(path)) {
    partial /= part;
    std::error_code ec;
    if (std::filesystem::exists(partial, ec)) continue;
    if (::mkdir(partial.c_str(), 0744) != 0 && errno != EEXIST) {
      log::WarnWithContextf(ctx, "failed to create directory %s: %+v", path,
                            go::Errorf("mkdir %s: %s", partial.string(), std::strerror(errno)));
      return;
    }
  }
}

}  // namespace

go::Error SetupConfig(const go::Context& ctx, const Flags& flags) {
  for (const std::string& folder : {*flags.appdata, std::string("./")}) {
    std::string file = (std::filesystem::path(folder) / "server.yaml").string();
    bool exists = false;
    if (utils::PathExists(file, &exists) || !exists) continue;
    if (go::Error err = config::Init(file)) {
      log::WarnWithContextf(ctx, "failed to open %s: %+v", file, err);
      continue;
    }
    break;
  }
  config::Generic& g = config::GlobalConf().generic;
  if (!flags.appdata->empty()) {
    g.AppData = *flags.appdata;
    for (const std::string& folder : {*flags.appdata, *flags.appdata + "/gallery/head", *flags.appdata + "/sqlite"}) {
      MakeFolder(ctx, folder);
    }
  }
  if (!flags.apptools->empty()) g.AppTools = *flags.apptools;
  std::vector<nlohmann::json> packages;
  if (go::Error err = config::LoadPackageList(ctx, *flags.appconfig, &packages)) return err;
  g.PackagePath = std::filesystem::path(*flags.appconfig).parent_path().string();
  if (g.PackagePath.empty()) g.PackagePath = ".";
  g.Packages = std::move(packages);
  g.DBServer = *flags.server;
  g.Host = *flags.host;
  g.DataBridge = *flags.databridge;
  g.KeepSearchAlive = *flags.keep_search_alive;
  g.AnalysisMode = *flags.analysis_mode;
  if (!flags.clientdata->empty()) g.ClientData = *flags.clientdata;
  if (go::Error err = config::InitNVKObjectStore(*flags.nvk_worker_config, *flags.worker_cluster_name)) {
    log::ErrorWithContextf(ctx, "failed to configure NVK object store: %+v", err);
    return err;
  }
  utils::SetFfmpegBinRoot(*flags.apptools);
  log::InfoWithContextf(ctx, "GlobalConf: %+v", config::GlobalConf());
  return go::Error();
}

namespace {

// The events the start sequence waits for; each slot holds the first value put into it, so a
// task that reports after the sequence stopped waiting never blocks.
class Events {
 public:
  void Notify() {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  }
  void SetReady() { Set([this] { ready_ = true; }); }
  void PutReset(const go::Error& err) { Set([&] { if (!reset_) reset_ = err; }); }
  void PutBridge(const go::Error& err) { Set([&] { if (!bridge_) bridge_ = err; }); }
  void PutServed(const go::Error& err) { Set([&] { if (!served_) served_ = err; }); }
  void PutBindings(const go::Error& err) { Set([&] { if (!bindings_) bindings_ = err; }); }

  enum class Event { kReady, kReset, kServed, kBindings, kDone };
  // Waits for the first of the events asked for (ctx's end always counts).
  Event Wait(const go::Context& ctx, bool ready, bool served, go::Error* err) {
    auto stop = ctx.AfterFunc([this] { Notify(); });
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (reset_) {
        *err = *reset_;
        break;
      }
      if (ready && ready_) {
        lock.unlock();
        stop();
        return Event::kReady;
      }
      if (served && served_) {
        *err = *served_;
        lock.unlock();
        stop();
        return Event::kServed;
      }
      if (served && bindings_) {
        *err = *bindings_;
        lock.unlock();
        stop();
        return Event::kBindings;
      }
      if (ctx.IsDone()) {
        lock.unlock();
        stop();
        return Event::kDone;
      }
      cv_.wait(lock);
    }
    reset_.reset();
    lock.unlock();
    stop();
    return Event::kReset;
  }
  // Waits up to `limit` for the bridge's start to finish; false when it still runs.
  bool WaitBridge(go::Duration limit, go::Error* err) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, limit, [this] { return bridge_.has_value(); })) return false;
    *err = *bridge_;
    return true;
  }
  go::Error TakeBridge() {
    std::lock_guard<std::mutex> lock(mu_);
    return bridge_ ? *bridge_ : go::Error();
  }

 private:
  template <typename F>
  void Set(F f) {
    std::lock_guard<std::mutex> lock(mu_);
    f();
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::optional<go::Error> reset_, bridge_, served_, bindings_;
};

// Clean-ups run when Start returns, last registered first.
class Cleanups {
 public:
  ~Cleanups() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }
  void Add(std::function<void()> f) { steps_.push_back(std::move(f)); }

 private:
  std::vector<std::function<void()>> steps_;
};

std::atomic<bool> g_abandoned_work{false};

void GracefulStop(const go::Context& ctx, zrpc::server::Server* server, go::Duration timeout) {
  if (server->GracefulStop(timeout)) {
    log::InfoWithContextf(ctx, "grpc stopped gracefully");
  } else {
    log::InfoWithContextf(ctx, "grpc graceful stop timeout, forcing stop");
  }
  if (server->abandoned()) g_abandoned_work.store(true);
}

}  // namespace

go::Error Start(const go::Context& ctx, const Flags& flags, const StartOptions& start_options) {
  const go::Duration graceful_limit = start_options.graceful_limit;
  Hooks& hooks = GlobalHooks();
  std::shared_ptr<runtimeerror::Simulator> simulator;
  if (go::Error err = runtimeerror::Simulator::New(*flags.simulate_runtime_error, start_options.simulator_delay_seconds,
                                                      &simulator)) return err;

  // Declared before the clean-ups, which stop it before it goes away.
  std::unique_ptr<workerclient::NVKWorkerRuntime> bindings;
  std::thread bindings_watcher;
  Cleanups cleanups;
  const bool cloud = *flags.analysis_mode == "cloud";
  auto events = std::make_shared<Events>();
  zudivi::SetRuntimeResetHandler([events](const go::Error& err) { events->PutReset(err); });
  cleanups.Add([] { zudivi::SetRuntimeResetHandler(nullptr); });

  std::unique_ptr<PprofServer> pprof;
  if (go::Error err = StartPprof(ctx, *flags.pprof, *flags.pprof_block_rate, *flags.pprof_mutex_fraction, &pprof)) {
    log::ErrorWithContextf(ctx, "failed to start pprof: %v", err);
    return err;
  }
  if (pprof) cleanups.Add([p = pprof.get()] { p->Close(); });

  log::InfoWithContextf(ctx, "start %s...", *flags.host);

  zrpc::server::UnaryLink metrics_unary;
  zrpc::server::StreamLink metrics_stream;
  std::function<void()> metrics_close;
  if (*flags.local_metrics) {
    std::string dashboard;
    if (go::Error err = hooks.start_local_metrics(ctx, flags, &dashboard, &metrics_unary, &metrics_stream, &metrics_close)) {
      log::WarnWithContextf(ctx, "failed to start local metrics: %v", err);
      metrics_unary = nullptr;
      metrics_stream = nullptr;
      metrics_close = nullptr;
    }
  }
  if (metrics_close) cleanups.Add(metrics_close);

  auto started = std::chrono::steady_clock::now();
  zrpc::middleware::logging::RouteGrpcLogs();
  zrpc::server::Server::Options options;
  runtimegate::Gate* gate = &runtimegate::Global();
  options.unary_links = {request::UnaryServerLink(), businessgate::UnaryLink(gate)};
  options.stream_links = {request::StreamServerLink(), businessgate::StreamLink(gate)};
  if (metrics_unary) options.unary_links.push_back(metrics_unary);
  if (metrics_stream) options.stream_links.push_back(metrics_stream);
  options.unary_links.push_back(zrpc::middleware::logging::UnaryLink());
  options.stream_links.push_back(zrpc::middleware::logging::StreamLink());
  options.unary_links.push_back(simulator->UnaryLink());
  options.stream_links.push_back(simulator->StreamLink());
  options.unary_links.push_back(recovery::UnaryLink());
  options.stream_links.push_back(recovery::StreamLink());
  auto server = std::make_shared<zrpc::server::Server>(options);

  const std::string& host = *flags.host;
  bool unix_socket = host.size() > 4 && host.compare(host.size() - 5, 5, ".sock") == 0;
  if (go::Error err = server->Listen(unix_socket ? "unix:" + host : host)) {
    log::ErrorWithContextf(ctx, "failed to listen %s, err: %+v", host, err);
    return err;
  }

  // The bridge and the service registration run side by side; serving waits for both.
  auto pending = std::make_shared<std::atomic<int>>(2);
  auto finished_one = [events, pending] {
    if (pending->fetch_sub(1) == 1) events->SetReady();
  };
  // The bridge runs under its own child of ctx, so that a start-up that ends early (a reset
  // reported by a child that was already running) can stop the stages still starting.
  auto [bridge_ctx, stop_bridge] = go::WithCancel(ctx);
  std::thread([bridge_ctx = bridge_ctx, &flags, &hooks, cloud, events, finished_one] {
    go::Error err;
    if (!cloud) err = hooks.start_bridge(bridge_ctx, flags);
    if (!err && *flags.databridge) {
      if (cloud) {
        hooks.initialize_cloud_identity_models(bridge_ctx);
      } else {
        hooks.initialize_sqlite_models(bridge_ctx);
      }
    }
    events->PutBridge(err);
    finished_one();
  }).detach();
  // Registration is quick, but a start-up abandoned early must still wait for it: a thread
  // still registering when the process exits meets the descriptor pool being torn down.
  auto services_done = std::make_shared<std::promise<void>>();
  std::shared_future<void> services_registered = services_done->get_future().share();
  std::thread([ctx, server, finished_one, services_done] {
    StartupServices(ctx, server.get());
    services_done->set_value();
    finished_one();
  }).detach();

  // Leaving before the start-up finished: the bridge may still be starting its children. Its
  // start ends with its context and stops and reaps those it started; wait for that, so none
  // outlives the engine, and shut down a bridge that finished starting. The wait is bounded so a
  // stuck start cannot hold the exit.
  auto abandon_startup = [&] {
    stop_bridge();
    services_registered.wait_for(graceful_limit);
    go::Error bridge;
    if (!events->WaitBridge(graceful_limit, &bridge)) {
      log::WarnWithContextf(ctx, "zudivi startup still running after %s, exiting without it", graceful_limit);
    } else if (!bridge && !cloud) {
      hooks.shutdown_bridge();
    }
  };
  go::Error reset;
  switch (events->Wait(ctx, /*ready=*/true, /*served=*/false, &reset)) {
    case Events::Event::kReset:
      log::ErrorWithContextf(ctx, "BREL/VORN reset requested during startup: %v", reset);
      abandon_startup();
      return reset;
    case Events::Event::kDone:
      log::InfoWithContextf(ctx, "received shutdown signal");
      abandon_startup();
      return go::Error();
    default:
      break;
  }
  if (go::Error err = events->TakeBridge()) {
    log::ErrorWithContextf(ctx, "zudivi startup failed: %v", err);
    return err;
  }
  if (!cloud) cleanups.Add([&hooks] { hooks.shutdown_bridge(); });
  if (*flags.keep_search_alive && !flags.server->empty() && !cloud) hooks.warmup_databases(ctx);

  simulator->Activate(runtimeerror::Simulator::Clock::now());
  std::thread([ctx, server, events, started] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    log::InfoWithContextf(ctx, "it cost %dms to start grpc server", ms);
    events->PutServed(server->Serve());
  }).detach();

  workerclient::WorkerSettings worker;
  worker.manager = *flags.nvk_workermgr;
  worker.worker_endpoint = *flags.nvk_worker_endpoint;
  worker.worker_config = *flags.nvk_worker_config;
  worker.cluster_name = *flags.worker_cluster_name;
  worker.concurrency = static_cast<int>(*flags.nvk_concurrency);
  worker.max_wait = *flags.nvk_max_wait;
  if (go::Error err = workerclient::StartNVKWorker(ctx, worker, &bindings)) {
    GracefulStop(ctx, server.get(), graceful_limit);
    return err;
  }
  if (bindings) {
    cleanups.Add([ctx, &bindings] { workerclient::StopNVKWorker(ctx, bindings.get()); });
    auto [watch_ctx, stop_watch] = go::WithCancel(ctx);
    bindings_watcher = std::thread([runtime = bindings.get(), watch_ctx = watch_ctx, events] {
      if (go::Error err = runtime->WaitError(watch_ctx)) events->PutBindings(err);
    });
    cleanups.Add([stop_watch = stop_watch, &bindings_watcher] {
      stop_watch();
      bindings_watcher.join();
    });
  }

  go::Error err;
  switch (events->Wait(ctx, /*ready=*/false, /*served=*/true, &err)) {
    case Events::Event::kServed:
      if (err) {
        log::ErrorWithContextf(ctx, "grpc server error: %+v", err);
      } else {
        log::InfoWithContextf(ctx, "grpc server stopped");
      }
      return err;
    case Events::Event::kReset:
      log::ErrorWithContextf(ctx, "BREL/VORN reset requested: %v", err);
      GracefulStop(ctx, server.get(), graceful_limit);
      return err;
    case Events::Event::kBindings:
      GracefulStop(ctx, server.get(), graceful_limit);
      return err;
    default:
      log::InfoWithContextf(ctx, "received shutdown signal");
      GracefulStop(ctx, server.get(), graceful_limit);
      log::InfoWithContextf(ctx, "server exiting");
      return go::Error();
  }
}

namespace {

// SIGINT and SIGTERM are blocked in every thread and taken by one waiting thread: the first ends
// the run context, later ones are absorbed until the process exits.
class SignalWatcher {
 public:
  explicit SignalWatcher(go::CancelFunc cancel) {
    thread_ = std::thread([this, cancel] {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGINT);
      sigaddset(&set, SIGTERM);
      timespec tick{0, 100 * 1000 * 1000};
      while (!stop_.load()) {
        if (::sigtimedwait(&set, nullptr, &tick) > 0) cancel();
      }
    });
  }
  ~SignalWatcher() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

int Main(int argc, char** argv) {
  // Before any thread exists, so every thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  Flags flags;
  flags.ParseOrExit(std::vector<std::string>(argv + 1, argv + argc));
  if (*flags.hybrid && *flags.analysis_mode == "local") *flags.analysis_mode = "hybrid";
  const std::string& mode = *flags.analysis_mode;
  if (mode != "local" && mode != "hybrid" && mode != "cloud") {
    std::fputs("invalid --analysis-mode: expected local, hybrid or cloud\n", stderr);
    return 1;
  }
  platform::SetTitle(*flags.displayname);
  go::Context background;
  SetupLogger(background, &flags);
  if (*flags.version) {
    std::string commit = ZELKOR_BUILD_COMMIT;
    std::string line = commit + "-" + ZELKOR_BUILD_VERSION + "-src-" + commit.substr(0, 12);
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    return 0;
  }
  log::InfoWithContextf(background, "appTools: '%s' appdata: '%s' appConfig:'%s'", *flags.apptools, *flags.appdata,
                        *flags.appconfig);
  if (*flags.debug) config::GlobalConf().generic.Debug = true;
  log::DebugWithContextf(background, "upgrade appConfig: %s", *flags.appconfig);
  if (mode != "cloud" && (*flags.precompile_rerank || *flags.precompile_video || *flags.precompile_audio)) {
    return RunPrecompile(background, flags);
  }
  if (SetupConfig(background, flags)) {
    config::Uninit();
    return 1;
  }
  // Before any SQLite connection: every connection of the process gets vss0 and the native
  // vector search functions.
  if (go::Error vss = functions::vss::RegisterVectorExtensions()) {
    log::ErrorWithContextf(background, "failed to register the vector extensions: %+v", vss);
  }
  go::Error err;
  {
    auto [run, cancel] = go::WithCancel(background);
    SignalWatcher watcher(cancel);
    err = Start(run, flags);
  }
  config::Uninit();
  int status = 0;
  if (err) {
    log::ErrorWithContextf(background, "server stopped for recovery: %v", err);
    status = 1;
  }
  if (g_abandoned_work.load()) {
    // A handler still runs inside the abandoned server: end the process without running
    // destructors under its feet. Every log line has been written already.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace engine::brel
