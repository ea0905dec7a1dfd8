#include "engine/config/conn.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <atomic>
#include <mutex>

#include "engine/config/config.h"
#include "engine/tools/log/log.h"
#include "engine/utils/text.h"
#include "zrpc/errors/errors.h"
#include "zrpc/tools/network/network.h"

namespace engine::config {

namespace {

std::mutex g_mu;
std::shared_ptr<ClientConn> g_db_conn;
std::shared_ptr<ClientConn> g_local_conn;

// gRPC C++ reads "unix://name" as an authority, not a relative path.
std::string ChannelTarget(const std::string& target) {
  if (target.rfind("unix://", 0) == 0 && target.size() > 7 && target[7] != '/') return "unix:" + target.substr(7);
  return target;
}

go::Error Cached(const go::Context& ctx, std::shared_ptr<ClientConn>* slot, const std::string& address,
                 std::shared_ptr<ClientConn>* conn) {
  if (auto cached = std::atomic_load(slot)) {
    *conn = cached;
    return go::Error();
  }
  std::lock_guard<std::mutex> lock(g_mu);
  if (auto cached = std::atomic_load(slot)) {
    *conn = cached;
    return go::Error();
  }
  std::shared_ptr<ClientConn> fresh;
  if (go::Error err = Service{address}.Dial(ctx, &fresh)) return err;
  std::atomic_store(slot, fresh);
  *conn = fresh;
  return go::Error();
}

}  // namespace

go::Error Service::Dial(const go::Context& ctx, std::shared_ptr<ClientConn>* conn) const {
  if (address.empty()) {
    go::Error err = zrpc::errors::New(1004, "service name is empty!");
    log::ErrorWithContextf(ctx, "%+v", err);
    return err;
  }
  std::string ip;
  zrpc::network::LocalIP(&ip);  // a failure leaves the host empty
  std::string target = zrpc::network::EnsureAddress(address, ip, 8080);
  grpc::ChannelArguments args;
  args.SetServiceConfigJSON(R"({"loadBalancingPolicy": "round_robin"})");
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 600 * 1000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10 * 1000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  args.SetMaxReceiveMessageSize(4 * 1024 * 1024);
  auto channel = grpc::CreateCustomChannel(ChannelTarget(target), grpc::InsecureChannelCredentials(), args);
  if (!channel) {
    go::Error err = go::Errorf("could not create a channel to %s", target);
    log::ErrorWithContextf(ctx, "failed to dial %s: %+v", target, err);
    return err;
  }
  log::InfoWithContextf(ctx, "start grpc client [%s] successful", target);
  *conn = std::make_shared<ClientConn>(ClientConn{target, channel});
  return go::Error();
}

go::Error GetDBSerivceConn(const go::Context& ctx, std::shared_ptr<ClientConn>* conn) {
  std::string address;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    address = GlobalConf().generic.DBServer;
  }
  return Cached(ctx, &g_db_conn, address, conn);
}

go::Error GetLocalSerivceConn(const go::Context& ctx, std::shared_ptr<ClientConn>* conn) {
  if (GlobalConf().generic.IsDBServer()) return GetDBSerivceConn(ctx, conn);
  return Cached(ctx, &g_local_conn, GlobalConf().generic.Host, conn);
}

void UpdateDBServer(const std::string& address) {
  std::lock_guard<std::mutex> lock(g_mu);
  GlobalConf().generic.DBServer = utils::TrimSpace(address);
  std::atomic_store(&g_db_conn, std::shared_ptr<ClientConn>());
}

void Uninit() {
  std::lock_guard<std::mutex> lock(g_mu);
  std::atomic_store(&g_db_conn, std::shared_ptr<ClientConn>());
  std::atomic_store(&g_local_conn, std::shared_ptr<ClientConn>());
}

}  // namespace engine::config
