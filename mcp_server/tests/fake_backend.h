// Test helper: the scripted engine or center (mcp_fake_backend) as a child process, and the
// reply bytes its scripts send.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

#include "hex_text.h"
#include "support/test_support.h"

namespace zelkor::mcp::test {

// Script steps.
nlohmann::json Send(const google::protobuf::Message& reply);
nlohmann::json SendBytes(const std::string& bytes);
nlohmann::json Status(int code, const std::string& message = "");
nlohmann::json Sleep(int ms);
nlohmann::json Hang();
nlohmann::json Exit();
// A reply of `prefix` followed by string field `field` holding `length` bytes.
nlohmann::json Fill(const std::string& prefix, int field, std::size_t length);

class FakeBackend {
 public:
  // Serves `calls` (one step list per call) on `listen`, a gRPC listen address; "" means a
  // unix socket "s" in `dir`.
  FakeBackend(const testing::TempDir& dir, std::vector<nlohmann::json> calls, std::string listen = "");
  // The endpoint text the client dials.
  const std::string& endpoint() const { return endpoint_; }
  int port() const { return port_; }
  // One JSON object per call received so far.
  std::vector<nlohmann::json> records() const;

 private:
  std::string record_;
  std::string endpoint_;
  int port_ = 0;
  std::unique_ptr<testing::Process> process_;
};

}  // namespace zelkor::mcp::test
