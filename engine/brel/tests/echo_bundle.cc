#include "engine/brel/tests/echo_bundle.h"

#include <unistd.h>

#include <filesystem>

namespace zt = zelkor::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace engine::testing {

namespace {

void LinkOrCopy(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

}  // namespace

const std::vector<std::string>& EchoPrograms() {
  static const std::vector<std::string> programs = {"vorn_l2",  "vorn_b4",  "vorn_r5",   "vorn_c8",
                                                    "vorn_a10", "vorn_s14", "vorn_zi11", "vorn_di12"};
  return programs;
}

EchoBundle::EchoBundle(std::string root, bool real_b4) : root_(std::move(root)) {
  fs::create_directories(root_ + "/b");
  fs::create_directories(root_ + "/t");
  LinkOrCopy(zt::BinaryPath("brel"), root_ + "/b/brel");
  LinkOrCopy(zt::BinaryPath("vorn_r0"), root_ + "/b/vorn_r0");
  const std::string macos = root_ + "/pkg/zudivi_1/macos";
  for (const std::string& program : EchoPrograms()) {
    const bool real = real_b4 && program == "vorn_b4";
    LinkOrCopy(zt::BinaryPath(real ? "vorn_b4" : "vorn_echo"), root_ + "/b/" + program);
    fs::create_directories(macos + "/" + program);
    zt::WriteFile(macos + "/" + program + "/config_service.yaml",
                  "zmq_endpoint: ipc://" + root_ + "/unused.sock\ndata_dir: " + program + "\nthread_pool: 1\n");
  }
  // The router's own configuration; the engine's plan overrides every endpoint in it.
  std::string yaml = "frontend: ipc://" + root_ + "/unused-router.sock\nservices:\n";
  for (int id : {2, 4, 99, 5, 8, 10, 14, 11, 12}) {
    yaml += "  - {serviceID: " + std::to_string(id) + ", backend: \"ipc://" + root_ + "/unused.sock\"}\n";
  }
  zt::WriteFile(macos + "/config_router.yaml", yaml);
  zt::WriteFile(PackageList(), R"([{"module":"zudivi","package":"zudivi","version":"1"}])");
  // The system's ffmpeg and ffprobe stand in for the media tools.
  fs::create_directories(root_ + "/tools");
  fs::create_symlink("/usr/bin/ffmpeg", root_ + "/tools/zelkor_ffmpeg");
  fs::create_symlink("/usr/bin/ffprobe", root_ + "/tools/zelkor_ffprobe");
}

std::unique_ptr<zt::Process> EchoBundle::Launch(const std::vector<std::string>& args,
                                                const std::vector<std::string>& env) const {
  zt::Process::Options options;
  options.env = {"TMPDIR=" + root_ + "/t", "ZELKOR_VSS_DIR=" + std::string(ZELKOR_LIB_DIR)};
  options.env.insert(options.env.end(), env.begin(), env.end());
  std::vector<std::string> all = {"--appconfig", PackageList(), "--apptools", root_ + "/tools"};
  all.insert(all.end(), args.begin(), args.end());
  return zt::Process::Start(Brel(), all, options);
}

std::unique_ptr<zt::Process> EchoBundle::StartDataBridge(const std::string& socket, const std::string& appdata,
                                                         const std::vector<std::string>& env) const {
  auto engine = Launch({"--host", socket, "--appdata", appdata, "--analysis-mode", "local", "--databridge"}, env);
  engine->WaitForStdout("to start grpc server", 60s);
  return engine;
}

}  // namespace engine::testing
