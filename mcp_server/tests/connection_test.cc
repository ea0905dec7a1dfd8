// Endpoint texts, the connections they make, and the call budget around every backend call.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "error_outcome.h"
#include "fake_backend.h"
#include "mcp_server/backend/backend.h"
#include "mcp_server/backend/endpoint.h"
#include "mcp_server/execution/execution.h"
#include "search_orchestrator.pb.h"

namespace zelkor::mcp::backend {
namespace {

using execution::Clock;
using nlohmann::json;
using test::FakeBackend;
using test::Outcome;

constexpr const char* kBudgetSpent = "temporarily_unavailable: Request cancelled or deadline exceeded; retry with a narrower scope";

search_orchestrator::SearchResponse Final() {
  search_orchestrator::SearchResponse r;
  r.mutable_data()->mutable_complete()->add_clips()->set_asset_id(1);
  return r;
}

// A loopback TCP socket that listens and never accepts: connections complete in the kernel and
// then hear nothing.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(fd_, 8);
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { close(fd_); }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Whether a connection is waiting to be accepted.
  bool dialled() const {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    close(c);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port nothing listens on (bound and closed again).
int UnusedPort() {
  SilentListener l;
  std::string e = l.endpoint();
  return std::stoi(e.substr(e.rfind(':') + 1));
}

class ConnectionTest : public ::testing::Test {
 protected:
  void TearDown() override { set_limits(Limits{}); }
  testing::TempDir dir_;
};

TEST_F(ConnectionTest, EndpointTextsAreCheckedBeforeAnythingIsDialled) {
  const std::string scheme = "invalid_argument: Backend endpoints must use unix:// or http://loopback:port";
  const std::string relative = "invalid_argument: Local socket path must be absolute";
  const std::string literal = "invalid_argument: Use a literal loopback IP and port for backend endpoints";
  const std::string loopback = "invalid_argument: Backend connections must stay on loopback";
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"", scheme},
      {"unix:/", scheme},
      {"HTTP://127.0.0.1:1", scheme},
      {"https://127.0.0.1:1", scheme},
      {"tcp://127.0.0.1:1", scheme},
      {"unix://", relative},
      {"unix://run/x.sock", relative},
      {"unix://localhost/run/x.sock", relative},
      {"http://", literal},
      {"http://localhost:50051", literal},
      {"http://127.0.0.1", literal},
      {"http://127.0.0.1:50051/", literal},
      {"http://10.0.0.1:50051", loopback},
      {"http://[::ffff:127.0.0.1]:50051", loopback},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome([&] { connect(c.text); }), c.expected) << c.text;
  }
  EXPECT_EQ(parse_endpoint("http://127.8.9.10:50051").authority, "127.8.9.10:50051");
  EXPECT_EQ(parse_endpoint("http://[0:0::1]:0").authority, "[::1]:0");
  EXPECT_EQ(parse_endpoint("unix:///").path, "/");
}

TEST_F(ConnectionTest, UnreachableServicesSayHowToReachThem) {
  const std::string socket = "temporarily_unavailable: Cannot connect to the advertised Zelkor local socket: ";
  EXPECT_EQ(Outcome([&] { connect("unix://" + dir_.file("missing.sock")); }), socket + "No such file or directory");
  EXPECT_EQ(Outcome([&] { connect("unix:///"); }), socket + "Connection refused");
  EXPECT_EQ(Outcome([&] { connect("unix:///" + std::string(200, 'x')); }), socket + "File name too long");
  EXPECT_EQ(Outcome([&] { connect(std::string("unix:///tmp/a\0b", 15)); }), socket + "Invalid argument");
  EXPECT_EQ(Outcome([&] { connect("http://127.0.0.1:" + std::to_string(UnusedPort())); }),
            "temporarily_unavailable: Start Zelkor and verify the configured backend endpoint.");
  // The call returns the connection's error as its own.
  Runtime runtime;
  EXPECT_EQ(Outcome([&] { task_output_by_asset_call(runtime, "unix://" + dir_.file("none"), "a", "vlm"); }),
            socket + "No such file or directory");
}

TEST_F(ConnectionTest, EachCallOpensItsOwnConnectionWithTheEndpointsAuthority) {
  FakeBackend v4(dir_, {{test::Send(Final())}}, "127.0.0.1:0");
  FakeBackend v6(dir_, {{test::Send(Final())}}, "[::1]:0");
  FakeBackend local(dir_, {{test::Send(Final())}});
  RuntimeSlot slot;
  Backend::search(slot, v4.endpoint(), "q", {}, {});
  Backend::search(slot, v4.endpoint(), "q", {}, {});
  Backend::search(slot, v6.endpoint(), "q", {}, {});
  Backend::search(slot, local.endpoint(), "q", {}, {});
  auto calls = v4.records();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0]["peer"], calls[1]["peer"]);  // two source ports: two connections
  EXPECT_EQ(calls[0]["authority"], "127.0.0.1:" + std::to_string(v4.port()));
  EXPECT_EQ(v6.records().at(0)["authority"], "[::1]:" + std::to_string(v6.port()));
  EXPECT_EQ(local.records().at(0)["authority"], "localhost");
}

TEST_F(ConnectionTest, BudgetsNestAndComeBackAfterAnException) {
  auto far = Clock::now() + std::chrono::hours(1);
  auto [token, cancel] = go::WithCancel(go::Context::Background());
  EXPECT_EQ(Outcome([] { execution::checkpoint(); }), "ok");  // no budget: never fails
  execution::scoped_until(token, far, [&] {
    EXPECT_EQ(Outcome([] { execution::checkpoint(); }), "ok");
    EXPECT_EQ(Outcome([&] {
                execution::scoped_until(go::Context::Background(), Clock::now(), [] { execution::checkpoint(); });
              }),
              kBudgetSpent);
    // The outer budget is back after the inner body threw.
    EXPECT_EQ(execution::current()->deadline, far);
    cancel();
    EXPECT_EQ(Outcome([] { execution::checkpoint(); }), kBudgetSpent);
  });
  EXPECT_FALSE(execution::current().has_value());
}

TEST_F(ConnectionTest, TheBudgetEndsACallThatGetsNoAnswer) {
  FakeBackend hanging(dir_, {{test::Hang()}});
  Runtime runtime;
  auto search = [&] { search_call(runtime, hanging.endpoint(), "q", {}, {}); };

  // Without a budget on the thread the default one applies.
  Limits shortened;
  shortened.default_budget = std::chrono::milliseconds(200);
  set_limits(shortened);
  EXPECT_EQ(Outcome(search), "temporarily_unavailable: Backend deadline exceeded");
  set_limits(Limits{});

  // A tool call's deadline applies instead.
  EXPECT_EQ(execution::scoped_until(go::Context::Background(), Clock::now() + std::chrono::milliseconds(200),
                                    [&] { return Outcome(search); }),
            "temporarily_unavailable: Backend deadline exceeded");

  // Cancelling the tool call ends the call in progress.
  auto [token, cancel] = go::WithCancel(go::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  std::string cancelled = execution::scoped_until(token, Clock::now() + std::chrono::hours(1),
                                                  [&] { return Outcome(search); });
  canceller.join();
  EXPECT_EQ(cancelled, "temporarily_unavailable: Request cancelled");
  // A token cancelled before the call: no waiting for the server.
  EXPECT_EQ(execution::scoped_until(token, Clock::now() + std::chrono::hours(1), [&] { return Outcome(search); }),
            "temporarily_unavailable: Request cancelled");
}

TEST_F(ConnectionTest, ASpentBudgetConnectsNothing) {
  SilentListener listener;
  RuntimeSlot slot;
  auto [token, cancel] = go::WithCancel(go::Context::Background());
  cancel();
  for (auto* budget_token : {&token}) {
    std::string outcome = execution::scoped_until(*budget_token, Clock::now() + std::chrono::hours(1), [&] {
      return Outcome([&] { Backend::search(slot, listener.endpoint(), "q", {}, {}); });
    });
    EXPECT_EQ(outcome, kBudgetSpent);
  }
  std::string expired = execution::scoped_until(go::Context::Background(), Clock::now(), [&] {
    return Outcome([&] { Backend::rerank(slot, listener.endpoint(), "q", {"a"}); });
  });
  EXPECT_EQ(expired, kBudgetSpent);
  EXPECT_FALSE(listener.dialled());
  EXPECT_TRUE(slot.empty());
}

TEST_F(ConnectionTest, AServerThatAcceptsAndNeverAnswersEndsAtTheRequestLimit) {
  SilentListener listener;
  Limits shortened;
  shortened.request = std::chrono::milliseconds(200);
  set_limits(shortened);
  Runtime runtime;
  EXPECT_EQ(Outcome([&] { search_call(runtime, listener.endpoint(), "q", {}, {}); }),
            "temporarily_unavailable: BREL search is unavailable. Keep Zelkor running and retry.");
  EXPECT_EQ(Outcome([&] { task_panel_snapshot_call(runtime, listener.endpoint()); }),
            "unsupported_capability: The running NVK does not expose compatible task-panel status");
}

TEST_F(ConnectionTest, AReplyFrameCutShortFailsTheCallWithItsOwnMessage) {
  std::string socket = dir_.file("cut.sock");
  auto server = testing::Process::Start(testing::BinaryPath("mcp_fake_backend"), {"--cut-frame", socket});
  ASSERT_TRUE(server->WaitForStdout("listening", std::chrono::seconds(20))) << server->AllOutput();
  std::string endpoint = "unix://" + socket;
  Runtime runtime;
  auto one_of = [](const std::string& outcome, const std::string& a, const std::string& b) {
    return outcome == "temporarily_unavailable: " + a || outcome == "temporarily_unavailable: " + b;
  };
  std::string search = Outcome([&] { search_call(runtime, endpoint, "q", {}, {}); });
  EXPECT_TRUE(one_of(search, "BREL search is unavailable. Keep Zelkor running and retry.",
                     "BREL search was interrupted. Retry the query."))
      << search;
  std::string rerank = Outcome([&] { rerank_call(runtime, endpoint, "q", {"a"}); });
  EXPECT_TRUE(one_of(rerank, "BREL reranking is unavailable. Keep Zelkor running and retry.",
                     "BREL reranking stream was interrupted; retry."))
      << rerank;
  EXPECT_EQ(Outcome([&] { task_output_by_asset_call(runtime, endpoint, "a", "vlm"); }),
            "temporarily_unavailable: NVK could not read the existing output. Keep Zelkor running and retry.");
}

}  // namespace
}  // namespace zelkor::mcp::backend
