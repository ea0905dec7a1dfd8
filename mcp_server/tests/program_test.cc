// The zelkor-mcp-server program as a process: command-line statuses and messages, the
// "Error:" report with its "Caused by:" chain, init-token, the start-up checks of serve, and
// the launch under the connect name.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "tests/support/test_support.h"

namespace zelkor::mcp {
namespace {

namespace fs = std::filesystem;
using zelkor::testing::BinaryPath;
using zelkor::testing::ReadFile;
using zelkor::testing::RunResult;
using zelkor::testing::TempDir;
using zelkor::testing::WriteFile;

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.file("data/sqlite"));
    WriteFile(dir_.file("data/sqlite/zelkor.sqlite"), "");
    WriteFile(ConfigPath(), R"({"library_id":"lib","zelkor_data_root":")" + dir_.file("data") +
                                R"(","library_db":")" + dir_.file("data/sqlite/zelkor.sqlite") +
                                R"(","state_db":")" + dir_.file("state/state.sqlite") + R"(","timezone":"UTC"})");
  }
  std::string ConfigPath() const { return dir_.file("config.json"); }
  // Runs the program with a home folder of its own and no configuration variable.
  RunResult Program(const std::vector<std::string>& args, const std::string& program = BinaryPath("zelkor-mcp-server")) {
    zelkor::testing::Process::Options options;
    options.env = {"HOME=" + dir_.file("home"), "TMPDIR=" + dir_.path()};
    return zelkor::testing::Run(program, args, std::chrono::seconds(30), options);
  }
  TempDir dir_;
};

TEST_F(ProgramTest, HelpVersionAndNoArguments) {
  RunResult none = Program({});
  EXPECT_EQ(none.status, 2);
  EXPECT_TRUE(none.out.empty());
  EXPECT_NE(none.err.find("Usage: zelkor-mcp-server <COMMAND>"), std::string::npos) << none.err;
  EXPECT_NE(none.err.find("Independent Zelkor MCP runtime"), std::string::npos);

  RunResult version = Program({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "zelkor-mcp-server 0.1.3\n");
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"help"}, {"help", "serve"}, {"doctor", "-h"}}) {
    RunResult help = Program(args);
    EXPECT_EQ(help.status, 0) << args[0];
    EXPECT_NE(help.out.find("Usage: zelkor-mcp-server"), std::string::npos);
    EXPECT_TRUE(help.err.empty());
  }
  RunResult doctor = Program({"help", "doctor"});
  EXPECT_NE(doctor.out.find("--connect-brel     Also connect to the configured or discovered BREL gRPC endpoint"),
            std::string::npos)
      << doctor.out;
}

TEST_F(ProgramTest, CommandLineErrorsExitWithTwo) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"serve", "--transport", "HTTP"}, "invalid value 'HTTP' for '--transport <TRANSPORT>'"},
      {{"serve", "--toolset", "Legacy"}, "[possible values: standard, legacy]"},
      {{"init-token"}, "the following required arguments were not provided:\n  --path <PATH>"},
      {{"serve", "--config", ""}, "a value is required for '--config <CONFIG>'"},
      {{"serve", "--config"}, "a value is required for '--config <CONFIG>'"},
      {{"doctor", "--config", "--connect-brel"}, "a value is required for '--config <CONFIG>'"},
      {{"init-token", "--path", "--help"}, "a value is required for '--path <PATH>'"},
      {{"serv"}, "tip: a similar subcommand exists: 'serve'"},
      {{"serve", "--tokenfile", "x"}, "tip: a similar argument exists: '--token-file'"},
      {{"serve", "--config", "a", "--config", "b"}, "cannot be used multiple times"},
      {{"doctor", "--connect-brel=yes"}, "unexpected value 'yes'"},
      {{"doctor", "extra"}, "unexpected argument 'extra' found"},
      {{"--version", "x"}, ""},
  };
  for (const auto& c : cases) {
    RunResult r = Program(c.args);
    if (c.args[0] == "--version") {
      EXPECT_EQ(r.status, 0);
      continue;
    }
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
  }
}

TEST_F(ProgramTest, InitTokenCreatesOnceAndNeverPrintsTheSecret) {
  std::string path = dir_.file("private/token");
  RunResult created = Program({"init-token", "--path", path});
  EXPECT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(created.out, "Token file created; secret not printed.\n");
  std::string secret = ReadFile(path);
  ASSERT_EQ(secret.size(), 64u);

  RunResult again = Program({"init-token", "--path", path});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Error: io error: File exists\n\nCaused by:\n    File exists\n");
  EXPECT_EQ(ReadFile(path), secret);
  EXPECT_EQ(again.out.find(secret), std::string::npos);

  RunResult relative = Program({"init-token", "--path", "token"});
  EXPECT_EQ(relative.status, 1);
  EXPECT_EQ(relative.err, "Error: invalid_argument: token path must be absolute\n");
}

TEST_F(ProgramTest, ServeStartUpChecks) {
  RunResult missing_token = Program({"serve", "--config", ConfigPath(), "--transport", "http", "--token-file",
                                     dir_.file("missing-token")});
  EXPECT_EQ(missing_token.status, 1);
  EXPECT_TRUE(missing_token.out.empty());
  EXPECT_EQ(missing_token.err, "Error: io error: No such file or directory\n\nCaused by:\n    No such file or directory\n");
  EXPECT_FALSE(fs::exists(dir_.file("state/state.sqlite")));

  RunResult no_token = Program({"serve", "--config", ConfigPath(), "--transport", "http"});
  EXPECT_EQ(no_token.status, 1);
  EXPECT_EQ(no_token.err, "Error: HTTP requires --token-file\n");

  RunResult bad_config = Program({"serve", "--config", dir_.file("nowhere.json")});
  EXPECT_EQ(bad_config.status, 1);
  EXPECT_TRUE(bad_config.err.starts_with("Error: io error: No such file or directory\n\nCaused by:\n")) << bad_config.err;

  WriteFile(dir_.file("dup.json"), R"({"library_id":"a","library_id":"b"})");
  RunResult duplicate = Program({"serve", "--config", dir_.file("dup.json")});
  EXPECT_EQ(duplicate.status, 1);
  EXPECT_TRUE(duplicate.err.starts_with("Error: json error: duplicate key `library_id`\n\nCaused by:\n    duplicate"))
      << duplicate.err;

  // With stdio the token file is not read; the state database is prepared before the transport.
  RunResult stdio = Program({"serve", "--config", ConfigPath(), "--token-file", dir_.file("missing-token")});
  EXPECT_EQ(stdio.err.find("missing-token"), std::string::npos) << stdio.err;
  EXPECT_EQ(stdio.err.find("io error"), std::string::npos) << stdio.err;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(dir_.file("state/state.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 3);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

TEST_F(ProgramTest, ConnectNameLaunchesTheLegacyStdioServer) {
  std::string binary = BinaryPath("zelkor-mcp-server");
  fs::create_symlink(binary, dir_.file("Zelkor-Connect"));
  fs::create_symlink(binary, dir_.file("zelkor-connect.bin"));
  fs::create_symlink(binary, dir_.file("zelkor-connect.old.bin"));
  const std::string kNoLibrary = "Error: invalid_argument: Open Zelkor and initialize its library.";
  // Without a configuration the serve command stops at discovery: the launch reached serve.
  for (const char* name : {"Zelkor-Connect", "zelkor-connect.bin"}) {
    RunResult r = Program({}, dir_.file(name));
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_TRUE(r.err.starts_with(kNoLibrary)) << r.err;
  }
  RunResult old = Program({}, dir_.file("zelkor-connect.old.bin"));
  EXPECT_EQ(old.status, 2);
  EXPECT_NE(old.err.find("Usage: zelkor-mcp-server <COMMAND>"), std::string::npos);
  RunResult with_argument = Program({"--version"}, dir_.file("Zelkor-Connect"));
  EXPECT_EQ(with_argument.status, 0);
  EXPECT_EQ(with_argument.out, "zelkor-mcp-server 0.1.3\n");
}

}  // namespace
}  // namespace zelkor::mcp
