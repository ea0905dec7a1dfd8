// Precompile mode against vorn_echo copies and small scripted jobs.
#include "engine/functions/zudivi/precompile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "engine/functions/zudivi/tests/test_bundle.h"
#include "support/test_support.h"

namespace engine::zudivi {
namespace {

using testing::TestBundle;

struct Capture {
  std::mutex mu;
  std::string out, err;
  Sink Out() {
    return [this](std::string_view b) {
      std::lock_guard<std::mutex> l(mu);
      out.append(b);
    };
  }
  Sink Err() {
    return [this](std::string_view b) {
      std::lock_guard<std::mutex> l(mu);
      err.append(b);
    };
  }
};

// Replaces a bundle program with a script (a test fixture; the engine itself never uses a
// shell) that prints `line` on the stream and exits with `status`.
void Script(TestBundle& bundle, const std::string& program, const std::string& body) {
  const std::string path = bundle.BundlePath() + "/" + program;
  std::filesystem::remove(path);
  zelkor::testing::WriteFile(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
}

TEST(Precompile, ResultLinesAcrossWritesAndStreams) {
  Capture c;
  PrecompileOutput out("vorn_r5", c.Out(), c.Err());
  out.Write("noise VORN_R5_PRECOMPILE_RESU");
  EXPECT_FALSE(out.error_reported());
  out.Write("LT={\"error\":\"no model\"}  \nnext");
  EXPECT_TRUE(out.error_reported());
  out.Finish();
  EXPECT_EQ(c.out, "noise VORN_R5_PRECOMPILE_RESULT={\"error\":\"no model\"}  \nnext");
  EXPECT_EQ(c.err, "vorn_r5 precompile error: no model\n");

  Capture d;
  PrecompileOutput bad("vorn_di12", d.Out(), d.Err());
  bad.Write("VORN_DI12_PRECOMPILE_RESULT=[1]");
  bad.Finish();  // a last line without a line end is read at the end
  EXPECT_FALSE(bad.error_reported());
  EXPECT_NE(d.err.find("vorn_di12: invalid precompile result: "), std::string::npos) << d.err;
}

TEST(Precompile, FirstFailingJobDecidesTheStatus) {
  const struct {
    const char* r5;
    const char* di12;
    int status;
  } cases[] = {
      {"exit 0", "exit 3", 3},
      {"exit 2", "exit 3", 2},
      {"exit 0", "kill -9 $$", 1},
      {"exit 0", "exit 0", 0},
  };
  for (const auto& c : cases) {
    TestBundle bundle;
    Script(bundle, "vorn_r5", c.r5);
    Script(bundle, "vorn_di12", std::string("echo ran >> ") + bundle.AppData() + ".di12; " + c.di12);
    Capture cap;
    EXPECT_EQ(RunPrecompileJobs(go::Context::Background(), bundle, true, true, false, bundle.BundlePath(), cap.Out(),
                                cap.Err()),
              c.status)
        << c.r5 << " / " << c.di12;
    // The video job runs even after the rerank job failed.
    EXPECT_EQ(zelkor::testing::ReadFile(bundle.AppData() + ".di12"), "ran\n");
  }
}

TEST(Precompile, EchoServicesReportTheirResults) {
  TestBundle bundle;
  bundle.extra_args["vorn_s14"] = {"--precompile-error", "compile failed"};
  Capture cap;
  const int status = RunPrecompileJobs(go::Context::Background(), bundle, false, false, true, bundle.BundlePath(),
                                       cap.Out(), cap.Err());
  EXPECT_EQ(status, 1);
  EXPECT_NE(cap.out.find("VORN_A10_PRECOMPILE_RESULT={\"error\":\"\"}"), std::string::npos) << cap.out;
  EXPECT_NE(cap.err.find("vorn_s14 precompile error: compile failed\n"), std::string::npos) << cap.err;
  // The job reported its own error: no second remark from the engine.
  EXPECT_EQ(cap.err.find("vorn_s14 precompile: "), std::string::npos) << cap.err;
}

TEST(Precompile, HybridAudioRunsOnlyTheSpeakerService) {
  TestBundle bundle;
  bundle.hybrid = true;
  Script(bundle, "vorn_a10", "exit 5");
  Capture cap;
  EXPECT_EQ(RunPrecompileJobs(go::Context::Background(), bundle, false, false, true, bundle.BundlePath(), cap.Out(),
                              cap.Err()),
            0);
  EXPECT_NE(cap.out.find("VORN_S14_PRECOMPILE_RESULT="), std::string::npos);
}

TEST(Precompile, SpeechHealthCleanupFailureSkipsTheJob) {
  TestBundle bundle;
  zelkor::testing::WriteFile(bundle.ConfigPath("vorn_a10"), "thread_pool: 1\n");
  Capture cap;
  EXPECT_EQ(RunPrecompileJobs(go::Context::Background(), bundle, false, false, true, bundle.BundlePath(), cap.Out(),
                              cap.Err()),
            1);
  EXPECT_NE(cap.err.find("vorn_a10 precompile: A10 health cleanup: code: 1000, message: A10 config is missing data_dir\n"),
            std::string::npos)
      << cap.err;
  EXPECT_EQ(cap.out.find("VORN_A10_PRECOMPILE_RESULT"), std::string::npos);
}

TEST(Precompile, PrecompileDisposesTheRecord) {
  TestBundle bundle;
  Script(bundle, "vorn_r5", "exit 4");
  EXPECT_EQ(Precompile(go::Context::Background(), bundle, true, false, false), 4);
  EXPECT_EQ(bundle.disposed.load(), 1);
}

}  // namespace
}  // namespace engine::zudivi
