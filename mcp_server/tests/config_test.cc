// Configuration: strict config.json reading, validation against the file system, the state
// path rules, discovery from the desktop application's folders and the address operations.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <string>

#include "mcp_server/common/error.h"
#include "mcp_server/tests/error_outcome.h"
#include "mcp_server/config/config.h"
#include "tests/support/test_support.h"

namespace zelkor::mcp::config {
namespace {

namespace fs = std::filesystem;
using zelkor::testing::TempDir;
using zelkor::testing::WriteFile;

// Creates a Unix socket file at `path` (closing the descriptor leaves the file behind).
void MakeSocket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  close(fd);
}

using zelkor::mcp::test::Outcome;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.file("data/sqlite"));
    WriteFile(Library(), "library");
  }
  std::string Root() const { return dir_.file("data"); }
  std::string Library() const { return dir_.file("data/sqlite/zelkor.sqlite"); }
  Config Valid() const {
    Config c;
    c.library_id = "lib";
    c.zelkor_data_root = Root();
    c.library_db = Library();
    c.state_db = dir_.file("state/state.sqlite");
    c.timezone = "UTC";
    return c;
  }
  TempDir dir_;
};

TEST_F(ConfigTest, ReadsStrictJsonWithDefaults) {
  Config c = Config::Parse(R"({"library_id":"a","zelkor_data_root":"/d","library_db":"/d/l","state_db":"/s",
                               "brel_endpoint":null})");
  EXPECT_EQ(c.listen.ToString(), "127.0.0.1:3016");
  EXPECT_EQ(c.timezone, default_timezone());
  EXPECT_FALSE(c.brel_endpoint || c.nvk_endpoint || c.policy_file);

  const char* base = R"("library_id":"a","zelkor_data_root":"/d","library_db":"/d/l","state_db":"/s")";
  for (std::string extra : {R"(,"listen":null)", R"(,"comment":"x")", R"(,"library_id":"b")", R"(,"timezone":null)",
                            R"(,"listen":"localhost:80")", R"(,"listen":"127.0.0.1")",
                            R"(,"listen":"127.0.0.1\u0000x:80")", R"(,"brel_endpoint":5)"}) {
    EXPECT_EQ(Outcome([&] { Config::Parse(std::string("{") + base + extra + "}"); }).substr(0, 12), "json error: ")
        << extra;
  }
  EXPECT_EQ(Outcome([] { Config::Parse(R"({"library_id":"a"})"); }).substr(0, 12), "json error: ");
  Config v6 = Config::Parse(std::string("{") + base + R"(,"listen":"[::1]:9","timezone":"Europe/Berlin"})");
  EXPECT_TRUE(v6.listen.ipv6);
  EXPECT_EQ(v6.timezone, "Europe/Berlin");
}

TEST_F(ConfigTest, ValidationRulesInOrder) {
  struct Case {
    std::function<void(Config&)> change;
    std::string outcome;
  };
  const std::string kTraversal = "invalid_argument: paths must be absolute without parent traversal";
  const Case cases[] = {
      {[](Config&) {}, "ok"},
      {[](Config& c) { c.timezone = "europe/berlin"; }, "invalid_argument: timezone must be an IANA timezone"},
      {[](Config& c) { c.policy_file = "policy.json"; }, "invalid_argument: policy_file must be absolute"},
      {[](Config& c) { c.policy_file = ""; }, "invalid_argument: policy_file must be absolute"},
      {[](Config& c) { c.library_id = std::string(128, 'x'); }, "ok"},
      {[](Config& c) { c.library_id = std::string(129, 'x'); }, "invalid_argument: library_id must contain 1..128 bytes"},
      {[](Config& c) { c.library_id = "   "; }, "invalid_argument: library_id must contain 1..128 bytes"},
      {[](Config& c) { c.library_id = " a "; }, "ok"},
      // The traversal test comes before any file-system access (the root does not exist here).
      {[](Config& c) { c.zelkor_data_root = "/nonexistent"; c.state_db = "/x/../state.sqlite"; }, kTraversal},
      {[](Config& c) { c.library_db = "relative/zelkor.sqlite"; }, kTraversal},
      {[](Config& c) { c.state_db = ""; }, kTraversal},
      {[](Config& c) { c.listen = *SocketAddress::Parse("127.8.9.10:0"); }, "ok"},
      {[](Config& c) { c.listen = *SocketAddress::Parse("[::1]:3016"); }, "ok"},
      {[](Config& c) { c.listen = *SocketAddress::Parse("0.0.0.0:3016"); },
       "invalid_argument: development listener must be loopback"},
      {[](Config& c) { c.listen = *SocketAddress::Parse("[::ffff:127.0.0.1]:3016"); },
       "invalid_argument: development listener must be loopback"},
      {[](Config& c) { c.listen = *SocketAddress::Parse("[::2]:3016"); },
       "invalid_argument: development listener must be loopback"},
      {[](Config& c) { c.library_db += ".missing"; }, "io error: No such file or directory"},
      {[this](Config& c) { c.library_db = dir_.file("outside.sqlite"); WriteFile(c.library_db, "x"); },
       "invalid_argument: library_db must be a file inside zelkor_data_root"},
      {[this](Config& c) { c.state_db = dir_.file("data/state.sqlite"); },
       "invalid_argument: state_db must be separate from all Zelkor source data"},
      {[this](Config& c) { c.state_db = dir_.file("statedir"); fs::create_directory(c.state_db); },
       "invalid_argument: state_db must be a file"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Config c = Valid();
    cases[i].change(c);
    EXPECT_EQ(Outcome([&] { c.Validate(); }), cases[i].outcome) << "case " << i;
  }
  ValidatedConfig v = Valid().Validate();
  EXPECT_EQ(v.library_db, fs::canonical(Library()).string());
  EXPECT_EQ(v.timezone->name(), "UTC");
  EXPECT_FALSE(v.discovered);
  EXPECT_EQ(v.source_identity.size(), 64u);
}

TEST_F(ConfigTest, LibraryThroughSymbolicLinks) {
  fs::create_symlink(Library(), dir_.file("data/link.sqlite"));
  fs::create_directories(dir_.file("elsewhere"));
  WriteFile(dir_.file("elsewhere/lib.sqlite"), "x");
  fs::create_symlink(dir_.file("elsewhere/lib.sqlite"), dir_.file("data/out.sqlite"));
  Config inside = Valid();
  inside.library_db = dir_.file("data/link.sqlite");
  EXPECT_EQ(inside.Validate().library_db, fs::canonical(Library()).string());
  Config outside = Valid();
  outside.library_db = dir_.file("data/out.sqlite");
  EXPECT_EQ(Outcome([&] { outside.Validate(); }),
            "invalid_argument: library_db must be a file inside zelkor_data_root");
}

TEST_F(ConfigTest, StatePathRules) {
  // Missing folders resolve below the canonical form of the nearest existing ancestor.
  fs::create_directories(dir_.file("real"));
  fs::create_directory_symlink(dir_.file("real"), dir_.file("alias"));
  Config c = Valid();
  c.state_db = dir_.file("alias/a/b/state.sqlite");
  EXPECT_EQ(c.Validate().state_db, fs::canonical(dir_.file("real")).string() + "/a/b/state.sqlite");

  fs::create_symlink(dir_.file("missing-target"), dir_.file("dangling.sqlite"));
  c.state_db = dir_.file("dangling.sqlite");
  EXPECT_EQ(Outcome([&] { c.Validate(); }), "invalid_argument: unresolved state path symlink");

  fs::create_hard_link(Library(), dir_.file("hard.sqlite"));
  c.state_db = dir_.file("hard.sqlite");
  EXPECT_EQ(Outcome([&] { c.Validate(); }),
            "invalid_argument: state_db must be separate from all Zelkor source data");
}

TEST_F(ConfigTest, SourceIdentityFollowsTheFileNotItsContent) {
  std::string before = Valid().Validate().source_identity;
  WriteFile(Library(), "edited in place");
  EXPECT_EQ(Valid().Validate().source_identity, before);
  // A re-created file (new inode; the old one is kept until then so the number is not reused).
  fs::rename(Library(), dir_.file("data/old.sqlite"));
  WriteFile(Library(), "edited in place");
  EXPECT_NE(Valid().Validate().source_identity, before);
  EXPECT_EQ(source_identity("/a", 1, 2).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(source_identity("/a", 1, 2), source_identity("/a", 2, 1));
}

TEST_F(ConfigTest, LocateOrder) {
  std::string explicit_path = dir_.file("explicit.json");
  std::string named_path = dir_.file("named.json");
  auto write = [&](const std::string& path, const std::string& id) {
    WriteFile(path, R"({"library_id":")" + id + R"(","zelkor_data_root":")" + Root() + R"(","library_db":")" +
                        Library() + R"(","state_db":"/tmp/s.sqlite"})");
  };
  write(explicit_path, "explicit");
  write(named_path, "named");
  setenv("VARNESK_CONFIG", named_path.c_str(), 1);
  EXPECT_EQ(Config::Locate(explicit_path).config.library_id, "explicit");
  auto located = Config::Locate(std::nullopt);
  EXPECT_EQ(located.config.library_id, "named");
  EXPECT_FALSE(located.discovered);
  setenv("VARNESK_CONFIG", dir_.file("missing.json").c_str(), 1);
  EXPECT_EQ(Outcome([] { Config::Locate(std::nullopt); }), "io error: No such file or directory");
  setenv("VARNESK_CONFIG", "", 1);
  EXPECT_EQ(Outcome([] { Config::Locate(std::nullopt); }), "io error: No such file or directory");
  unsetenv("VARNESK_CONFIG");

  // The default file under the home folder wins over discovery.
  setenv("HOME", dir_.path().c_str(), 1);
  fs::create_directories(dir_.file("Library/Application Support/Varnesk"));
  write(dir_.file("Library/Application Support/Varnesk/config.json"), "home");
  EXPECT_EQ(Config::Locate(std::nullopt).config.library_id, "home");
}

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    support_ = home_.file("Library/Application Support");
    fs::create_directories(support_ + "/com.zelkor.mac/zelkor_data/sqlite");
    WriteFile(Database(), "library");
    fs::create_directories(home_.file("tmp"));
    setenv("HOME", home_.path().c_str(), 1);
    setenv("TMPDIR", home_.file("tmp").c_str(), 1);
    unsetenv("VARNESK_CONFIG");
  }
  std::string Database() const { return support_ + "/com.zelkor.mac/zelkor_data/sqlite/zelkor.sqlite"; }
  TempDir home_;
  std::string support_;
};

TEST_F(DiscoveryTest, DiscoversTheInstalledLibraryAndItsSockets) {
  MakeSocket(home_.file("tmp/brel-databridge-brel-worker.sock"));
  MakeSocket(home_.file("tmp/dag-center.sock"));
  ValidatedConfig v = Config::ResolveRuntime(std::nullopt);
  EXPECT_TRUE(v.discovered);
  EXPECT_EQ(v.library_id, "varnesk-installed");
  EXPECT_EQ(v.state_db, fs::canonical(support_).string() + "/Varnesk/state.sqlite");
  EXPECT_EQ(v.listen.ToString(), "127.0.0.1:3016");
  EXPECT_EQ(v.brel_address(), "unix://" + home_.file("tmp/brel-databridge-brel-worker.sock"));
  EXPECT_EQ(v.nvk_address(), "unix://" + home_.file("tmp/dag-center.sock"));

  // The sockets are looked for again on every call.
  fs::remove(home_.file("tmp/brel-databridge-brel-worker.sock"));
  if (!fs::exists("/tmp/brel-databridge-brel-worker.sock")) {
    EXPECT_EQ(Outcome([&] { v.brel_address(); }),
              "temporarily_unavailable: Start Zelkor and wait for BREL to be ready, then retry.");
  }

  // The library database moved under a folder link: every address request is refused.
  std::string data = support_ + "/com.zelkor.mac/zelkor_data";
  fs::rename(data, support_ + "/com.zelkor.mac/first");
  fs::create_directories(support_ + "/com.zelkor.mac/second/sqlite");
  WriteFile(support_ + "/com.zelkor.mac/second/sqlite/zelkor.sqlite", "other");
  fs::create_directory_symlink(support_ + "/com.zelkor.mac/second", data);
  EXPECT_EQ(Outcome([&] { v.nvk_address(); }),
            "temporarily_unavailable: The active Zelkor library changed; reconnect MCP.");
  fs::remove(support_ + "/com.zelkor.mac/second/sqlite/zelkor.sqlite");
  EXPECT_EQ(Outcome([&] { v.brel_address(); }),
            "invalid_argument: Open Zelkor and initialize its library. Expected " + Database() +
                ". For a custom installation set VARNESK_CONFIG.");
}

TEST_F(DiscoveryTest, MissingLibraryAndHome) {
  fs::remove(Database());
  EXPECT_EQ(Outcome([] { Config::ResolveRuntime(std::nullopt); }),
            "invalid_argument: Open Zelkor and initialize its library. Expected " + Database() +
                ". For a custom installation set VARNESK_CONFIG.");
}

TEST_F(DiscoveryTest, SocketSearchOrderAndOwnership) {
  fs::create_directories(home_.file("first"));
  fs::create_directories(home_.file("second"));
  MakeSocket(home_.file("first/x.sock"));
  MakeSocket(home_.file("second/x.sock"));
  std::vector<std::string> folders = {home_.file("first"), home_.file("second")};
  EXPECT_EQ(discover_socket(folders, getuid(), "x.sock"), "unix://" + home_.file("first/x.sock"));
  // Another owner's socket, a symbolic link to a socket and a plain file are all passed over.
  ASSERT_EQ(chown(home_.file("first/x.sock").c_str(), 65534, 65534), 0);
  EXPECT_EQ(discover_socket(folders, getuid(), "x.sock"), "unix://" + home_.file("second/x.sock"));
  fs::remove(home_.file("second/x.sock"));
  fs::create_symlink(home_.file("first/x.sock"), home_.file("second/x.sock"));
  EXPECT_FALSE(discover_socket({home_.file("second")}, 65534, "x.sock"));
  WriteFile(home_.file("second/y.sock"), "");
  EXPECT_FALSE(discover_socket({home_.file("second")}, getuid(), "y.sock"));
}

TEST(ConfiguredAddresses, MissingEndpointsExplainWhatToDo) {
  ValidatedConfig v;
  EXPECT_EQ(Outcome([&] { v.brel_address(); }),
            "temporarily_unavailable: The active configuration has no brel_endpoint for semantic search. Check the "
            "selected config file or start Zelkor and reconnect.");
  EXPECT_EQ(Outcome([&] { v.nvk_address(); }),
            "temporarily_unavailable: Configure nvk_endpoint to read existing analysis.");
  v.brel_endpoint = "unix:///x.sock";
  EXPECT_EQ(v.brel_address(), "unix:///x.sock");
}

}  // namespace
}  // namespace zelkor::mcp::config
