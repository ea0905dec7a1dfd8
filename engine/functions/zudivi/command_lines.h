// The argument vectors of the engine's children: the message router vorn_r0 and the eight
// model services. Everything the engine tells a child is in its vector (no environment is
// set): its configuration file, its endpoints and the model files it serves. The inputs are
// those of the engine's record of the model services, passed as a plain plan so the vectors can
// be built under the record's endpoint lock.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "engine/functions/zudivi/router.h"
#include "go/context.h"
#include "go/error.h"

namespace engine::zudivi {

struct CommandLinePlan {
  std::string zudivi_dir;       // the bundle's root; configurations below <zudivi_dir>/macos
  std::string appdata;          // the services' data folder and the router's log folder
  std::string frontend;         // the router's frontend endpoint
  std::string router_config;    // the bundle's config_router.yaml
  std::string tools;            // folder of zelkor_ffmpeg and zelkor_ffprobe
  std::string tier;             // performance tier, or empty
  bool hybrid = false;
  std::map<int, std::string> services;          // data endpoint by service id
  std::map<int, std::string> control_services;  // control endpoint by service id
  std::map<std::string, PackageEntry> packages;  // by module name (the record's package list)
};

inline constexpr const char* kComputeUnits = "CPU_NPU";

// The vector of `program` (without the program path) and the readiness line to wait for.
go::Error MakeServiceArgs(const go::Context& ctx, const CommandLinePlan& plan, const std::string& program,
                          std::vector<std::string>* args, std::string* readiness);

// A service's configuration file: the tier's copy when the plan has a tier and that file
// exists, else the untiered one.
std::string VornConfigPath(const CommandLinePlan& plan, const std::string& program, const std::string& file);

// The model folder of `module` (<parent of zudivi_dir>/<model>_<version>); empty, with a
// warning naming `program`, when the package list has no entry for it.
go::Error ModelDir(const go::Context& ctx, const CommandLinePlan& plan, const std::string& program,
                   const std::string& module, std::string* dir);

// The model name of an entry: its alias when not blank, else its trimmed package name.
std::string GetModel(const PackageEntry& entry);

// The folder holding the programs: the folder of the engine's executable (made absolute
// against `cwd`), or, for an executable path containing "debug", that folder joined with
// build/dist/darwin/assetvault_server.bundle.
std::string VornBundlePath(const std::string& executable, const std::string& cwd);

// Program name to service id; 0 for any other name (the router's vector).
int ServiceIDOf(const std::string& program);

}  // namespace engine::zudivi
