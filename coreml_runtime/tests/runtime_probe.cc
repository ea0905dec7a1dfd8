// Drives Core ML runtime support in a process of its own, for tests that need several real
// processes: holders and waiters of the initialization lock, and racing or killed users of the
// compiled-model cache. Every log line goes to standard output as it is made.
//
//   runtime_probe lease OWNER RELEASE_FILE
//       acquire the initialization lock, print "held", and release it once RELEASE_FILE exists.
//   runtime_probe lease-load OWNER COMPILED_MODEL
//       acquire the lock, start an asynchronous Core ML load whose completion handler keeps the
//       lease, give up waiting after 200 ms ("gave-up"), drop the caller's reference
//       ("dropped") and wait to be killed.
//   runtime_probe session PLAN_JSON [RELEASE_FILE]
//       open the cache session of the plan in PLAN_JSON (the Plan's members by name; roots as
//       [path, kind], models as [role, path, configuration]), print "opened", mark the names of
//       its "mark" list initialized, and keep the session until RELEASE_FILE exists.
//   runtime_probe prepare SOURCE CACHE [stall]
//       prepare SOURCE through the compiled-model cache; with "stall" the compile leaves a
//       partial folder and waits to be killed. Prints "result hit=H direct=D compiled=PATH".
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <fstream>

#include <nlohmann/json.hpp>

#include "coreml_runtime/cache_session.h"
#include "coreml_runtime/compiled_cache.h"
#include "coreml_runtime/error_description.h"
#include "coreml_runtime/initialization_lock.h"
#include "platform/coreml/model.h"

namespace fs = std::filesystem;
using namespace zelkor::coreml;

namespace {

void print(const std::string& line) { std::printf("%s\n", line.c_str()); }

[[noreturn]] void wait_for_kill() {
  for (;;) ::pause();
}

coreml_compiled_cache::Callbacks core_ml_callbacks(bool stall) {
  coreml_compiled_cache::Callbacks callbacks;
  callbacks.compile = [stall](const fs::path& source, const fs::path& destination) {
    if (stall) {
      fs::create_directories(destination);
      print("compiling");
      wait_for_kill();
    }
    ErrorRef error;
    const std::string compiled = Model::CompileModel(source, &error);
    if (compiled.empty()) throw std::runtime_error("Core ML compile failed: " + coreml_runtime::describe_error(error));
    fs::rename(compiled, destination);
    fs::remove(fs::path(compiled).parent_path());
  };
  callbacks.verify = [](const fs::path& compiled) {
    ErrorRef error;
    if (!ModelAsset::FromPath(compiled, &error)) {
      throw std::runtime_error("Core ML model asset failed: " + coreml_runtime::describe_error(error));
    }
  };
  callbacks.log = [](bool warning, const std::string& line) { print((warning ? "W " : "I ") + line); };
  return callbacks;
}

std::vector<coreml_runtime::cache::ManagedRoot> roots(const nlohmann::json& j) {
  std::vector<coreml_runtime::cache::ManagedRoot> out;
  for (const auto& r : j) out.push_back({r[0].get<std::string>(), r[1].get<int32_t>()});
  return out;
}

std::vector<coreml_runtime::cache::ModelSource> models(const nlohmann::json& j) {
  std::vector<coreml_runtime::cache::ModelSource> out;
  for (const auto& m : j) out.push_back({m[0].get<std::string>(), m[1].get<std::string>(), m[2].get<std::string>()});
  return out;
}

coreml_runtime::cache::Plan read_plan(const nlohmann::json& j) {
  coreml_runtime::cache::Plan plan;
  plan.service = j.value("service", "");
  plan.revision = j.value("revision", "1");
  plan.state_root = j.value("state_root", "");
  plan.device_cache_directory = j.value("device_cache_directory", "");
  plan.managed_roots = roots(j.value("managed_roots", nlohmann::json::array()));
  plan.models = models(j.value("models", nlohmann::json::array()));
  for (const auto& c : j.value("components", nlohmann::json::array())) {
    plan.components.push_back({c["name"].get<std::string>(), roots(c["managed_roots"]), models(c["models"]),
                               c.value("preserve_model_variants", false),
                               roots(c.value("recovery_roots", nlohmann::json::array()))});
  }
  plan.minimum_free_bytes = j.value("minimum_free_bytes", uint64_t{0});
  plan.old_process_check = j.value("old_process_check", false);
  plan.non_destructive = j.value("non_destructive", false);
  plan.recovery_mode = j.value("recovery_mode", 0);
  for (const auto& name : j.value("recovery_components", nlohmann::json::array())) plan.recovery_components.insert(name);
  for (const auto& m : j.value("legacy_adoptions", nlohmann::json::array())) {
    plan.legacy_adoptions.push_back(m.get<std::map<std::string, std::string>>());
  }
  return plan;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "lease" && argc == 4) {
      auto lease = std::make_shared<coreml_runtime::InitializationLockLease>(argv[2], print);
      lease->acquire();
      print("held");
      while (!fs::exists(argv[3])) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      lease.reset();
      return 0;
    }
    if (mode == "lease-load" && argc == 4) {
      auto lease = std::make_shared<coreml_runtime::InitializationLockLease>(argv[2], print);
      lease->acquire();
      auto finished = std::make_shared<std::atomic<bool>>(false);
      Model::LoadContents(argv[3], ModelConfiguration{ComputeUnits::kCPUAndNeuralEngine},
                          [lease, finished](ModelRef, ErrorRef) { finished->store(true); });
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (!finished->load()) print("gave-up");
      lease.reset();
      print("dropped");
      wait_for_kill();
    }
    if (mode == "session" && (argc == 3 || argc == 4)) {
      std::ifstream in(argv[2]);
      const nlohmann::json j = nlohmann::json::parse(in);
      auto session = coreml_runtime::cache::process_session(read_plan(j), print);
      print("opened");
      for (const auto& name : j.value("mark", nlohmann::json::array())) {
        coreml_runtime::cache::mark_process_initialized(j["service"], name);
      }
      if (argc == 4) {
        while (!fs::exists(argv[3])) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return 0;
    }
    if (mode == "prepare" && (argc == 4 || argc == 5)) {
      const bool stall = argc == 5 && std::string(argv[4]) == "stall";
      const auto model = coreml_compiled_cache::prepare(argv[2], argv[3], core_ml_callbacks(stall));
      print("result hit=" + std::to_string(model.cache_hit) + " direct=" + std::to_string(model.direct) +
            " compiled=" + model.compiled_model.string());
      return 0;
    }
  } catch (const std::exception& e) {
    print(std::string("error ") + e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: runtime_probe lease|lease-load|session|prepare ...\n");
  return 2;
}
