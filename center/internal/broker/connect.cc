#include "center/internal/broker/connect.h"

#include "platform/go/format.h"

namespace norvik::broker {

namespace {
constexpr int kMaxMessageBytes = 104857600;
}  // namespace

std::string WorkerNetwork(const std::string& endpoint) {
  bool colon = endpoint.find(':') != std::string::npos;
  bool separator = endpoint.find('/') != std::string::npos || endpoint.find('\\') != std::string::npos;
  return colon && !separator ? "tcp" : "unix";
}

std::string WorkerDialTarget(const std::string& endpoint) {
  if (WorkerNetwork(endpoint) == "tcp") return endpoint;
  // gRPC reads "unix://name" as an authority, so a relative path keeps the single-colon form; an
  // absolute one becomes "unix:///path", which both forms accept.
  if (endpoint.rfind("unix:", 0) == 0) {
    if (endpoint.rfind("unix://", 0) == 0 && endpoint.size() > 7 && endpoint[7] != '/') return "unix:" + endpoint.substr(7);
    return endpoint;
  }
  if (!endpoint.empty() && endpoint[0] == '/') return "unix://" + endpoint;
  return "unix:" + endpoint;
}

go::Error ConnectToWorker(const std::string& endpoint, WorkerConnection* conn) {
  if (endpoint.empty()) return go::New("worker endpoint is empty");
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxMessageBytes);
  args.SetMaxSendMessageSize(kMaxMessageBytes);
  std::string target = WorkerDialTarget(endpoint);
  auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  if (!channel) return go::Errorf("could not create a channel to %s", target);
  conn->channel = channel;
  conn->client = worker::WorkerService::NewStub(channel);
  return go::Error();
}

}  // namespace norvik::broker
