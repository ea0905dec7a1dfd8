// The engine starting the router and the model services itself (--databridge): every stage
// becomes ready, a task sent through the router reaches a service, SIGTERM ends the engine and
// every child it started (also while a stage is still starting), and a service lost after
// readiness ends the engine for recovery.
// The programs folder (echo_bundle.h) holds a link of brel itself beside vorn_r0 and vorn_echo
// copies named after the services, since the engine runs the programs found beside its executable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "engine/brel/tests/echo_bundle.h"
#include "engine/functions/zudivi/tests/test_bundle.h"
#include "support/test_support.h"

namespace zt = zelkor::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The text of a file under /proc, empty when its process is gone. A process may end between
// the listing and the read, which then fails with ESRCH; a stream would throw on that.
std::string ReadProcFile(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return n < 0 ? std::string() : text;
}

// The argument vector of a live process, empty when it is gone.
std::vector<std::string> CommandLine(pid_t pid) {
  std::istringstream in(ReadProcFile("/proc/" + std::to_string(pid) + "/cmdline"));
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

// The live children of `parent`, by pid.
std::vector<pid_t> Children(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const std::string stat = ReadProcFile(entry.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) {
      out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return out;
}

// True once none of `pids` exists any more (a reaped child has no /proc entry).
bool AllGone(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    bool any = false;
    for (pid_t pid : pids) any = any || fs::exists("/proc/" + std::to_string(pid));
    if (!any) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
}

class BrelServices : public ::testing::Test {
 protected:
  explicit BrelServices(bool real_b4 = false) : bundle{dir.path(), real_b4} {}

  // Starts the engine with `env` added to its environment (its children inherit it).
  std::unique_ptr<zt::Process> LaunchEngine(const std::vector<std::string>& env = {}) {
    return bundle.Launch({"--host", dir.file("e.sock"), "--appdata", dir.file("data"), "--analysis-mode", "local",
                          "--databridge"},
                         env);
  }

  // Starts the engine and waits until it serves with every stage ready.
  std::unique_ptr<zt::Process> StartEngine() {
    auto engine = LaunchEngine();
    EXPECT_TRUE(engine->WaitForStdout("to start grpc server", 60s)) << engine->AllOutput();
    int stages = 0;
    for (const std::string& line : engine->StdoutLines()) {
      if (line.find("vorn services finished at") != std::string::npos) ++stages;
    }
    EXPECT_EQ(stages, 4) << engine->AllOutput();
    return engine;
  }

  // The engine's children by program name.
  // Waits until every service up to the held-back third stage (vorn_c8) has been started: the
  // router, six second-stage services and vorn_c8 itself.
  std::map<std::string, pid_t> WaitForEightChildren(zt::Process& engine) {
    std::map<std::string, pid_t> children;
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < limit) {
      children = ChildrenByProgram(engine.pid());
      if (children.size() == 8u && children.count("vorn_c8")) break;
      std::this_thread::sleep_for(50ms);
    }
    return children;
  }
  std::map<std::string, pid_t> ChildrenByProgram(pid_t engine) {
    std::map<std::string, pid_t> out;
    for (pid_t pid : Children(engine)) {
      std::vector<std::string> args = CommandLine(pid);
      if (!args.empty()) out[fs::path(args[0]).filename().string()] = pid;
    }
    return out;
  }

  zt::TempDir dir;
  engine::testing::EchoBundle bundle;
};

// The same bundle with the real control plane in place of its echo copy.
class BrelServicesRealB4 : public BrelServices {
 protected:
  BrelServicesRealB4() : BrelServices(true) {}
};

// The value following `option` in a command line, empty when absent.
std::string OptionValue(const std::vector<std::string>& args, const std::string& option) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == option) return args[i + 1];
  }
  return "";
}

TEST_F(BrelServices, StagesStartACallReachesAServiceAndSigtermEndsEveryChild) {
  auto engine = StartEngine();
  std::map<std::string, pid_t> children = ChildrenByProgram(engine->pid());
  ASSERT_EQ(children.size(), 9u) << engine->AllOutput();
  ASSERT_TRUE(children.count("vorn_r0"));

  // The router's frontend as the engine planned it: inside a private folder under TMPDIR.
  std::vector<std::string> router_args = CommandLine(children["vorn_r0"]);
  std::string frontend;
  for (size_t i = 0; i + 1 < router_args.size(); ++i) {
    if (router_args[i] == "--router-frontend") frontend = router_args[i + 1];
  }
  ASSERT_EQ(frontend.rfind("ipc://" + dir.file("t/zelkor-vorn-"), 0), 0u) << frontend;
  const std::string socket_dir = fs::path(frontend.substr(6)).parent_path().string();
  EXPECT_EQ(fs::status(socket_dir).permissions() & fs::perms::all, fs::perms::owner_all);

  nlohmann::json reply = engine::zudivi::testing::Call(frontend, 2, {{"text", "hello"}}, 15000);
  ASSERT_TRUE(reply.is_object()) << engine->AllOutput();
  EXPECT_EQ(reply.value("status", 0), 2) << reply.dump();

  std::vector<pid_t> pids;
  for (const auto& [program, pid] : children) pids.push_back(pid);
  engine->Signal(SIGTERM);
  EXPECT_EQ(engine->Wait(30s), 0) << engine->AllOutput();
  EXPECT_TRUE(AllGone(pids, 10s));
  EXPECT_FALSE(fs::exists(socket_dir));
}

TEST_F(BrelServices, TheDataBridgeEngineCreatesBothStores) {
  auto engine = LaunchEngine();
  ASSERT_TRUE(engine->WaitForStdout("to start grpc server", 60s)) << engine->AllOutput();
  // The package list names no image model, so the image store has an empty prefix.
  for (const auto& [file, table] : std::vector<std::pair<std::string, std::string>>{
           {"data/sqlite/text.db", "vlm_vss_video_vectors"}, {"data/sqlite/_cross.db", "vss_video_vectors"}}) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(dir.file(file).c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << file;
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master WHERE name = ?", -1, &stmt, nullptr), SQLITE_OK);
    sqlite3_bind_text(stmt, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 1) << file << " " << engine->AllOutput();
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }
  engine->Signal(SIGTERM);
  EXPECT_EQ(engine->Wait(30s), 0) << engine->AllOutput();
}

TEST_F(BrelServices, SigtermWhileAStageStartsEndsEveryChildBeforeTheEngineExits) {
  // vorn_c8 alone makes up the third stage; held back, it keeps the start-up waiting on it. Its
  // helper keeps its output open a while after it is killed, so stopping the start-up takes
  // that long: the engine must wait for it rather than exit first.
  auto engine = LaunchEngine({"VORN_ECHO_SLOW_READY=vorn_c8=60000", "VORN_ECHO_HELPER_MS=1500"});
  std::map<std::string, pid_t> children = WaitForEightChildren(*engine);
  ASSERT_EQ(children.size(), 8u) << engine->AllOutput();
  ASSERT_TRUE(children.count("vorn_c8")) << engine->AllOutput();
  std::vector<pid_t> pids;
  for (const auto& [program, pid] : children) pids.push_back(pid);

  engine->Signal(SIGTERM);
  EXPECT_EQ(engine->Wait(30s), 0) << engine->AllOutput();
  // Checked at once: the engine reaps its children before it exits, so none may outlive it.
  for (pid_t pid : pids) EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << pid;
  EXPECT_TRUE(AllGone(pids, 10s));
  // The private socket folder goes with them.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.file("t"))) left.push_back(entry.path().string());
  EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(BrelServices, ServiceLostWhileLaterStagesStartEndsEveryChildBeforeTheEngineExits) {
  // vorn_c8 (the third stage) is held back; losing a second-stage service meanwhile is a reset
  // reported before the engine is ready. The stages still starting must be stopped and reaped
  // before the engine exits for recovery.
  auto engine = LaunchEngine({"VORN_ECHO_SLOW_READY=vorn_c8=60000", "VORN_ECHO_HELPER_MS=1500"});
  std::map<std::string, pid_t> children = WaitForEightChildren(*engine);
  ASSERT_EQ(children.size(), 8u) << engine->AllOutput();
  ASSERT_TRUE(children.count("vorn_s14")) << engine->AllOutput();
  std::vector<pid_t> pids;
  for (const auto& [program, pid] : children) pids.push_back(pid);

  ASSERT_EQ(::kill(children["vorn_s14"], SIGKILL), 0);
  EXPECT_EQ(engine->Wait(30s), 1) << engine->AllOutput();
  for (pid_t pid : pids) EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << pid;
  EXPECT_TRUE(AllGone(pids, 10s));
  engine->JoinReaders();
  EXPECT_NE(engine->AllOutput().find("server stopped for recovery: "), std::string::npos) << engine->AllOutput();
}

TEST_F(BrelServices, ServiceLostAfterReadinessEndsTheEngineForRecovery) {
  auto engine = StartEngine();
  std::map<std::string, pid_t> children = ChildrenByProgram(engine->pid());
  ASSERT_EQ(children.size(), 9u) << engine->AllOutput();
  std::vector<pid_t> pids;
  for (const auto& [program, pid] : children) pids.push_back(pid);

  ASSERT_EQ(::kill(children["vorn_c8"], SIGKILL), 0);
  EXPECT_EQ(engine->Wait(30s), 1) << engine->AllOutput();
  engine->JoinReaders();
  const std::string output = engine->AllOutput();
  EXPECT_NE(output.find("server stopped for recovery: "), std::string::npos) << output;
  EXPECT_NE(output.find("VORN process lost"), std::string::npos) << output;
  EXPECT_TRUE(AllGone(pids, 10s));
}

TEST_F(BrelServicesRealB4, TheControlPlaneConnectsToItsOwnBackendAndFansStatusOut) {
  auto engine = StartEngine();
  std::map<std::string, pid_t> children = ChildrenByProgram(engine->pid());
  ASSERT_EQ(children.size(), 9u) << engine->AllOutput();
  const std::string frontend = OptionValue(CommandLine(children["vorn_r0"]), "--router-frontend");
  const std::vector<std::string> b4_args = CommandLine(children["vorn_b4"]);
  const std::string control = OptionValue(b4_args, "--router-control-endpoint");
  EXPECT_FALSE(control.empty());
  EXPECT_NE(control, OptionValue(b4_args, "--zmq-endpoint"));

  nlohmann::json reply = engine::zudivi::testing::Call(
      frontend, 99, {{"action", "status"}, {"includeTargetResults", true}, {"timeoutMs", 3000}}, 15000);
  ASSERT_TRUE(reply.is_object()) << engine->AllOutput();
  ASSERT_EQ(reply.value("status", 0), 2) << reply.dump();
  const nlohmann::json p = nlohmann::json::parse(reply["payload"].get<std::string>());
  EXPECT_EQ(p["unavailableTargets"], nlohmann::json({"vorn_mc1", "vorn_vc13"})) << p.dump();
  EXPECT_EQ(p["targetResults"]["vorn_vc13"]["error"], "missing control endpoint");
  for (const char* live : {"vorn_l2", "vorn_r5", "vorn_a10", "vorn_s14", "vorn_zi11", "vorn_di12"}) {
    EXPECT_EQ(p["targetResults"][live]["status"], 2) << live << " " << p.dump();
  }
  EXPECT_EQ(p["result"]["taskResources"].size(), 45u);

  engine->Signal(SIGTERM);
  EXPECT_EQ(engine->Wait(30s), 0) << engine->AllOutput();
}

}  // namespace
