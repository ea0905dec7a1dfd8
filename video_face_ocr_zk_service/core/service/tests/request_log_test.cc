// The service's log line shape with and without a request context, the scopes that install the
// context per thread, and the face library's sink at each level.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "common/common_log.h"
#include "support/test_support.h"
#include "video_face_ocr_zk_service/core/service/request_log.h"

namespace di12 {
namespace {

using zelkor::testing::ReadFile;
using zelkor::testing::TempDir;

TEST(Di12RequestLogTest, LineShapeFollowsTheThreadsContext) {
  clearRequestContext();
  EXPECT_EQ(formatLine("worker", "request_start", "got 3 tasks"),
            "[VideoFaceOcrZk] phase=worker event=request_start got 3 tasks");
  EXPECT_EQ(formatLine("worker", "request_start", ""), "[VideoFaceOcrZk] phase=worker event=request_start");
  EXPECT_FALSE(currentTransactionId());

  setRequestContext({""});
  EXPECT_EQ(currentTransactionId(), "");
  EXPECT_EQ(formatLine("face", "done", "x"), "[VideoFaceOcrZk] phase=face event=done x");

  {
    RequestScope outer("tx-1");
    EXPECT_EQ(formatLine("ocr", "runtime", "m"), "[VideoFaceOcrZk] txid=tx-1 phase=ocr event=runtime m");
    // Another thread sees none of this thread's context.
    std::string other;
    std::thread([&] { other = formatLine("shot", "x", ""); }).join();
    EXPECT_EQ(other, "[VideoFaceOcrZk] phase=shot event=x");
    {
      RequestScope inner("tx-2");
      EXPECT_EQ(currentTransactionId(), "tx-2");
    }
    // The inner scope does not restore the outer context.
    EXPECT_FALSE(currentTransactionId());
  }
  EXPECT_FALSE(currentTransactionId());
}

TEST(Di12RequestLogTest, LevelsAndTheFaceLibrarySink) {
  TempDir dir;
  AppConfig config;
  config.log_file = dir.file("di12.log");
  config.log_level = LogLevel::DEBUG;
  CommonLog::init(config);

  RequestScope scope("tx-9");
  logDebug("worker", "d", "one");
  logWarn("model", "w", "two");
  logOcrInfo("provider=CPU");
  logOcrInfo(nullptr);

  testing::internal::CaptureStdout();
  di12_log_tamsel(1, "/a/b/detector.cc", "detect", 42, "plain line");
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "/a/b/detector.cc detect[42]: plain line\n");

  di12_log_tamsel(2, "/src/face/toolkit/runner.cc", "load", 7, "slow");
  di12_log_tamsel(3, nullptr, "load", 8, "broken");
  di12_log_tamsel(9, "", "load", 9, "worse");
  di12_log_tamsel(3, "x.cc", "load", 10, nullptr);

  config.log_file.clear();
  CommonLog::init(config);
  const std::string text = ReadFile(dir.file("di12.log"));
  for (const char* want : {
           "] [debug] [VideoFaceOcrZk] txid=tx-9 phase=worker event=d one\n",
           "] [warning] [VideoFaceOcrZk] txid=tx-9 phase=model event=w two\n",
           "] [info] [VideoFaceOcrZk] txid=tx-9 phase=ocr event=runtime provider=CPU\n",
           "] [warning] [VideoFaceOcrZk] txid=tx-9 phase=face event=tamsel src=runner.cc msg=slow\n",
           "] [error] [VideoFaceOcrZk] txid=tx-9 phase=face event=tamsel src= msg=broken\n",
           "] [error] [VideoFaceOcrZk] txid=tx-9 phase=face event=tamsel src= msg=worse\n",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  // Level 1 bypasses the service log, a null message logs nothing, and each line is written once.
  EXPECT_EQ(text.find("plain line"), std::string::npos);
  size_t lines = 0;
  for (char ch : text) lines += ch == '\n';
  EXPECT_EQ(lines, 6u) << text;
}

}  // namespace
}  // namespace di12
