// The engine as a client of an engine: dialling the cached connections and the client head
// middleware (request-id propagation, head codes back as engine errors), against a real brel.
#include <gtest/gtest.h>

#include "engine/config/config.h"
#include "engine/config/conn.h"
#include "engine/lib/middleware/request/client_heads.h"
#include "engine/tools/log/log.h"
#include "asr.grpc.pb.h"
#include "greeting.pb.h"
#include "support/test_support.h"
#include "system.pb.h"
#include "zrpc/errors/errors.h"

namespace zt = zelkor::testing;
namespace ec = engine::config;
using namespace std::chrono_literals;

namespace {

class Client : public ::testing::Test {
 protected:
  void SetUp() override {
    engine::log::Engine().SetOutput([](std::string_view) {});
    zt::WriteFile(dir.file("package.json"), "[]");
    socket = dir.file("e.sock");
    engine_ = zt::Process::Start(zt::BinaryPath("brel"), {"--host", socket, "--appconfig", dir.file("package.json"),
                                                          "--analysis-mode", "cloud"});
    ASSERT_TRUE(engine_->WaitForStdout("to start grpc server", 20s)) << engine_->AllOutput();
  }
  void TearDown() override {
    ec::Uninit();
    ec::GlobalConf() = ec::Server();
    engine::log::Engine().SetOutput(nullptr);
  }
  zt::TempDir dir;
  std::string socket;
  std::unique_ptr<zt::Process> engine_;
};

TEST_F(Client, EmptyDataBridgeAddressFailsAndCachesNothing) {
  std::shared_ptr<ec::ClientConn> conn;
  for (int i = 0; i < 2; ++i) {
    go::Error err = ec::GetDBSerivceConn(go::Context(), &conn);
    EXPECT_EQ(zrpc::errors::ErrCode(err), 1004);
    EXPECT_EQ(zrpc::errors::ErrMsg(err), "service name is empty!");
  }
}

TEST_F(Client, CallsCarryTheServedRequestIdAndReturnHeadCodesAsErrors) {
  ec::UpdateDBServer("  " + socket + "  ");
  EXPECT_EQ(ec::GlobalConf().generic.DBServer, socket);
  std::shared_ptr<ec::ClientConn> conn;
  ASSERT_FALSE(ec::GetDBSerivceConn(go::Context(), &conn));
  EXPECT_EQ(conn->target, "unix://" + socket);
  std::shared_ptr<ec::ClientConn> again;
  ASSERT_FALSE(ec::GetDBSerivceConn(go::Context(), &again));
  EXPECT_EQ(conn, again);  // cached

  // The call being served has request id outer-1; the outgoing request carries none.
  go::Context served = engine::log::WithContext(go::Context());
  zrpc::common::RequestHead head;
  head.mutable_commhead()->set_requestid("outer-1");
  engine::log::AddHead(served, &head);
  auto [ctx, cancel] = go::WithTimeout(served, 10s);

  zrpc::common::EmptyRequest req;
  req.mutable_head();
  GreetingResponse resp;
  ASSERT_FALSE(engine::request::UnaryCall(ctx, conn->channel, conn->target, "/Greeting/SayHello", &req, &resp));
  EXPECT_EQ(resp.head().commhead().requestid(), "outer-1");
  EXPECT_EQ(resp.data().message(), "Hello world");

  system_pb::CleanupRequest cleanup;
  zrpc::common::EmptyResponse empty;
  go::Error err = engine::request::UnaryCall(ctx, conn->channel, conn->target, "/system.System/Cleanup", &cleanup, &empty);
  EXPECT_EQ(zrpc::errors::ErrCode(err), 999);
  EXPECT_EQ(zrpc::errors::ErrMsg(err), "rpc error: code = Unimplemented desc = method Cleanup not implemented");

  // With --databridge the local connection is the data-bridge one.
  ec::GlobalConf().generic.DataBridge = true;
  std::shared_ptr<ec::ClientConn> local;
  ASSERT_FALSE(ec::GetLocalSerivceConn(go::Context(), &local));
  EXPECT_EQ(local, conn);

  // A new address drops the cached connection.
  ec::UpdateDBServer("9000");
  ASSERT_FALSE(ec::GetDBSerivceConn(go::Context(), &again));
  EXPECT_NE(again, conn);
  EXPECT_EQ(again->target.substr(again->target.size() - 5), ":9000");
}

TEST_F(Client, StreamsCarryTheRequestIdAndEndWithTheHeadError) {
  ec::UpdateDBServer(socket);
  std::shared_ptr<ec::ClientConn> conn;
  ASSERT_FALSE(ec::GetDBSerivceConn(go::Context(), &conn));
  go::Context served = engine::log::WithContext(go::Context());
  zrpc::common::RequestHead head;
  head.mutable_commhead()->set_requestid("outer-2");
  engine::log::AddHead(served, &head);
  auto [ctx, cancel] = go::WithTimeout(served, 10s);

  auto stub = asr::Asr::NewStub(conn->channel);
  grpc::ClientContext client;
  engine::request::ApplyDeadline(ctx, &client);
  engine::request::ClientStream<grpc::ClientReaderWriter<asr::StreamRecognizeRequest, asr::StreamRecognizeResponse>,
                                asr::StreamRecognizeRequest, asr::StreamRecognizeResponse>
      stream(ctx, stub->StreamRecognize(&client), "/asr.Asr/StreamRecognize", conn->target);
  asr::StreamRecognizeRequest req;
  req.mutable_head();
  ASSERT_FALSE(stream.Send(&req));
  EXPECT_EQ(req.head().commhead().requestid(), "outer-2");
  stream.CloseSend();
  // Nothing implements the method yet: its last message carries the error in the head.
  asr::StreamRecognizeResponse resp;
  bool eof = false;
  go::Error err = stream.Recv(&resp, &eof);
  EXPECT_EQ(zrpc::errors::ErrCode(err), 999);
  EXPECT_EQ(zrpc::errors::ErrMsg(err), "rpc error: code = Unimplemented desc = method StreamRecognize not implemented");
}

}  // namespace
