// The server chain of the engine, run in this process on a real Unix socket with a real gRPC
// client: business gate, panic recovery, failing streams, the runtime-error simulator, the
// logging link and a runtime reset ending the start sequence.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "asr.grpc.pb.h"
#include "engine/brel/hooks.h"
#include "engine/brel/start.h"
#include "engine/functions/runtimegate/gate.h"
#include "engine/functions/zudivi/runtime_reset.h"
#include "engine/lib/middleware/metrics/metrics.h"
#include "engine/tools/log/log.h"
#include "greeting.grpc.pb.h"
#include "speaker.grpc.pb.h"
#include "support/test_support.h"
#include <sqlite3.h>
#include "system.grpc.pb.h"
#include "zrpc/errors/errors.h"

namespace zt = zelkor::testing;
using namespace std::chrono_literals;
namespace ze = zrpc::errors;

namespace {

// A handler that ignores its cancelled context until the test lets it go (30 s at most).
std::atomic<bool> g_slow_entered{false};
std::atomic<bool> g_slow_release{false};
std::atomic<bool> g_slow_done{false};

// Collects the engine's log at level info for one test, then puts the quiet default back.
class EngineLog {
 public:
  EngineLog() {
    engine::log::Engine().SetOutput([this](std::string_view l) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_ += l;
    });
    engine::log::Engine().SetLevel(engine::log::Level::kInfo);
  }
  ~EngineLog() {
    engine::log::Engine().SetOutput([](std::string_view) {});
    engine::log::Engine().SetLevel(engine::log::Level::kWarning);
  }
  std::string Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::string lines_;
};

// Handlers for the methods the tests call; installed once for the whole program.
void InstallTestHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    engine::brel::GlobalHooks().service_installers.push_back([](const go::Context&, zrpc::server::Server* server) {
      server->Unary<system_pb::CleanupRequest, zrpc::common::EmptyResponse>(
          "/system.System/Cleanup", [](const go::Context&, system_pb::CleanupRequest*, zrpc::common::EmptyResponse*) -> go::Error {
            throw std::runtime_error("boom");
          });
      server->Unary<asr::PostProcessRequest, asr::PostProcessResponse>(
          "/asr.Asr/PostProcess", [](const go::Context&, asr::PostProcessRequest*, asr::PostProcessResponse*) {
            return ze::New(1000, "bad input");
          });
      server->Unary<asr::IsCorrectionSupportedRequest, asr::IsCorrectionSupportedResponse>(
          "/asr.Asr/IsCorrectionSupported",
          [](const go::Context&, asr::IsCorrectionSupportedRequest*, asr::IsCorrectionSupportedResponse*) {
            g_slow_entered = true;
            for (int i = 0; i < 6000 && !g_slow_release; ++i) std::this_thread::sleep_for(5ms);
            g_slow_done = true;
            return go::Error();
          });
      server->HandleStream("/speaker.Speaker/Detect", [](zrpc::server::ServerStream* stream) {
        speaker::DetectRequest req;
        if (go::Error err = stream->RecvMsg(&req)) return err;
        for (int i = 0; i < 3; ++i) {
          speaker::DetectResponse resp;
          if (go::Error err = stream->SendMsg(resp)) return err;
        }
        return ze::New(1200, "invalid data");
      });
      server->HandleStream("/asr.Asr/Correct", [](zrpc::server::ServerStream*) {
        return ze::StatusToError(grpc::Status(grpc::StatusCode::NOT_FOUND, "no such asset"));
      });
      // Echoes every message; after the client half-closes, sends two more.
      server->HandleStream("/asr.Asr/StreamRecognize", [](zrpc::server::ServerStream* stream) {
        for (;;) {
          asr::StreamRecognizeRequest req;
          go::Error err = stream->RecvMsg(&req);
          if (err == zrpc::server::ErrEOF()) break;
          if (err) return err;
          if (go::Error serr = stream->SendMsg(asr::StreamRecognizeResponse())) return serr;
        }
        for (int i = 0; i < 2; ++i) {
          if (go::Error serr = stream->SendMsg(asr::StreamRecognizeResponse())) return serr;
        }
        return go::Error();
      });
    });
  });
}

class Chain : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallTestHandlers();
    engine::log::Engine().SetOutput([](std::string_view) {});
  }
  void TearDown() override {
    cancel_();
    if (runner_.joinable()) runner_.join();
    engine::log::Engine().SetOutput(nullptr);
  }

  void StartEngine(std::vector<std::string> extra = {}, engine::brel::StartOptions options = {}) {
    socket_ = dir_.file("e.sock");
    std::vector<std::string> args{"--host", socket_, "--analysis-mode", "cloud"};
    args.insert(args.end(), extra.begin(), extra.end());
    flags_.ParseOrExit(args);
    auto [ctx, cancel] = go::WithCancel(go::Context());
    cancel_ = cancel;
    runner_ = std::thread([this, ctx = ctx, options] { result_.set_value(engine::brel::Start(ctx, flags_, options)); });
    // Connect only once the socket exists, so the first attempt does not fall into reconnect
    // back-off.
    for (int i = 0; i < 2000 && !std::filesystem::exists(socket_); ++i) std::this_thread::sleep_for(5ms);
    channel_ = grpc::CreateChannel("unix:" + socket_, grpc::InsecureChannelCredentials());
    ASSERT_TRUE(channel_->WaitForConnected(std::chrono::system_clock::now() + 20s));
  }

  template <typename Stub>
  std::unique_ptr<typename Stub::Stub> NewStub() {
    return Stub::NewStub(channel_);
  }

  static void Deadline(grpc::ClientContext* ctx) { ctx->set_deadline(std::chrono::system_clock::now() + 10s); }

  zt::TempDir dir_;
  std::string socket_;
  engine::Flags flags_;
  go::CancelFunc cancel_ = [] {};
  std::thread runner_;
  std::promise<go::Error> result_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(Chain, ClosedGateRefusesBusinessCallsAndLetsExemptOnesPass) {
  StartEngine();
  auto& gate = engine::runtimegate::Global();
  ASSERT_FALSE(gate.Close("handoff-1"));
  {
    grpc::ClientContext ctx;
    Deadline(&ctx);
    zrpc::common::EmptyResponse resp;
    ASSERT_TRUE(NewStub<system_pb::System>()->Cleanup(&ctx, system_pb::CleanupRequest(), &resp).ok());
    EXPECT_EQ(resp.head().code(), 12003);
    EXPECT_EQ(resp.head().msg(), "ENGINE_HANDOFF_IN_PROGRESS");
  }
  {
    grpc::ClientContext ctx;
    Deadline(&ctx);
    system_pb::EngineHandoffResponse resp;
    ASSERT_TRUE(NewStub<system_pb::System>()->EngineStatus(&ctx, zrpc::common::EmptyRequest(), &resp).ok());
    EXPECT_EQ(resp.head().code(), 999);  // passed the gate; nothing implements it yet
  }
  {
    grpc::ClientContext ctx;
    Deadline(&ctx);
    GreetingResponse resp;
    ASSERT_TRUE(NewStub<Greeting>()->SayHello(&ctx, zrpc::common::EmptyRequest(), &resp).ok());
    EXPECT_EQ(resp.head().code(), 0);
  }
  {
    grpc::ClientContext ctx;
    Deadline(&ctx);
    auto reader = NewStub<speaker::Speaker>()->Detect(&ctx, speaker::DetectRequest());
    speaker::DetectResponse resp;
    std::vector<int> codes;
    while (reader->Read(&resp)) codes.push_back(resp.head().code());
    grpc::Status s = reader->Finish();
    EXPECT_EQ(codes, std::vector<int>{12003});  // the handler never ran
    EXPECT_EQ(static_cast<int>(s.error_code()), 12003);
    EXPECT_EQ(s.error_message(), "ENGINE_HANDOFF_IN_PROGRESS");
  }
  ASSERT_FALSE(gate.Wait(go::Context(), "handoff-1"));
  ASSERT_FALSE(gate.Open("handoff-1"));
}

TEST_F(Chain, ThrowingHandlerAnswers1005AndTheEngineLives) {
  StartEngine();
  for (int i = 0; i < 2; ++i) {
    grpc::ClientContext ctx;
    Deadline(&ctx);
    zrpc::common::EmptyResponse resp;
    ASSERT_TRUE(NewStub<system_pb::System>()->Cleanup(&ctx, system_pb::CleanupRequest(), &resp).ok());
    EXPECT_EQ(resp.head().code(), 1005);
    EXPECT_EQ(resp.head().msg(), "panic triggered: boom");
  }
  grpc::ClientContext ctx;
  Deadline(&ctx);
  GreetingResponse resp;
  EXPECT_TRUE(NewStub<Greeting>()->SayHello(&ctx, zrpc::common::EmptyRequest(), &resp).ok());
}

TEST_F(Chain, FailingStreamSendsItsHeadBeforeTheStatus) {
  StartEngine();
  grpc::ClientContext ctx;
  Deadline(&ctx);
  speaker::DetectRequest req;
  req.mutable_head()->mutable_commhead()->set_requestid("stream-1");
  auto reader = NewStub<speaker::Speaker>()->Detect(&ctx, req);
  std::vector<speaker::DetectResponse> got;
  speaker::DetectResponse resp;
  while (reader->Read(&resp)) got.push_back(resp);
  grpc::Status s = reader->Finish();
  ASSERT_EQ(got.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].head().code(), 0);
    EXPECT_EQ(got[i].head().msg(), "ok");
    EXPECT_EQ(got[i].head().commhead().requestid(), "stream-1");
  }
  EXPECT_EQ(got[3].head().code(), 1200);
  EXPECT_EQ(got[3].head().msg(), "invalid data");
  EXPECT_EQ(got[3].head().commhead().requestid(), "stream-1");
  EXPECT_EQ(static_cast<int>(s.error_code()), 1200);
  EXPECT_EQ(s.error_message(), "invalid data");
}

TEST_F(Chain, ResponsesAfterHalfCloseKeepTheRequestHead) {
  StartEngine();
  grpc::ClientContext ctx;
  Deadline(&ctx);
  auto stream = NewStub<asr::Asr>()->StreamRecognize(&ctx);
  asr::StreamRecognizeRequest req;
  req.mutable_head()->mutable_commhead()->set_requestid("bidi-1");
  ASSERT_TRUE(stream->Write(req));
  ASSERT_TRUE(stream->WritesDone());
  asr::StreamRecognizeResponse resp;
  int n = 0;
  while (stream->Read(&resp)) {
    EXPECT_EQ(resp.head().commhead().requestid(), "bidi-1");
    ++n;
  }
  EXPECT_TRUE(stream->Finish().ok());
  EXPECT_EQ(n, 3);
}

TEST_F(Chain, LoggingLinkReportsFailuresAtErrorLevel) {
  std::mutex mu;
  std::string lines;
  zrpc::log::RpcLogger().SetOutput([&](std::string_view l) {
    std::lock_guard<std::mutex> lock(mu);
    lines += l;
  });
  StartEngine();
  {
    grpc::ClientContext ctx;
    Deadline(&ctx);
    asr::PostProcessResponse resp;
    ASSERT_TRUE(NewStub<asr::Asr>()->PostProcess(&ctx, asr::PostProcessRequest(), &resp).ok());
    EXPECT_EQ(resp.head().code(), 1000);
    grpc::ClientContext ok_ctx;
    Deadline(&ok_ctx);
    GreetingResponse hello;
    ASSERT_TRUE(NewStub<Greeting>()->SayHello(&ok_ctx, zrpc::common::EmptyRequest(), &hello).ok());
  }
  zrpc::log::RpcLogger().SetOutput(nullptr);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_NE(lines.find(" error finished unary call with code Code(1000)\n"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("code OK"), std::string::npos) << lines;  // info is below the threshold
}

TEST_F(Chain, SimulatorFailsCallsAfterItsDelay) {
  // The calls that must still succeed run right after start-up; the delay leaves room for a
  // loaded machine to connect and make them before the errors begin.
  engine::brel::StartOptions options;
  options.simulator_delay_seconds = 5.0;
  const auto before_start = std::chrono::steady_clock::now();
  StartEngine({"--simulate-runtime-error", " FATAL "}, options);
  auto hello = [&] {
    grpc::ClientContext ctx;
    Deadline(&ctx);
    GreetingResponse resp;
    EXPECT_TRUE(NewStub<Greeting>()->SayHello(&ctx, zrpc::common::EmptyRequest(), &resp).ok());
    return resp.head();
  };
  grpc::ClientContext sctx;
  sctx.set_deadline(std::chrono::system_clock::now() + 60s);  // outlives the delay
  auto stream = NewStub<asr::Asr>()->StreamRecognize(&sctx);
  ASSERT_TRUE(stream->Write(asr::StreamRecognizeRequest()));
  asr::StreamRecognizeResponse resp;
  ASSERT_TRUE(stream->Read(&resp));  // before the delay the stream works
  EXPECT_EQ(resp.head().code(), 0);
  EXPECT_EQ(hello().code(), 0);

  // Calls go on succeeding until the delay is over, then fail.
  auto head = hello();
  for (auto limit = std::chrono::steady_clock::now() + 30s; head.code() == 0 && std::chrono::steady_clock::now() < limit;) {
    std::this_thread::sleep_for(50ms);
    head = hello();
  }
  EXPECT_EQ(head.code(), 12001);
  EXPECT_EQ(head.msg(), "simulated BREL runtime fatal");
  EXPECT_GE(std::chrono::steady_clock::now() - before_start, 5s);  // not before the delay
  // The stream that began earlier fails at its next receive.
  ASSERT_TRUE(stream->Write(asr::StreamRecognizeRequest()));
  ASSERT_TRUE(stream->Read(&resp));
  EXPECT_EQ(resp.head().code(), 12001);
  stream->WritesDone();
  grpc::Status s = stream->Finish();
  EXPECT_EQ(static_cast<int>(s.error_code()), 12001);
}

TEST_F(Chain, RuntimeResetStopsTheEngineForRecovery) {
  StartEngine();
  go::Error reset = ze::New(12001, "VORN runtime fatal: service_id=2");
  EXPECT_EQ(engine::zudivi::ReportRuntimeReset(reset), reset);
  auto future = result_.get_future();
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(future.get(), reset);
  runner_.join();
  // After the sequence the handler is gone: reports come back unchanged.
  go::Error other = ze::New(12002, "later");
  EXPECT_EQ(engine::zudivi::ReportRuntimeReset(other), other);
}

TEST_F(Chain, StopIsForcedWhenAHandlerOutlivesTheLimit) {
  EngineLog log;
  g_slow_entered = g_slow_release = g_slow_done = false;
  engine::brel::StartOptions options;
  options.graceful_limit = 300ms;
  StartEngine({}, options);
  auto stub = NewStub<asr::Asr>();
  std::thread caller([&] {
    grpc::ClientContext ctx;
    Deadline(&ctx);
    asr::IsCorrectionSupportedResponse resp;
    stub->IsCorrectionSupported(&ctx, asr::IsCorrectionSupportedRequest(), &resp);
  });
  for (int i = 0; i < 500 && !g_slow_entered; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(g_slow_entered);
  cancel_();
  auto future = result_.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(future.get());
  EXPECT_FALSE(g_slow_done);  // the stop was not held by the handler, which still runs
  EXPECT_NE(log.Lines().find("grpc graceful stop timeout, forcing stop"), std::string::npos) << log.Lines();
  g_slow_release = true;
  caller.join();
  for (int i = 0; i < 2000 && !g_slow_done; ++i) std::this_thread::sleep_for(5ms);
}

TEST_F(Chain, RunningCallFinishesDuringTheGracefulStop) {
  EngineLog log;
  g_slow_entered = g_slow_release = g_slow_done = false;
  engine::brel::StartOptions options;
  options.graceful_limit = 20s;
  StartEngine({}, options);
  auto stub = NewStub<asr::Asr>();
  grpc::Status status;
  std::thread caller([&] {
    grpc::ClientContext ctx;
    Deadline(&ctx);
    asr::IsCorrectionSupportedResponse resp;
    status = stub->IsCorrectionSupported(&ctx, asr::IsCorrectionSupportedRequest(), &resp);
  });
  for (int i = 0; i < 500 && !g_slow_entered; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(g_slow_entered);
  cancel_();
  auto future = result_.get_future();
  // The stop waits for the running call: it is not cut off when the stop begins.
  EXPECT_EQ(future.wait_for(300ms), std::future_status::timeout);
  EXPECT_FALSE(g_slow_done);
  {
    // Meanwhile a new call is refused.
    grpc::ClientContext ctx;
    Deadline(&ctx);
    GreetingResponse resp;
    grpc::Status refused = NewStub<Greeting>()->SayHello(&ctx, zrpc::common::EmptyRequest(), &resp);
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNAVAILABLE) << refused.error_message();
  }
  EXPECT_FALSE(g_slow_done);
  g_slow_release = true;
  caller.join();
  EXPECT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(future.get());
  EXPECT_TRUE(g_slow_done);
  EXPECT_NE(log.Lines().find("grpc stopped gracefully"), std::string::npos) << log.Lines();
}

TEST_F(Chain, EndOfRunContextStopsWithoutError) {
  StartEngine();
  cancel_();
  auto future = result_.get_future();
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(future.get());
}

// The metrics link records the code name of each failure: an engine error by its number, a
// status error by gRPC's name; a stream's error too.
TEST_F(Chain, MetricsLinkRecordsFailuresByCodeName) {
  auto& hooks = engine::brel::GlobalHooks();
  auto saved = hooks.start_local_metrics;
  hooks.start_local_metrics = engine::middleware::metrics::StartLocalMetrics;
  std::string db = dir_.file("m.sqlite");
  StartEngine({"--local-metrics", "--local-metrics-db", db});
  hooks.start_local_metrics = saved;
  {
    grpc::ClientContext ctx;
    Deadline(&ctx);
    asr::PostProcessResponse resp;
    ASSERT_TRUE(NewStub<asr::Asr>()->PostProcess(&ctx, asr::PostProcessRequest(), &resp).ok());
  }
  {
    grpc::ClientContext ctx;
    Deadline(&ctx);
    auto reader = NewStub<asr::Asr>()->Correct(&ctx, asr::CorrectRequest());
    asr::CorrectResponse resp;
    while (reader->Read(&resp)) {
    }
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::NOT_FOUND);
  }
  cancel_();
  auto future = result_.get_future();
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(future.get());

  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h, "SELECT tag3, tag1, tag2, tag4, count FROM api_metrics_1m ORDER BY tag3", -1, &st, nullptr);
  std::vector<std::string> rows;
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < 5; ++i) row += std::string(i ? " " : "") + reinterpret_cast<const char*>(sqlite3_column_text(st, i));
    rows.push_back(row);
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  EXPECT_EQ(rows, (std::vector<std::string>{"/asr.Asr/Correct fail NotFound stream 1",
                                            "/asr.Asr/PostProcess fail Code(1000) unary 1"}));
}

// One observation per call: microseconds rounded toward zero, tags by outcome.
TEST(MetricsLink, ReportRequestTags) {
  struct Seen : engine::middleware::metrics::Reporter {
    std::vector<std::pair<int64_t, zrpc::report_metric::Tags>> calls;
    void Report(int64_t v, std::string_view name, const zrpc::report_metric::Tags& tags) override {
      EXPECT_EQ(name, "request");
      calls.push_back({v, tags});
    }
  } seen;
  struct Case {
    int64_t ns;
    go::Error err;
    int64_t micros;
    zrpc::report_metric::Tags tags;
  } cases[] = {
      {1499, nullptr, 1, {"succ", "", "/a.A/M", "unary", ""}},
      {999, nullptr, 0, {"succ", "", "/a.A/M", "unary", ""}},
      {5000, ze::New(1000, "bad"), 5, {"fail", "Code(1000)", "/a.A/M", "unary", ""}},
      {5000, ze::StatusToError(grpc::Status(grpc::StatusCode::NOT_FOUND, "x")), 5, {"fail", "NotFound", "/a.A/M", "unary", ""}},
      {5000, go::New("plain"), 5, {"fail", "Code(999)", "/a.A/M", "unary", ""}},
  };
  for (const Case& c : cases) {
    seen.calls.clear();
    engine::middleware::metrics::ReportRequest(&seen, c.ns, "/a.A/M", "unary", c.err);
    ASSERT_EQ(seen.calls.size(), 1u);
    EXPECT_EQ(seen.calls[0].first, c.micros);
    EXPECT_EQ(seen.calls[0].second, c.tags) << c.err.Text();
  }
  engine::middleware::metrics::ReportRequest(nullptr, 1, "/a.A/M", "unary", nullptr);  // no reporter: nothing
}

}  // namespace
