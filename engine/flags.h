// The engine's command line: every flag with its default, help text and environment twin. The
// twins are read once, before parsing, so a flag given on the command line always wins.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "go/duration.h"
#include "go/flag.h"

namespace engine {

struct Flags {
  // Computed before parsing: the program name, the home folder and the defaults built on them.
  // A home folder that cannot be found is logged and "~" used.
  Flags();

  go::FlagSet set;
  std::string* host;
  std::string* apptools;
  std::string* appdata;
  std::string* clientdata;
  std::string* server;
  std::string* appconfig;
  bool* debug;
  std::string* pprof;
  int64_t* pprof_block_rate;
  int64_t* pprof_mutex_fraction;
  std::string* simulate_runtime_error;
  bool* local_metrics;
  std::string* local_metrics_db;
  std::string* loglevel;
  bool* version;
  bool* disqbase;
  bool* databridge;
  bool* keep_search_alive;
  std::string* analysis_mode;
  bool* hybrid;
  std::string* performancetier;
  bool* precompile_rerank;
  bool* precompile_video;
  bool* precompile_audio;
  std::string* displayname;
  std::string* router_endpoint;
  std::string* nvk_workermgr;
  std::string* nvk_worker_endpoint;
  std::string* nvk_worker_config;
  std::string* worker_cluster_name;
  int64_t* nvk_concurrency;
  go::Duration* nvk_max_wait;
  std::string* dir;

  // Parses the arguments after the program name; exits 0 for -h/-help and 2 for a malformed line.
  void ParseOrExit(const std::vector<std::string>& args) { set.ParseOrExit(args); }
};

// The environment variable `name`, trimmed, as a whole decimal number; `fallback` when unset,
// empty or malformed.
int64_t EnvIntDefault(const char* name, int64_t fallback);
// The same for a duration ("45s").
go::Duration EnvDurationDefault(const char* name, go::Duration fallback);

}  // namespace engine
