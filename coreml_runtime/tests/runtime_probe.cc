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
  std::fprintf(stderr, "usage: runtime_probe lease|lease-load|prepare ...\n");
  return 2;
}
