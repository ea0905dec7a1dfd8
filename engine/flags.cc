#include "engine/flags.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "engine/tools/log/log.h"
#include "engine/utils/paths.h"
#include "engine/utils/text.h"

namespace engine {

namespace {

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  log::ErrorWithContextf(go::Context(), "failed to get current user path, we will use default value:'~'");
  return "~";
}

std::string EnvText(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

int64_t EnvIntDefault(const char* name, int64_t fallback) {
  std::string text = utils::TrimSpace(EnvText(name));
  if (text.empty()) return fallback;
  size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (text.size() == i) return fallback;
  for (size_t k = i; k < text.size(); ++k) {
    if (text[k] < '0' || text[k] > '9') return fallback;
  }
  int64_t value;
  if (go::ParseInt(text, &value)) return fallback;
  return value;
}

go::Duration EnvDurationDefault(const char* name, go::Duration fallback) {
  std::string text = utils::TrimSpace(EnvText(name));
  if (text.empty()) return fallback;
  go::Duration d;
  if (go::ParseDuration(text, &d)) return fallback;
  return d;
}

Flags::Flags() : set(utils::GetExecName()) {
  const std::string program = utils::GetExecName();
  const std::string data_dir = HomeFolder() + "/" + program;
  const std::string package_list = data_dir + "/package.json";
  host = set.String("host", "localhost:20007", "host address, default localhost:20007");
  apptools = set.String("apptools", "", "application tools path, e.g. ffmpeg binary files");
  appdata = set.String("appdata", data_dir, "application data path, default: " + data_dir);
  clientdata = set.String("clientdata", "", "client database path for frontend");
  server = set.String("server", "", "server address");
  appconfig = set.String("appconfig", package_list, "application config path, default: " + package_list);
  debug = set.Bool("debug", false, "debug mode, default false");
  pprof = set.String("pprof", "", "pprof HTTP address, e.g. 127.0.0.1:6060; empty disables profiling");
  pprof_block_rate = set.Int64("pprof-block-rate", 0,
                               "block profile sampling interval in nanoseconds; 0 disables, 1 records every blocking event");
  pprof_mutex_fraction =
      set.Int64("pprof-mutex-fraction", 0, "record approximately 1/n mutex contention events; 0 disables");
  simulate_runtime_error = set.String("simulate-runtime-error", "",
                                      "simulate fatal/12001 or restart-required/12002 for every RPC after 30s from startup");
  local_metrics = set.Bool("local-metrics", false, "enable the local API metrics dashboard");
  local_metrics_db =
      set.String("local-metrics-db", "", "local metrics SQLite path; default: <appdata>/metrics/api_metrics.sqlite");
  loglevel = set.String("loglevel", "info", "log level e.g. info");
  version = set.Bool("version", false, "print version");
  disqbase = set.Bool("disqbase", false, "not start up zododerar except router and video cls, default false");
  databridge = set.Bool("databridge", false, "enable data bridge mode, default false");
  keep_search_alive = set.Bool("keep-search-alive", false, "keep search service alive, default false");
  analysis_mode = set.String("analysis-mode", "local", "analysis mode: local, hybrid, cloud");
  hybrid = set.Bool("hybrid", false, "enable hybrid intent mode, default false");
  performancetier = set.String("performancetier", "",
                               "VORN performance tier: lowest, low, medium, or high; empty uses platform defaults");
  precompile_rerank = set.Bool("precompile-rerank", false, "precompile vorn_r5 and exit");
  precompile_video = set.Bool("precompile-video", false, "precompile vorn_di12 and exit");
  precompile_audio = set.Bool("precompile-audio", false, "precompile vorn_a10 and vorn_s14 and exit");
  displayname = set.String("displayname", program, "display process name");
  router_endpoint = set.String("router-endpoint", "", "existing vorn_r0 frontend; skips local VORN startup");
  nvk_workermgr = set.String("nvk-workermgr", EnvText("NVK_WORKERMGR_ENDPOINT"),
                             "NVK Workermanager endpoint; empty disables task consumption");
  nvk_worker_endpoint = set.String("nvk-worker-endpoint", EnvText("NVK_WORKER_ENDPOINT"),
                                   "reachable BREL endpoint registered with Workermanager");
  nvk_worker_config = set.String("nvk-worker-config", EnvText("NVK_WORKER_CONFIG"), "worker cluster YAML");
  worker_cluster_name = set.String("worker-cluster-name", EnvText("WORKER_CLUSTER_NAME"),
                                   "worker cluster name; defaults to default");
  nvk_concurrency = set.Int64("nvk-concurrency", EnvIntDefault("NVK_CONCURRENCY", 1), "concurrent task slots per binding");
  nvk_max_wait = set.DurationVar("nvk-max-wait", EnvDurationDefault("NVK_MAX_WAIT", std::chrono::seconds(30)),
                                 "GetTask long-poll duration");
  dir = set.String("dir", "", "dict dir");
}

}  // namespace engine
