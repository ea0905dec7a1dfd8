// vorn_r0 as a real process on real ipc sockets: test DEALER clients on the frontend and a fake
// model service on the backend.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "common/service_packet.h"
#include "common/testing/unix_listener.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using zelkor::testing::BinaryPath;
using zelkor::testing::Process;
using zelkor::testing::TempDir;
using zelkor::testing::WriteFile;

std::vector<std::string> Recv(zmq::socket_t& s) {
  std::vector<std::string> frames;
  zmq::message_t m;
  if (!s.recv(m)) return frames;
  frames.push_back(m.to_string());
  while (m.more()) {
    (void)s.recv(m);
    frames.push_back(m.to_string());
  }
  return frames;
}

void Send(zmq::socket_t& s, const std::vector<std::string>& frames) {
  for (size_t i = 0; i < frames.size(); ++i) {
    s.send(zmq::buffer(frames[i]), i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
  }
}

class RouterTest : public ::testing::Test {
 protected:
  // Starts the router on `yaml` (written as r.yaml in the temporary folder) and waits for
  // readiness.
  void StartRouter(const std::string& yaml, std::vector<std::string> extra = {}) {
    WriteFile(dir_.file("r.yaml"), yaml);
    extra.insert(extra.begin(), dir_.file("r.yaml"));
    router_ = Process::Start(BinaryPath("vorn_r0"), extra);
    ASSERT_TRUE(router_->WaitForStdout("[Router] Ready.", 10s)) << router_->AllOutput();
  }

  zmq::socket_t Client(const std::string& identity, int rcvhwm = 1000) {
    zmq::socket_t s(ctx_, zmq::socket_type::dealer);
    s.set(zmq::sockopt::routing_id, identity);
    s.set(zmq::sockopt::linger, 0);
    s.set(zmq::sockopt::rcvtimeo, 5000);
    s.set(zmq::sockopt::rcvhwm, rcvhwm);
    s.connect("ipc://" + dir_.file("router.sock"));
    return s;
  }

  zmq::socket_t Backend(const std::string& name) {
    zmq::socket_t s(ctx_, zmq::socket_type::dealer);
    s.set(zmq::sockopt::linger, 0);
    s.set(zmq::sockopt::rcvtimeo, 5000);
    s.set(zmq::sockopt::sndtimeo, 5000);
    s.connect("ipc://" + dir_.file(name));
    return s;
  }

  bool Stdout(const std::string& needle, std::chrono::milliseconds timeout = 5s) {
    return router_->WaitForStdout(needle, timeout).has_value();
  }

  TempDir dir_;
  zmq::context_t ctx_;
  std::unique_ptr<Process> router_;
};

const char* kTwoServices =
    "frontend: PREFIX/router.sock\n"
    "backend_handoff_timeout_ms: 2000\n"
    "log_level: DEBUG\n"
    "services:\n"
    "  - {serviceID: 10, backend: PREFIX/a10.sock}\n"
    "  - {serviceID: 11, backend: PREFIX/a10.sock}\n";

TEST_F(RouterTest, ForwardsRequestsAndRelaysReplies) {
  StartRouter(kTwoServices);
  zmq::socket_t backend = Backend("a10.sock");
  zmq::socket_t client = Client("client-A");

  // Extra frames after the packet are not forwarded.
  Send(client, {encode_service_packet(10, R"({"transaction_id":"t1"})"), "extra"});
  EXPECT_EQ(Recv(backend), (std::vector<std::string>{"client-A", R"({"transaction_id":"t1"})"}));
  Send(client, {encode_service_packet(11, "e2")});
  EXPECT_EQ(Recv(backend), (std::vector<std::string>{"client-A", "e2"}));

  Send(backend, {"client-A", R"({"transaction_id":"t1","status":2})"});
  EXPECT_EQ(Recv(client), (std::vector<std::string>{R"({"transaction_id":"t1","status":2})"}));
  EXPECT_TRUE(Stdout("serviceIDs=10,11 frames=2"));
}

TEST_F(RouterTest, UnknownServiceAndMissingBackendGetErrorReplies) {
  StartRouter(
      "frontend: PREFIX/router.sock\nbackend_handoff_timeout_ms: 50\nservices:\n"
      "  - {serviceID: 10, backend: PREFIX/a10.sock}\n  - {serviceID: 12, backend: PREFIX/di12.sock}\n");
  zmq::socket_t client = Client("c");
  Send(client, {encode_service_packet(77, "x")});
  EXPECT_EQ(Recv(client), (std::vector<std::string>{"ERROR: UNKNOWN_SERVICE"}));
  EXPECT_TRUE(Stdout("[Router] UNKNOWN_SERVICE serviceID=77"));
  Send(client, {encode_service_packet(12, "x")});
  EXPECT_EQ(Recv(client), (std::vector<std::string>{"ERROR: BACKEND_HANDOFF_TIMEOUT serviceID=12"}));
  EXPECT_TRUE(Stdout("[Router] send timeout/failure: backend identity serviceID=12"));
}

TEST_F(RouterTest, MalformedInputIsDroppedAndServingContinues) {
  StartRouter(kTwoServices);
  zmq::socket_t backend = Backend("a10.sock");
  zmq::socket_t client = Client("c");
  for (const std::string packet : {std::string(), std::string("\x00", 1), std::string("\x00\x00\x0a", 3)}) {
    Send(client, {packet});
    EXPECT_TRUE(Stdout("[Router] Invalid packet: size < 4"));
  }
  Send(client, {encode_service_packet(10, "")});  // exactly 4 bytes: a client registering, not forwarded
  EXPECT_TRUE(Stdout("[Router] Client registration received"));
  Send(backend, {"lonely"});  // a backend message of one frame
  EXPECT_TRUE(Stdout("[Router] Invalid backend message"));

  Send(client, {encode_service_packet(10, "ok")});
  EXPECT_EQ(Recv(backend), (std::vector<std::string>{"c", "ok"}));  // the first forwarded packet
  Send(backend, {"c", "done"});
  EXPECT_EQ(Recv(client), (std::vector<std::string>{"done"}));
  EXPECT_TRUE(router_->running());
}

// Bursts that the router takes many at a time: every message arrives once, whole and in its
// sender's order, small ones and large ones alike, with a refused packet in the middle.
TEST_F(RouterTest, BurstsArriveCompleteAndInOrder) {
  StartRouter("frontend: PREFIX/router.sock\nbackend_handoff_timeout_ms: 2000\nservices:\n"
              "  - {serviceID: 10, backend: PREFIX/a10.sock}\n");
  zmq::socket_t backend = Backend("a10.sock");
  std::vector<zmq::socket_t> clients;
  for (const char* name : {"A", "B"}) clients.push_back(Client(name));
  constexpr int kCount = 300;
  // Every fifth body is large; each starts with its number and ends with a byte of its own.
  auto body = [](int i) {
    std::string b = std::to_string(i) + ":" + std::string(i % 5 == 0 ? 70000 + i : 40, 'x');
    b.back() = static_cast<char>('a' + i % 26);
    return b;
  };
  for (int i = 0; i < kCount; ++i) {
    for (auto& c : clients) Send(c, {encode_service_packet(10, body(i))});
    if (i == kCount / 2) Send(clients[0], {encode_service_packet(77, "refused")});
  }
  EXPECT_EQ(Recv(clients[0]), (std::vector<std::string>{"ERROR: UNKNOWN_SERVICE"}));
  int next[2] = {0, 0};
  for (int n = 0; n < 2 * kCount; ++n) {
    const auto frames = Recv(backend);
    ASSERT_EQ(frames.size(), 2u) << n;
    const int k = frames[0] == "A" ? 0 : 1;
    ASSERT_TRUE(frames[1] == body(next[k])) << frames[0] << " " << next[k] << ": " << frames[1].substr(0, 20);
    ++next[k];
  }
  // The replies, all queued before the router reads any of them.
  for (int i = 0; i < kCount; ++i) {
    for (const char* name : {"A", "B"}) Send(backend, {name, body(i)});
  }
  for (auto& c : clients) {
    for (int i = 0; i < kCount; ++i) {
      const auto frames = Recv(c);
      ASSERT_EQ(frames.size(), 1u) << i;
      ASSERT_TRUE(frames[0] == body(i)) << i << ": " << frames[0].substr(0, 20);
    }
  }
}

TEST_F(RouterTest, ReplyToVanishedClientIsDropped) {
  StartRouter(kTwoServices);
  zmq::socket_t backend = Backend("a10.sock");
  zmq::socket_t client = Client("c");
  Send(backend, {"gone", R"({"transaction_id":"t9","status":2})"});
  EXPECT_TRUE(Stdout("FRONTEND_SEND_FAILED backend=ipc://" + dir_.file("a10.sock") +
                     " serviceIDs=10,11 destination_hex=676f6e65 frames=2 bytes=38 transaction_id=\"t9\" status=2"
                     " frame_index=0 errno=" + std::to_string(EHOSTUNREACH)));
  Send(client, {encode_service_packet(10, "x")});  // the client registers its identity with this first request
  ASSERT_EQ(Recv(backend).size(), 2u);
  Send(backend, {"c", "after"});
  EXPECT_EQ(Recv(client), (std::vector<std::string>{"after"}));
}

// A client that stops reading: the router gets more replies for it than the buffers between
// them hold, so one of them is parked and its backend paused.
class SlowClientTest : public RouterTest {
 protected:
  static constexpr int kCount = 64;
  static std::string Reply(int i) { return std::to_string(i) + ":" + std::string(256 * 1024, 'p'); }

  void FloodSlowClient(zmq::socket_t& backend, zmq::socket_t& slow) {
    StartRouter(
        "frontend: PREFIX/router.sock\nfrontend_sndhwm: 1\nbackend_handoff_timeout_ms: 2000\nservices:\n"
        "  - {serviceID: 10, backend: PREFIX/a10.sock}\n");
    backend = Backend("a10.sock");
    slow = Client("slow", 1);
    Send(slow, {encode_service_packet(10, "hello")});
    ASSERT_EQ(Recv(backend).size(), 2u);
    for (int i = 0; i < kCount; ++i) Send(backend, {"slow", Reply(i)});
    ASSERT_TRUE(Stdout("[Router] FRONTEND_BACKPRESSURE backend=ipc://", 10s)) << router_->AllOutput();
  }
};

TEST_F(SlowClientTest, PausesItsBackendUntilItReadsAgain) {
  zmq::socket_t backend;
  zmq::socket_t slow;
  ASSERT_NO_FATAL_FAILURE(FloodSlowClient(backend, slow));

  // An error reply to the blocked client is dropped, not parked. Give the buffers between the
  // router and the client time to fill up completely first.
  std::this_thread::sleep_for(500ms);
  Send(slow, {encode_service_packet(55, "x")});
  EXPECT_TRUE(Stdout("FRONTEND_REQUEST_ERROR_SEND_FAILED unknown_service serviceID=55 destination_hex=736c6f77"));

  // Reading again releases everything, in order, and the recovery is logged.
  for (int i = 0; i < kCount; ++i) {
    const auto frames = Recv(slow);
    ASSERT_EQ(frames.size(), 1u) << i;
    ASSERT_TRUE(frames[0] == Reply(i)) << i << ": " << frames[0].substr(0, 40);
  }
  const auto recovered = router_->WaitForStdout("FRONTEND_SEND_RECOVERED", 5s);
  ASSERT_TRUE(recovered);
  const size_t at = recovered->find(" attempts=");
  ASSERT_NE(at, std::string::npos);
  EXPECT_GT(std::stoi(recovered->substr(at + 10)), 1) << *recovered;
}

TEST_F(SlowClientTest, ParkedReplyForDisconnectedClientIsDroppedAndBackendResumes) {
  zmq::socket_t backend;
  {
    zmq::socket_t slow;
    ASSERT_NO_FATAL_FAILURE(FloodSlowClient(backend, slow));
  }
  EXPECT_TRUE(Stdout("FRONTEND_BACKEND_RESUMED", 10s)) << router_->AllOutput();
  zmq::socket_t other = Client("other");
  Send(other, {encode_service_packet(10, "x")});
  // Replies queued behind the dropped one are drained (dropped as well) before this one.
  EXPECT_EQ(Recv(backend), (std::vector<std::string>{"other", "x"}));
  Send(backend, {"other", "fine"});
  EXPECT_EQ(Recv(other), (std::vector<std::string>{"fine"}));
}

TEST_F(RouterTest, SummaryLinesShowEffectiveConfiguration) {
  const std::string logs = dir_.file("logs");
  StartRouter(
      "frontend: tcp://127.0.0.1:1\nlog_file: sub/router_a.log\nsend_timeout_ms: 20\nlog_max_size: 2kb\n"
      "frontend_stall_timeout_ms: 5\nservices:\n"
      "  - {serviceID: 10, backend: PREFIX/x.sock}\n  - {serviceID: 11, backend: PREFIX/a10.sock}\n",
      {"--router-frontend", "PREFIX/router.sock", "--backend-endpoint", "10=PREFIX/a10.sock", "--log-file-dir", logs});
  for (const std::string& line : std::vector<std::string>{
        "[Router] config_dir: " + dir_.path(), "[Router] log_file=" + logs + "/router_a.log", "[Router] log_level=INFO",
        "[Router] log_max_size=2048", "[Router] log_max_files=3", "[Router] backend_handoff_timeout_ms=20",
        "[Router] Frontend: ipc://" + dir_.file("router.sock"),
        "[Router] ServiceID=10 backend=ipc://" + dir_.file("a10.sock"),
        "[Router] ServiceID=11 backend=ipc://" + dir_.file("a10.sock"),
        "[Router] frontend_stall_timeout_ms is obsolete and ignored",
        "[Router] Reusing backend endpoint ipc://" + dir_.file("a10.sock") + " for ServiceID=11 shared_with=10,11",
        "[Router] Unique backend endpoints: 1"}) {
    EXPECT_TRUE(Stdout(line, 1s)) << line;
  }
  // The file sink writes just after the console one.
  bool in_file = false;
  for (int i = 0; i < 200 && !in_file; ++i) {
    in_file = zelkor::testing::ReadFile(logs + "/router_a.log").find("[Router] Ready.") != std::string::npos;
    if (!in_file) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(in_file);
}

TEST_F(RouterTest, ReadinessIsPrintedAtAnyLogLevel) {
  StartRouter("frontend: PREFIX/router.sock\nlog_level: ERROR\nservices: [{serviceID: 10, backend: PREFIX/a.sock}]\n");
  for (const auto& line : router_->StdoutLines()) {
    EXPECT_EQ(line.find("config_dir"), std::string::npos) << "info line at ERROR level: " << line;
  }
}

struct ConfigCase {
  std::string yaml;
  std::vector<std::string> args;
  std::string line;
};

TEST(RouterStart, ConfigurationErrorsEndWithStatus1) {
  TempDir dir;
  const std::string svc = "services: [{serviceID: 10, backend: PREFIX/a.sock}]\n";
  std::string many = "frontend: PREFIX/r.sock\nservices:\n";
  for (int i = 0; i < 64; ++i) many += "  - {serviceID: " + std::to_string(i) + ", backend: PREFIX/b" + std::to_string(i) + ".sock}\n";
  const ConfigCase cases[] = {
      {"frontend: PREFIX/r.sock\n" + svc, {"--backend-endpoint", "77=ipc://a"},
       "[Router] Config error: --backend-endpoint references unknown serviceID 77"},
      {"frontend: PREFIX/r.sock\n" + svc, {"--bogus"}, "[Router] Config error: unknown Router argument: --bogus"},
      {svc, {}, "[Router] Config error: config.yaml missing 'frontend' field"},
      {"frontend: PREFIX/r.sock\nservices: []\n", {}, "[Router] Config error: no services defined in config.yaml"},
      {many, {}, "[Router] Config error: too many distinct backend endpoints: 64 (at most 63)"},
      {"frontend: PREFIX/r.sock\nservices:\n  - {serviceID: 10, backend: PREFIX/a.sock}\n  - {serviceID: 10, backend: PREFIX/b.sock}\n",
       {}, "[Router] DUPLICATE serviceID in config: 10"},
  };
  for (const auto& c : cases) {
    WriteFile(dir.file("r.yaml"), c.yaml);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), dir.file("r.yaml"));
    const auto r = zelkor::testing::Run(BinaryPath("vorn_r0"), args, 10s);
    EXPECT_EQ(r.status, 1) << c.line;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("[Router] Ready."), std::string::npos) << r.out;
  }
  // No arguments: the default path, relative to the working directory.
  zelkor::testing::Process::Options in_dir;
  in_dir.cwd = dir.path();
  const auto r = zelkor::testing::Run(BinaryPath("vorn_r0"), {}, 10s, in_dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("[Router] Config error: Failed to open file: ../../app/config/mac/high/config_router.yaml"),
            std::string::npos) << r.out;
}

TEST(RouterStart, AConfigurationPathThatIsNotAFileIsRefused) {
  // A pipe would block the read for ever (and a device such as /dev/zero never ends).
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.file("r.yaml").c_str(), 0600), 0);
  for (const std::string& path : {dir.file("r.yaml"), dir.path()}) {
    const auto r = zelkor::testing::Run(BinaryPath("vorn_r0"), {path}, 10s);
    EXPECT_EQ(r.status, 1) << path;
    EXPECT_NE(r.out.find("[Router] Config error: Failed to open file: " + path + " (not a regular file)"),
              std::string::npos) << r.out;
  }
}

TEST(RouterStart, EncryptedConfigurationIsRead) {
  TempDir dir;
  WriteFile(dir.file("plain.yaml"), "frontend: PREFIX/r.sock\nservices: [{serviceID: 10, backend: PREFIX/a.sock}]\n");
  ASSERT_EQ(zelkor::testing::Run(BinaryPath("vorn_config_encrypt"), {dir.file("plain.yaml"), dir.file("r.yaml")}).status, 0);
  EXPECT_NE(zelkor::testing::ReadFile(dir.file("r.yaml")).substr(0, 8), "frontend");
  auto router = Process::Start(BinaryPath("vorn_r0"), {dir.file("r.yaml")});
  ASSERT_TRUE(router->WaitForStdout("[Router] Ready.", 10s)) << router->AllOutput();
  EXPECT_TRUE(router->WaitForStdout("[Router] Loaded XXTEA-encrypted config: " + dir.file("r.yaml"), 1s));
}

using vorn_testing::ListenUnix;

TEST(RouterStart, EndpointsInUseEndWithStatus87) {
  TempDir dir;
  const int live = ListenUnix(dir.file("r.sock"));
  WriteFile(dir.file("r.yaml"), "frontend: PREFIX/r.sock\nservices: [{serviceID: 10, backend: PREFIX/a.sock}]\n");
  auto r = zelkor::testing::Run(BinaryPath("vorn_r0"), {dir.file("r.yaml")}, 10s);
  EXPECT_EQ(r.status, 87) << r.out << r.err;
  EXPECT_EQ(r.err, R"({"code":"ENDPOINT_IN_USE","endpoint":"ipc://)" + dir.file("r.sock") +
                       R"(","errno":)" + std::to_string(EADDRINUSE) +
                       R"(,"event":"router_startup_error","message":"Address already in use","role":"frontend","service_id":0})" "\n");
  EXPECT_TRUE(std::filesystem::exists(dir.file("r.sock")));  // the live socket was not taken over

  // A backend on a live path names its role and service id.
  const int live_backend = ListenUnix(dir.file("b.sock"));
  WriteFile(dir.file("r2.yaml"), "frontend: PREFIX/f.sock\nservices: [{serviceID: 14, backend: PREFIX/b.sock}]\n");
  r = zelkor::testing::Run(BinaryPath("vorn_r0"), {dir.file("r2.yaml")}, 10s);
  EXPECT_EQ(r.status, 87);
  EXPECT_NE(r.err.find(R"("role":"backend","service_id":14})"), std::string::npos) << r.err;
  close(live);
  close(live_backend);

  // A busy TCP address.
  const int tcp = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(tcp, 4), 0);
  socklen_t len = sizeof(addr);
  getsockname(tcp, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  WriteFile(dir.file("r3.yaml"), "frontend: " + endpoint + "\nservices: [{serviceID: 10, backend: PREFIX/a.sock}]\n");
  r = zelkor::testing::Run(BinaryPath("vorn_r0"), {dir.file("r3.yaml")}, 10s);
  EXPECT_EQ(r.status, 87);
  EXPECT_NE(r.err.find(R"("code":"ENDPOINT_IN_USE","endpoint":")" + endpoint), std::string::npos) << r.err;
  close(tcp);
}

TEST(RouterStart, AFileThatIsNotASocketIsNeverReplaced) {
  // Binding an ipc endpoint removes whatever sits at its path; an endpoint naming a user's file
  // by mistake must fail rather than delete it.
  TempDir dir;
  WriteFile(dir.file("notes.txt"), "keep me");
  WriteFile(dir.file("r.yaml"), "frontend: PREFIX/notes.txt\nservices: [{serviceID: 10, backend: PREFIX/a.sock}]\n");
  auto r = zelkor::testing::Run(BinaryPath("vorn_r0"), {dir.file("r.yaml")}, 10s);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.err, R"({"code":"ENDPOINT_BIND_FAILED","endpoint":"ipc://)" + dir.file("notes.txt") +
                       R"(","errno":)" + std::to_string(EEXIST) +
                       R"(,"event":"router_startup_error","message":"File exists","role":"frontend","service_id":0})" "\n");
  EXPECT_EQ(zelkor::testing::ReadFile(dir.file("notes.txt")), "keep me");
  EXPECT_EQ(r.out.find("[Router] Ready."), std::string::npos);
}

TEST(RouterStart, StaleSocketFileIsReused) {
  TempDir dir;
  close(ListenUnix(dir.file("r.sock")));  // the listener is gone, its file stays
  ASSERT_TRUE(std::filesystem::exists(dir.file("r.sock")));
  WriteFile(dir.file("r.yaml"), "frontend: PREFIX/r.sock\nservices: [{serviceID: 10, backend: PREFIX/a.sock}]\n");
  auto router = Process::Start(BinaryPath("vorn_r0"), {dir.file("r.yaml")});
  EXPECT_TRUE(router->WaitForStdout("[Router] Ready.", 10s)) << router->AllOutput();
}

}  // namespace
