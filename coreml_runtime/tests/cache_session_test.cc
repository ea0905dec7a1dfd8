// The cache session between real processes: first and second starts, lock conflicts, runtime and
// model changes, legacy adoption, the non-destructive mode and the clean-up's refusals; and in
// one process the plan checks, the state-file format, the process inventory over /proc, the
// space checks and the per-process session map.
#include "coreml_runtime/cache_session.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "runtime_test_support.h"

extern char** environ;

namespace coreml_runtime::cache {
namespace {

namespace fs = std::filesystem;
using testing::RuntimeTest;
using zelkor::testing::ReadFile;
using zelkor::testing::WriteFile;

std::string Hex(char c, size_t n = 64) { return std::string(n, c); }

class CacheSessionTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    service_ = "vorn_t" + std::to_string(getpid());
    device_ = dir_.file("caches/" + service_);
    state_ = dir_.file("state");
    root_ = dir_.file("compiled");
    fs::create_directories(dir_.file("models/enc.mlpackage"));
    WriteFile(dir_.file("models/enc.mlpackage/model.onnx"), "encoder weights");
  }

  // A componentized plan: component "asr" with one content-addressed root and one model.
  nlohmann::json Componentized(bool preserve = false) const {
    return {{"service", service_},
            {"state_root", state_},
            {"device_cache_directory", device_},
            {"components",
             {{{"name", "asr"},
               {"managed_roots", nlohmann::json::array({nlohmann::json::array({root_, 0})})},
               {"models", {{"encoder", dir_.file("models/enc.mlpackage"), "CPU_NPU"}}},
               {"preserve_model_variants", preserve}}}}};
  }

  std::unique_ptr<zelkor::testing::Process> Start(const nlohmann::json& plan, const std::string& release = "") {
    const std::string path = dir_.file("plan-" + std::to_string(plans_++) + ".json");
    WriteFile(path, plan.dump());
    std::vector<std::string> args = {"session", path};
    if (!release.empty()) args.push_back(release);
    return Probe(args);
  }

  // Runs a session to its end; the lines it logged (space lines left out) and its status.
  std::vector<std::string> Open(const nlohmann::json& plan, int* status = nullptr) {
    auto p = Start(plan);
    auto code = p->Wait(std::chrono::seconds(60));
    p->JoinReaders();
    if (status) *status = code.value_or(-1);
    else EXPECT_EQ(code, 0) << p->AllOutput();
    std::vector<std::string> lines;
    const std::string prefix = "[CoreMLCacheLifecycle] service=" + service_ + " ";
    for (const std::string& line : p->StdoutLines()) {
      if (line.find(" space stage=") != std::string::npos) continue;
      lines.push_back(line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : line);
    }
    return lines;
  }

  static bool Has(const std::vector<std::string>& lines, const std::string& needle) {
    for (const auto& l : lines) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  std::string service_, device_, state_, root_;
  int plans_ = 0;
};

TEST_F(CacheSessionTest, FirstStartWritesStatesAndLaterStartsReuseUnderSharedLocks) {
  const auto first = Open(Componentized());
  ASSERT_GE(first.size(), 5u);
  EXPECT_EQ(first[0], "component_lock_protocol.ready version=1");
  EXPECT_EQ(first[1].rfind("cleanup.begin reason=missing_or_changed_runtime_generation runtime_generation=", 0), 0u);
  EXPECT_EQ(first[2].rfind("cleanup.end scope=runtime runtime_generation=", 0), 0u);
  EXPECT_EQ(first[3].rfind("reuse runtime_generation=", 0), 0u);
  EXPECT_NE(first[3].find(" components=asr"), std::string::npos);
  const std::string g = first[3].substr(25, 64);
  EXPECT_EQ(ReadFile(device_ + "/" + service_ + ".runtime.state"), "vorn-coreml-runtime-state-v1\n" + g + "\n");
  EXPECT_EQ(ReadFile(device_ + "/" + service_ + ".component-locks.state"), "vorn-coreml-component-lock-protocol-v1\n1\n");
  EXPECT_EQ(ReadFile(state_ + "/" + service_ + ".asr.state").rfind("vorn-coreml-component-state-v1\n", 0), 0u);
  EXPECT_TRUE(fs::exists(device_ + "/.vorn-coreml-cache-usage.lock"));
  EXPECT_TRUE(fs::exists(device_ + "/.vorn-coreml-cache-component-asr.lock"));

  // While one process holds the session, a second one starts: reuse needs shared locks only.
  auto holder = Start(Componentized(), dir_.file("release"));
  ASSERT_TRUE(holder->WaitForStdout("opened", std::chrono::seconds(30))) << holder->AllOutput();
  nlohmann::json marking = Componentized();
  marking["mark"] = {"asr \"main\"", "a\\b"};
  const auto second = Open(marking);
  EXPECT_EQ(second[0], "reuse runtime_generation=" + g + " components=asr");
  EXPECT_EQ(second[1], "opened");
  EXPECT_EQ(second[2], "initialized component=asr \"main\" generation=" + g);
  WriteFile(dir_.file("release"), "");
  EXPECT_EQ(holder->Wait(std::chrono::seconds(30)), 0);
  EXPECT_EQ(ReadFile(device_ + "/" + service_ + ".runtime.state"),
            "vorn-coreml-runtime-state-v1\n" + g + "\n\"a\\\\b\"\n\"asr \\\"main\\\"\"\n");
}

TEST_F(CacheSessionTest, ChangesMigrateAsDecidedAndConflictsFailAtOnce) {
  Open(Componentized());
  // Derived data the next migration may remove, beside what it must keep.
  const std::string entry = root_ + "/sha256-v2/enc-" + Hex('a');
  fs::create_directories(entry + "/model.mlmodelc");
  WriteFile(entry + "/manifest.json", "{}");
  WriteFile(root_ + "/enc-" + Hex('b', 16) + ".manifest", "12345");
  fs::create_directories(root_ + "/enc-" + Hex('A') + ".mlmodelc");        // upper-case: not ours
  fs::create_directories(root_ + "/sha256-v2/enc-" + Hex('c', 63));        // 63 digits: not ours
  fs::create_directories(device_ + "/com.apple.e5rt.e5bundlecache/x");
  fs::create_directories(root_ + "/src-" + Hex('d') + ".mlmodelc");
  WriteFile(root_ + "/src-" + Hex('d') + ".mlmodelc/model.onnx", "a source that looks like a cache entry");

  // A revision change (like a system update) needs the usage lock exclusively: while another
  // process uses the cache, the start fails at once.
  nlohmann::json changed = Componentized();
  changed["revision"] = "2";
  changed["components"][0]["models"].push_back({"twin", root_ + "/src-" + Hex('d') + ".mlmodelc", ""});
  auto holder = Start(Componentized(), dir_.file("release"));
  ASSERT_TRUE(holder->WaitForStdout("opened", std::chrono::seconds(30)));
  int status = 0;
  auto refused = Open(changed, &status);
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(Has(refused, "error COREML_CACHE_BUSY: another " + service_ +
                               " process is using or migrating its cache; restart after it exits; scope=runtime"));
  EXPECT_TRUE(fs::exists(entry));
  WriteFile(dir_.file("release"), "");
  EXPECT_EQ(holder->Wait(std::chrono::seconds(30)), 0);

  const auto migrated = Open(changed);
  EXPECT_TRUE(Has(migrated, "cleanup.begin reason=missing_or_changed_runtime_generation"));
  EXPECT_TRUE(Has(migrated, "removed path=" + device_ + "/com.apple.e5rt.e5bundlecache logical_bytes=0"));
  EXPECT_TRUE(Has(migrated, "removed path=" + entry + " logical_bytes=2"));
  EXPECT_TRUE(Has(migrated, "removed path=" + root_ + "/enc-" + Hex('b', 16) + ".manifest logical_bytes=5"));
  EXPECT_TRUE(Has(migrated, "cleanup.skip reason=source_model path=" + root_ + "/src-" + Hex('d') + ".mlmodelc"));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(fs::exists(root_ + "/enc-" + Hex('A') + ".mlmodelc"));
  EXPECT_TRUE(fs::exists(root_ + "/sha256-v2/enc-" + Hex('c', 63)));
  EXPECT_TRUE(fs::exists(root_ + "/src-" + Hex('d') + ".mlmodelc/model.onnx"));

  // A model change of a component without variants cleans only that component's roots.
  fs::create_directories(entry);
  fs::create_directories(device_ + "/com.apple.e5rt.e5bundlecache");
  WriteFile(dir_.file("models/enc.mlpackage/model.onnx"), "new encoder weights");
  const auto model_changed = Open(changed);
  EXPECT_TRUE(Has(model_changed, "cleanup.begin reason=missing_or_changed_component_generation component=asr generation="));
  EXPECT_TRUE(Has(model_changed, "cleanup.end scope=component component=asr"));
  EXPECT_FALSE(Has(model_changed, "cleanup.begin reason=missing_or_changed_runtime"));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(fs::exists(device_ + "/com.apple.e5rt.e5bundlecache"));

  // With variants preserved, a model change keeps the cache generation: nothing to do.
  nlohmann::json preserving = changed;
  preserving["components"][0]["preserve_model_variants"] = true;
  Open(preserving);
  fs::create_directories(entry);
  WriteFile(dir_.file("models/enc.mlpackage/model.onnx"), "third encoder weights");
  const auto kept = Open(preserving);
  EXPECT_EQ(kept[0].rfind("reuse runtime_generation=", 0), 0u) << kept[0];
  EXPECT_TRUE(fs::exists(entry));
}

TEST_F(CacheSessionTest, LegacyLayoutIsAdoptedWithoutCleanup) {
  nlohmann::json legacy = {{"service", service_},
                           {"state_root", state_},
                           {"device_cache_directory", device_},
                           {"managed_roots", nlohmann::json::array({nlohmann::json::array({root_, 0})})},
                           {"models", {{"encoder", dir_.file("models/enc.mlpackage"), "old-units"}}}};
  const auto first = Open(legacy);
  EXPECT_TRUE(Has(first, "cleanup.end generation="));
  EXPECT_TRUE(Has(first, "reuse generation=") == false);
  const std::string entry = root_ + "/sha256-v2/enc-" + Hex('e');
  fs::create_directories(entry);

  nlohmann::json adopting = Componentized(true);
  adopting["legacy_adoptions"] = {{{"encoder", "other-units"}}, {{"encoder", "old-units"}}};
  const auto adopted = Open(adopting);
  EXPECT_TRUE(Has(adopted, "state.migrate reason=compatible_legacy_generation compiled_cache_preserved=true device_cache_preserved=true"));
  EXPECT_TRUE(Has(adopted, "state.migrate.end scope=runtime"));
  EXPECT_FALSE(Has(adopted, "removed path="));
  EXPECT_TRUE(fs::exists(entry));
  EXPECT_TRUE(fs::exists(state_ + "/" + service_ + ".state"));

  // A map naming a role no model has is a configuration error.
  fs::remove(device_ + "/" + service_ + ".runtime.state");
  adopting["legacy_adoptions"] = {{{"encoder", "old-units"}, {"vision", "x"}}};
  int status = 0;
  EXPECT_TRUE(Has(Open(adopting, &status), "error COREML_CACHE_CONFIG: unknown legacy model role"));
  EXPECT_EQ(status, 1);
}

TEST_F(CacheSessionTest, NonDestructiveProcessesShareWithoutLocks) {
  nlohmann::json plan = Componentized(true);
  plan["non_destructive"] = true;
  auto first = Start(plan, dir_.file("release"));
  ASSERT_TRUE(first->WaitForStdout("opened", std::chrono::seconds(30))) << first->AllOutput();
  EXPECT_TRUE(first->WaitForStdout("state.publish policy=append_only runtime_generation=", std::chrono::seconds(1)));
  plan["recovery_mode"] = 1;
  const auto second = Open(plan);
  EXPECT_EQ(second[0], "recovery.defer mode=1 policy=append_only published_cache_removed=false");
  EXPECT_EQ(second[1].rfind("reuse policy=append_only runtime_generation=", 0), 0u);
  EXPECT_NE(second[1].find(" components=asr usage_lease=false"), std::string::npos);
  WriteFile(dir_.file("release"), "");
  EXPECT_EQ(first->Wait(std::chrono::seconds(30)), 0);
  const std::string g = second[1].substr(second[1].find("runtime_generation=") + 19, 64);
  EXPECT_TRUE(fs::exists(device_ + "/" + service_ + ".runtime." + g + ".state"));
  EXPECT_FALSE(fs::exists(device_ + "/.vorn-coreml-cache-usage.lock"));
  bool component_state = false;
  for (const auto& e : fs::directory_iterator(state_)) {
    const std::string name = e.path().filename();
    component_state |= name.size() == service_.size() + 5 + 64 + 6 && name.rfind(service_ + ".asr.", 0) == 0;
  }
  EXPECT_TRUE(component_state);
}

TEST_F(CacheSessionTest, CleanupRefusesLinksAndTheStartFails) {
  Open(Componentized());
  const std::string entry = root_ + "/sha256-v2/enc-" + Hex('f');
  fs::create_directories(entry + "/inner");
  WriteFile(entry + "/inner/weights", "w");
  fs::create_symlink("/etc/hostname", entry + "/inner/link");
  nlohmann::json changed = Componentized();
  changed["revision"] = "2";
  int status = 0;
  EXPECT_TRUE(Has(Open(changed, &status), "error COREML_CACHE_UNSAFE_PATH: refusing cache entry " + entry + "/inner/link"));
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(fs::exists(entry + "/inner/weights"));

  fs::remove_all(entry);
  fs::rename(root_ + "/sha256-v2", dir_.file("elsewhere"));
  fs::create_symlink(dir_.file("elsewhere"), root_ + "/sha256-v2");
  EXPECT_TRUE(Has(Open(changed, &status), "error COREML_CACHE_UNSAFE_PATH: " + root_ + "/sha256-v2"));

  // A symbolic link at a state or lock path is refused, never followed.
  fs::remove(root_ + "/sha256-v2");
  fs::remove(device_ + "/.vorn-coreml-cache-usage.lock");
  fs::create_symlink(dir_.file("target.lock"), device_ + "/.vorn-coreml-cache-usage.lock");
  EXPECT_TRUE(Has(Open(changed, &status), "error COREML_CACHE_LOCK: " + device_ + "/.vorn-coreml-cache-usage.lock: "));
  EXPECT_FALSE(fs::exists(dir_.file("target.lock")));
}

TEST_F(CacheSessionTest, PlansAreCheckedBeforeAnythingIsTouched) {
  const std::string model = dir_.file("models/enc.mlpackage");
  auto base = [&] {
    Plan p;
    p.service = service_;
    p.revision = "1";
    p.state_root = state_;
    p.device_cache_directory = device_;
    p.components = {ComponentPlan{"asr", {{root_, 0}}, {{"encoder", model, ""}}, false, {}}};
    return p;
  };
  fs::create_directories(dir_.file("real"));
  fs::create_symlink(dir_.file("real"), dir_.file("linkroot"));
  struct Case { const char* name; std::function<void(Plan&)> change; std::string message; };
  const Case cases[] = {
      {"service", [](Plan& p) { p.service = "other"; }, "COREML_CACHE_CONFIG: valid service required"},
      {"mixed", [&](Plan& p) { p.managed_roots = {{root_, 0}}; }, "COREML_CACHE_CONFIG: component plans cannot mix with legacy roots/models"},
      {"legacy without models", [](Plan& p) { p.components.clear(); }, "COREML_CACHE_CONFIG: service and complete model list required"},
      {"device cache of another service", [&](Plan& p) { p.device_cache_directory = dir_.file("caches/vorn_other"); },
       "COREML_CACHE_UNSAFE_PATH: device cache must be VORN-specific"},
      {"root", [](Plan& p) { p.state_root = "/tmp/.."; }, "COREML_CACHE_UNSAFE_PATH: filesystem root"},
      {"relative", [](Plan& p) { p.state_root = "state"; }, "COREML_CACHE_CONFIG: cache roots must be absolute"},
      {"symlink root", [&](Plan& p) { p.state_root = dir_.file("linkroot"); }, "COREML_CACHE_UNSAFE_PATH: symlink root " + dir_.file("linkroot")},
      {"component name", [](Plan& p) { p.components[0].name = "Asr"; }, "COREML_CACHE_CONFIG: invalid component name"},
      {"duplicate component", [](Plan& p) { p.components.push_back(p.components[0]); }, "COREML_CACHE_CONFIG: duplicate component name"},
      {"duplicate role", [&](Plan& p) { p.components[0].models.push_back({"encoder", model, "x"}); }, "COREML_CACHE_CONFIG: duplicate model role"},
      {"recovery root", [&](Plan& p) { p.components[0].recovery_roots = {{root_, 1}}; },
       "COREML_CACHE_CONFIG: recovery root is not a managed root for component asr"},
      {"non-destructive", [](Plan& p) { p.non_destructive = true; },
       "COREML_CACHE_CONFIG: non-destructive multi-process components must preserve model variants"},
      {"mode 2 unnamed", [](Plan& p) { p.recovery_mode = 2; }, "COREML_CACHE_CONFIG: component recovery requires named components"},
      {"mode 2 unknown", [](Plan& p) { p.recovery_mode = 2; p.recovery_components = {"vision"}; },
       "COREML_CACHE_CONFIG: unknown recovery component vision"},
      {"mode 0 named", [](Plan& p) { p.recovery_components = {"asr"}; }, "COREML_CACHE_CONFIG: recovery components require recovery mode"},
      {"mode 1 named", [](Plan& p) { p.recovery_mode = 1; p.recovery_components = {"asr"}; },
       "COREML_CACHE_CONFIG: device-only recovery cannot name components"},
  };
  for (const Case& c : cases) {
    Plan p = base();
    c.change(p);
    try {
      Session::normalize(p);
      ADD_FAILURE() << c.name;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
  }
  EXPECT_FALSE(fs::exists(device_));

  // Components come out sorted; normalising again changes nothing.
  Plan p = base();
  p.components.insert(p.components.begin(), ComponentPlan{"b", {{root_ + "/b", 1}}, {{"m", model, ""}}, false, {}});
  Session::normalize(p);
  EXPECT_EQ(p.components[0].name, "asr");
  EXPECT_EQ(p.components[1].name, "b");
  const std::string g = detail::component_generation(p, p.components[0]);
  Plan again = p;
  Session::normalize(again);
  EXPECT_EQ(detail::component_generation(again, again.components[0]), g);

  // Touching a model keeps the generation, renaming it changes it.
  fs::last_write_time(model + "/model.onnx", fs::last_write_time(model + "/model.onnx") - std::chrono::hours(2));
  EXPECT_EQ(detail::component_generation(p, p.components[0]), g);
  fs::rename(model, dir_.file("models/renamed.mlpackage"));
  p.components[0].models[0].path = dir_.file("models/renamed.mlpackage");
  EXPECT_NE(detail::component_generation(p, p.components[0]), g);
  fs::create_symlink("model.onnx", dir_.file("models/renamed.mlpackage/alias"));
  try {
    detail::component_generation(p, p.components[0]);
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "COREML_CACHE_SOURCE_INVALID: " + dir_.file("models/renamed.mlpackage/alias"));
  }

  // The free-space minimum from the environment.
  struct Env { const char* value; std::string want; };
  p.minimum_free_bytes = 7;
  for (const Env& e : {Env{"", "7"}, Env{"0", "0"}, Env{"1048576", "1099511627776"},
                       Env{"1048577", "COREML_CACHE_CONFIG: VORN_COREML_MIN_FREE_MIB exceeds 1 TiB"},
                       Env{"12345678901", "COREML_CACHE_CONFIG: VORN_COREML_MIN_FREE_MIB must be a nonnegative integer"},
                       Env{"+5", "COREML_CACHE_CONFIG: VORN_COREML_MIN_FREE_MIB must be a nonnegative integer"},
                       Env{" 5", "COREML_CACHE_CONFIG: VORN_COREML_MIN_FREE_MIB must be a nonnegative integer"}}) {
    setenv("VORN_COREML_MIN_FREE_MIB", e.value, 1);
    try {
      EXPECT_EQ(std::to_string(detail::minimum_free(p)), e.want) << e.value;
    } catch (const std::exception& ex) {
      EXPECT_EQ(std::string(ex.what()), e.want) << e.value;
    }
  }
  unsetenv("VORN_COREML_MIN_FREE_MIB");
}

TEST_F(CacheSessionTest, StateFilesReadAndWrite) {
  Plan plan;
  plan.service = service_;
  plan.revision = "1";
  plan.state_root = state_;
  plan.device_cache_directory = device_;
  plan.components = {ComponentPlan{"asr", {{root_, 0}}, {{"encoder", dir_.file("models/enc.mlpackage"), ""}}, true, {}}};
  plan.non_destructive = true;
  Session session(plan, nullptr, Hooks{});
  const std::string path = dir_.file("s.state");
  const std::string tag = "tag-v1";
  struct Case { const char* name; std::function<void()> make; bool match; std::set<std::string> names; std::string error; };
  const Case cases[] = {
      {"missing", [&] { fs::remove(path); }, false, {}, ""},
      {"one line", [&] { WriteFile(path, "tag-v1 gen \"a b\""); }, true, {"a b"}, ""},
      {"plain word", [&] { WriteFile(path, "tag-v1\ngen\nword\n"); }, true, {"word"}, ""},
      {"other tag", [&] { WriteFile(path, "tag-v2\ngen\n"); }, false, {}, ""},
      {"only tag", [&] { WriteFile(path, "tag-v1\n"); }, false, {}, ""},
      {"empty", [&] { WriteFile(path, ""); }, false, {}, ""},
      {"65536 bytes", [&] { WriteFile(path, "tag-v1\ngen\n" + std::string(65536 - 11, '\n')); }, true, {}, ""},
      {"65537 bytes", [&] { WriteFile(path, "tag-v1\ngen\n" + std::string(65537 - 11, '\n')); }, false, {},
       "COREML_CACHE_UNSAFE_PATH: invalid state file " + path},
      {"link to a valid file", [&] {
         fs::remove(path);
         WriteFile(dir_.file("real.state"), "tag-v1\ngen\n");
         fs::create_symlink(dir_.file("real.state"), path); }, false, {},
       "COREML_CACHE_UNSAFE_PATH: invalid state file " + path},
      {"dangling link", [&] { fs::remove(path); fs::create_symlink(dir_.file("nowhere"), path); }, false, {}, ""},
  };
  for (const Case& c : cases) {
    c.make();
    std::set<std::string> names = {"stale"};
    try {
      EXPECT_EQ(session.read_generation_state(path, tag, "gen", &names), c.match) << c.name;
      EXPECT_EQ(names, c.names) << c.name;
      EXPECT_EQ(c.error, "") << c.name;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.name;
    }
  }
  // Writing replaces the dangling link by a regular file; odd names survive the round trip.
  const std::set<std::string> odd = {"a \"quoted\" name", "back\\slash", "plain"};
  session.write_generation_state(path, tag, "gen", &odd);
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::set<std::string> back;
  EXPECT_TRUE(session.read_generation_state(path, tag, "gen", &back));
  EXPECT_EQ(back, odd);
  for (const auto& e : fs::directory_iterator(dir_.path())) EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos);
}

TEST_F(CacheSessionTest, ProcessInventoryFindsRunningChildrenOnly) {
  // A child whose command name is a fresh service name: a link to sleep named like it.
  const std::string name = "vorn_p" + std::to_string(getpid() % 100000);
  fs::create_symlink("/bin/sleep", dir_.file(name));
  const std::string program = dir_.file(name);
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("60"), nullptr};
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {  // until the child has replaced its image
    seen = detail::other_process_running(name);
    if (!seen) usleep(10000);
  }
  EXPECT_TRUE(seen);
  EXPECT_FALSE(detail::other_process_running(name + "x"));

  // With the check asked for, a migration stops while it runs; the probe in Hooks decides too.
  Plan plan;
  plan.service = name;
  plan.revision = "1";
  plan.state_root = dir_.file("pstate");
  plan.device_cache_directory = dir_.file("pcache/" + name);
  plan.components = {ComponentPlan{"asr", {{root_, 0}}, {{"encoder", dir_.file("models/enc.mlpackage"), ""}}, false, {}}};
  plan.old_process_check = true;
  try {
    Session session(plan, nullptr, Hooks{});
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "COREML_CACHE_BUSY: stop old " + name + " before cache migration");
  }
  Hooks none;
  none.process_running = [](const std::string&) { return false; };
  { Session session(plan, nullptr, none); }

  // Killed but not yet reaped, the child is not running any more.
  kill(child, SIGKILL);
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = !detail::other_process_running(name);
    if (!gone) usleep(10000);
  }
  EXPECT_TRUE(gone);
  EXPECT_EQ(waitpid(child, nullptr, WNOHANG), child);
}

TEST_F(CacheSessionTest, SpaceChecksAndTheProcessMap) {
  std::vector<std::string> log;
  auto sink = [&](const std::string& line) { log.push_back(line); };
  Plan plan;
  plan.service = service_;
  plan.revision = "1";
  plan.state_root = state_;
  plan.device_cache_directory = device_;
  plan.components = {ComponentPlan{"asr", {{root_ + "/not/yet", 1}}, {{"encoder", dir_.file("models/enc.mlpackage"), ""}}, true, {}}};
  plan.non_destructive = true;
  plan.minimum_free_bytes = 100;
  Hooks hooks;
  hooks.available_bytes = [&](const fs::path& p) -> uint64_t { return p == fs::path(state_) ? 99 : 1000; };
  fs::create_directories(root_);
  try {
    Session session(plan, sink, hooks);
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "COREML_DISK_SPACE_INSUFFICIENT: service=" + service_ + " stage=prepare path=" +
                                         state_ + " available_bytes=99 required_bytes=100");
  }
  bool walked_up = false;
  for (const auto& l : log) walked_up |= l.find("space stage=prepare path=" + root_ + " ") != std::string::npos;
  EXPECT_TRUE(walked_up);

  check_process_space(service_, "compile");  // no session yet: nothing happens
  auto session = process_session(plan, sink);
  EXPECT_EQ(process_session(plan, nullptr), session);
  Plan recovery = plan;
  recovery.recovery_mode = 1;
  Plan other = plan;
  other.components[0].models[0].configuration = "CPU_ONLY";
  for (const auto& [p, message] : {std::pair{recovery, "COREML_CACHE_RESTART_REQUIRED: recovery requested after " + service_ + " cache session was opened"},
                                   std::pair{other, "COREML_CACHE_RESTART_REQUIRED: model/configuration changed inside " + service_}}) {
    try {
      process_session(p, nullptr);
      ADD_FAILURE() << message;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  mark_process_initialized(service_, "whisper");
  mark_process_initialized(service_, "whisper");
  EXPECT_EQ(session->initialized_names(), std::set<std::string>{"whisper"});
}

}  // namespace
}  // namespace coreml_runtime::cache
