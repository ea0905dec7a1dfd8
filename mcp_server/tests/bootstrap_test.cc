// Start-up of the desktop application: when the server probes, launches and waits; how the
// bundle is found and checked; the exact opener vectors; and a fake bundle whose executable
// brings up a scripted engine and center where discovery looks.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <plist/plist.h>

#include "error_outcome.h"
#include "mcp_server/bootstrap/bootstrap.h"
#include "mcp_server/config/config.h"
#include "platform/macos/property_list.h"
#include "support/test_support.h"

namespace zelkor::mcp::bootstrap {
namespace {

using execution::Clock;
using test::Outcome;
namespace fs = std::filesystem;

constexpr const char* kNotInstalled =
    "temporarily_unavailable: The playback/startup target is not the installed Zelkor App (com.zelkor.mac). Open "
    "the official App once to repair its connection.";
constexpr const char* kNotFound =
    "temporarily_unavailable: Installed Zelkor App was not found. Open the upgraded App once to repair its AI "
    "connection.";
constexpr const char* kTimeout =
    "temporarily_unavailable: Zelkor was requested to start, but this library's local service is not ready within "
    "60 seconds. Wait for App startup to finish and retry; no search results were evaluated.";

std::string PlistXml(const std::string& identifier, const std::string& type, const std::string& executable) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleIdentifier</key><string>" + identifier + "</string>"
         "<key>CFBundlePackageType</key><string>" + type + "</string>"
         "<key>CFBundleExecutable</key><string>" + executable + "</string>"
         "<key>LSUIElement</key><true/><key>Version</key><integer>3</integer>"
         "</dict></plist>\n";
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void Set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class BootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.file("home");
    tmp_ = dir_.file("t");
    fs::create_directories(tmp_);
    std::string sqlite = home_ + "/Library/Application Support/com.zelkor.mac/zelkor_data/sqlite";
    fs::create_directories(sqlite);
    testing::WriteFile(sqlite + "/zelkor.sqlite", "");
    env_.Set("HOME", home_);
    env_.Set("TMPDIR", tmp_);
    env_.Set("ZELKOR_OPEN_APP", std::nullopt);
    discovered_ = config::Config::ResolveRuntime(std::nullopt);
  }

  // A bundle at `path` whose executable records its arguments and ELECTRON_RUN_AS_NODE in
  // "<dir>/args" and, with `services`, starts the fake engine and center where discovery looks.
  void MakeBundle(const std::string& path, const std::string& identifier = "com.zelkor.mac",
                  bool services = false) {
    fs::create_directories(path + "/Contents/MacOS");
    testing::WriteFile(path + "/Contents/Info.plist", PlistXml(identifier, "APPL", "Zelkor"));
    std::string script = "#!/bin/sh\nprintf '%s|%s\\n' \"$*\" \"${ELECTRON_RUN_AS_NODE-unset}\" >> " +
                         dir_.file("args") + "\n";
    if (services) {
      std::string fake = testing::BinaryPath("mcp_fake_backend");
      for (const char* name : {"brel-databridge-brel-worker.sock", "dag-center.sock"}) {
        script += fake + " --listen unix:" + tmp_ + "/" + name + " --while-exists " + tmp_ + " &\n";
      }
    }
    testing::WriteFile(path + "/Contents/MacOS/Zelkor", script);
    chmod((path + "/Contents/MacOS/Zelkor").c_str(), 0755);
  }

  // The lines the bundle's executable recorded, waiting up to 20 s for `count` of them.
  std::vector<std::string> Starts(std::size_t count) {
    for (int i = 0; i < 400; ++i) {
      std::string text = testing::ReadFile(dir_.file("args"));
      std::vector<std::string> lines;
      std::size_t start = 0;
      for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(text.substr(start, nl - start));
      }
      if (lines.size() >= count) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
  }

  testing::TempDir dir_;
  ScopedEnv env_;
  std::string home_;
  std::string tmp_;
  config::ValidatedConfig discovered_;
};

// Probes and launches, counted; the real ones run underneath unless replaced.
struct Watched {
  std::atomic<int> probes{0};
  std::atomic<int> center_probes{0};
  std::atomic<int> launches{0};
  std::function<void()> launch = launch_app;

  Bootstrap Make(StartupTimings timings = {}) {
    StartupActions actions;
    actions.probe = [this](const config::ValidatedConfig& c, bool center) {
      ++probes;
      if (center) ++center_probes;
      return probe_backend(c, center);
    };
    actions.launch = [this] {
      ++launches;
      launch();
    };
    return Bootstrap(timings, actions);
  }
};

TEST_F(BootstrapTest, OnlyADiscoveredConfigurationProbesAndEachToolProbesItsService) {
  Watched watched;
  Bootstrap bootstrap = watched.Make();
  config::ValidatedConfig from_file = discovered_;
  from_file.discovered = false;
  EXPECT_EQ(Outcome([&] { bootstrap.ensure(from_file, "search_moments"); }), "ok");
  EXPECT_EQ(watched.probes, 0);

  testing::Process::Options options;
  auto engine = testing::Process::Start(testing::BinaryPath("mcp_fake_backend"),
                                        {"--listen", "unix:" + tmp_ + "/brel-databridge-brel-worker.sock"});
  auto center = testing::Process::Start(testing::BinaryPath("mcp_fake_backend"),
                                        {"--listen", "unix:" + tmp_ + "/dag-center.sock"});
  ASSERT_TRUE(engine->WaitForStdout("listening", std::chrono::seconds(20)));
  ASSERT_TRUE(center->WaitForStdout("listening", std::chrono::seconds(20)));
  struct Case {
    const char* tool;
    bool center;
  } cases[] = {{"search_moments", false}, {"find_files", false}, {"read_content", true}, {"get_transcription", true}};
  for (const auto& c : cases) {
    int probes = watched.probes;
    int center_probes = watched.center_probes;
    EXPECT_EQ(Outcome([&] { bootstrap.ensure(discovered_, c.tool); }), "ok") << c.tool;
    EXPECT_EQ(watched.probes, probes + 1) << c.tool;
    EXPECT_EQ(watched.center_probes, center_probes + (c.center ? 1 : 0)) << c.tool;
  }
  EXPECT_EQ(watched.launches, 0);

  // The probe itself: reachable, nothing configured, nothing listening.
  EXPECT_TRUE(probe_backend(discovered_, false));
  config::ValidatedConfig unconfigured = from_file;
  unconfigured.brel_endpoint.reset();
  EXPECT_FALSE(probe_backend(unconfigured, false));
  unconfigured.brel_endpoint = "unix://" + dir_.file("nothing.sock");
  EXPECT_FALSE(probe_backend(unconfigured, false));
  // A spent budget is the probe's only error.
  EXPECT_EQ(execution::scoped_until(go::Context::Background(), Clock::now(),
                                    [&] { return Outcome([&] { probe_backend(discovered_, false); }); }),
            "temporarily_unavailable: Request cancelled or deadline exceeded; retry with a narrower scope");
}

TEST_F(BootstrapTest, TwoCallsWhileTheApplicationIsDownLaunchItOnce) {
  std::string bundle = dir_.file("opt/Zelkor.app");
  MakeBundle(bundle, "com.zelkor.mac", true);
  env_.Set("ZELKOR_OPEN_APP", bundle);
  env_.Set("ELECTRON_RUN_AS_NODE", "1");
  Watched watched;
  StartupTimings timings;
  timings.wait = std::chrono::seconds(30);
  timings.probe_interval = std::chrono::milliseconds(20);
  Bootstrap bootstrap = watched.Make(timings);
  std::string first, second;
  std::thread other([&] { second = Outcome([&] { bootstrap.ensure(discovered_, "search_moments"); }); });
  first = Outcome([&] { bootstrap.ensure(discovered_, "search_moments"); });
  other.join();
  EXPECT_EQ(first, "ok");
  EXPECT_EQ(second, "ok");
  EXPECT_EQ(watched.launches, 1);
  // The background form passes nothing to the application, which runs without the variable.
  EXPECT_EQ(Starts(1), std::vector<std::string>{"|unset"});
  // The same application brings up the center: once it is there, a center tool finds it
  // without a launch.
  for (int i = 0; i < 200 && !probe_backend(discovered_, true); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(Outcome([&] { bootstrap.ensure(discovered_, "read_content"); }), "ok");
  EXPECT_EQ(watched.launches, 1);
}

TEST_F(BootstrapTest, ALaunchIsHeldOffWhileTheLastOneIsYoung) {
  Watched watched;
  std::atomic<int> failing{0};
  watched.launch = [&] {
    if (failing > 0) {
      --failing;
      throw Error::Temporary("Could not start Zelkor App: test");
    }
  };
  StartupTimings timings;
  timings.wait = std::chrono::milliseconds(150);
  timings.probe_interval = std::chrono::milliseconds(20);
  timings.relaunch_holdoff = std::chrono::milliseconds(1500);
  Bootstrap bootstrap = watched.Make(timings);
  auto ensure = [&] { return Outcome([&] { bootstrap.ensure(discovered_, "search_moments"); }); };
  auto launched = Clock::now();
  EXPECT_EQ(ensure(), kTimeout);
  EXPECT_EQ(watched.launches, 1);
  // Within the hold-off a call waits without launching again.
  EXPECT_EQ(ensure(), kTimeout);
  EXPECT_EQ(watched.launches, 1);
  std::this_thread::sleep_until(launched + timings.relaunch_holdoff + std::chrono::milliseconds(100));
  EXPECT_EQ(ensure(), kTimeout);
  EXPECT_EQ(watched.launches, 2);

  // A launch that fails is returned and leaves no hold-off behind.
  Bootstrap fresh = watched.Make(timings);
  failing = 1;
  EXPECT_EQ(Outcome([&] { fresh.ensure(discovered_, "search_moments"); }),
            "temporarily_unavailable: Could not start Zelkor App: test");
  EXPECT_EQ(Outcome([&] { fresh.ensure(discovered_, "search_moments"); }), kTimeout);
  EXPECT_EQ(watched.launches, 4);

  // A cancelled tool call stops before probing.
  auto [token, cancel] = go::WithCancel(go::Context::Background());
  cancel();
  int probes = watched.probes;
  EXPECT_EQ(execution::scoped_until(token, Clock::now() + std::chrono::hours(1), ensure),
            "temporarily_unavailable: Request cancelled or deadline exceeded; retry with a narrower scope");
  EXPECT_EQ(watched.probes, probes);
}

TEST_F(BootstrapTest, TheBundleIsFoundWhereTheEnvironmentNamesItWhenThatNameIsAllowed) {
  std::string good = dir_.file("opt/Zelkor.app");
  std::string exe_form = dir_.file("win/Zelkor.exe");
  std::string other = dir_.file("opt/Other.app");
  MakeBundle(good);
  MakeBundle(exe_form);
  MakeBundle(other);
  fs::create_directory_symlink(good, dir_.file("Zelkor.app"));
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  } cases[] = {
      {good, good},
      {dir_.file("Zelkor.app"), good},  // a symbolic link resolves to the bundle itself
      {exe_form, exe_form},
      {"Zelkor.app", kNotFound},
      {other, kNotFound},
      {dir_.file("missing/Zelkor.app"), kNotFound},
      {std::nullopt, kNotFound},
  };
  for (const auto& c : cases) {
    env_.Set("ZELKOR_OPEN_APP", c.value);
    std::string located;
    std::string outcome = Outcome([&] { located = locate_app(); });
    EXPECT_EQ(outcome == "ok" ? located : outcome, c.expected) << c.value.value_or("(unset)");
  }
}

TEST_F(BootstrapTest, OnlyTheInstalledApplicationPassesTheCheck) {
  auto bundle = [&](const std::string& name) {
    std::string path = dir_.file(name + "/Zelkor.app");
    MakeBundle(path);
    return path;
  };
  std::string plist = "/Contents/Info.plist";
  std::string exe = "/Contents/MacOS/Zelkor";

  std::string binary = bundle("binary");
  {  // The binary property list form reads like the XML one.
    plist_t root = plist_new_dict();
    plist_dict_set_item(root, "CFBundleIdentifier", plist_new_string("com.zelkor.mac"));
    plist_dict_set_item(root, "CFBundlePackageType", plist_new_string("APPL"));
    plist_dict_set_item(root, "CFBundleExecutable", plist_new_string("Zelkor"));
    char* data = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &data, &length);
    testing::WriteFile(binary + plist, std::string(data, length));
    std::free(data);
    plist_free(root);
  }
  std::string other_id = dir_.file("id/Zelkor.app");
  MakeBundle(other_id, "com.example.other");
  std::string outside = bundle("outside");
  fs::remove(outside + exe);
  testing::WriteFile(dir_.file("elsewhere"), "#!/bin/sh\n");
  fs::create_symlink(dir_.file("elsewhere"), outside + exe);
  std::string inside_link = bundle("inside");
  fs::rename(inside_link + exe, inside_link + "/Contents/MacOS/real");
  fs::create_symlink("real", inside_link + exe);
  std::string folder_exe = bundle("folderexe");
  fs::remove(folder_exe + exe);
  fs::create_directory(folder_exe + exe);
  std::string fifo = bundle("fifo");
  fs::remove(fifo + plist);
  mkfifo((fifo + plist).c_str(), 0600);
  std::string folder_plist = bundle("folderplist");
  fs::remove(folder_plist + plist);
  fs::create_directory(folder_plist + plist);
  std::string garbage = bundle("garbage");
  testing::WriteFile(garbage + plist, "not a property list at all");
  std::string wrong_type = bundle("type");
  testing::WriteFile(wrong_type + plist, PlistXml("com.zelkor.mac", "FMWK", "Zelkor"));
  std::string array = bundle("array");
  testing::WriteFile(array + plist, "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>");

  struct Case {
    std::string path;
    bool accepted;
  } cases[] = {
      {bundle("xml"), true}, {binary, true}, {inside_link, true},
      {other_id, false}, {outside, false}, {folder_exe, false}, {fifo, false}, {folder_plist, false},
      {garbage, false}, {wrong_type, false}, {array, false}, {dir_.file("none/Zelkor.app"), false},
      {"relative/Zelkor.app", false}, {"", false},
  };
  for (const auto& c : cases) {
    std::string verified;
    std::string outcome = Outcome([&] { verified = verify_bundle(c.path); });
    EXPECT_EQ(outcome, c.accepted ? "ok" : kNotInstalled) << c.path;
    if (c.accepted) EXPECT_EQ(verified, fs::canonical(c.path).string());
  }
  std::string why;
  EXPECT_FALSE(macos::ReadPropertyListAsJson(fifo + plist, &why));
  EXPECT_EQ(why, "not a regular file");
}

TEST_F(BootstrapTest, TheOpenerStartsTheApplicationWithTheLinkAndReportsWhetherItStarted) {
  std::string bundle = dir_.file("Zelkor.app");
  MakeBundle(bundle);
  env_.Set("ZELKOR_OPEN_APP", bundle);
  env_.Set("ELECTRON_RUN_AS_NODE", "1");
  OpenCommand launch = open_command(bundle, std::nullopt);
  OpenCommand link = open_command(bundle, "zelkor://asset/7?start=1000&end=2000");
  EXPECT_EQ(launch.program, "/usr/bin/open");
  EXPECT_EQ(launch.args, (std::vector<std::string>{"-g", "-a", bundle}));
  EXPECT_EQ(link.args, (std::vector<std::string>{"-a", bundle, "zelkor://asset/7?start=1000&end=2000"}));
  EXPECT_EQ(launch.unset_env, std::vector<std::string>{"ELECTRON_RUN_AS_NODE"});
  EXPECT_EQ(Outcome([&] { open_command(dir_.file("nothing"), std::nullopt); }), kNotInstalled);

  EXPECT_EQ(Outcome([&] { open_link("zelkor://asset/7?start=1000&end=2000"); }), "ok");
  EXPECT_EQ(Outcome([&] { launch_app(); }), "ok");
  // The two starts are detached processes: either may record its arguments first.
  std::vector<std::string> starts = Starts(2);
  std::sort(starts.begin(), starts.end());
  EXPECT_EQ(starts, (std::vector<std::string>{"zelkor://asset/7?start=1000&end=2000|unset", "|unset"}));

  // An executable that cannot be started: the opener's failure, and the launcher's with the
  // system's text.
  chmod((bundle + "/Contents/MacOS/Zelkor").c_str(), 0644);
  EXPECT_EQ(Outcome([&] { open_link("zelkor://asset/7"); }),
            "temporarily_unavailable: Zelkor could not open the playback link");
  EXPECT_EQ(Outcome([&] { launch_app(); }), "temporarily_unavailable: Could not start Zelkor App: Permission denied");
}

}  // namespace
}  // namespace zelkor::mcp::bootstrap
