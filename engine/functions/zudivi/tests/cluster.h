// A real model-service set-up for the transport tests: vorn_r0 and three vorn_echo copies on
// ipc sockets in a short temporary folder. The copy named vorn_l2 serves the tracked ids (2, 4,
// 5, 8, 11, and 6 on the same endpoint); vorn_a10 serves the untracked ids 10, 12 and 14;
// vorn_b4 serves the control plane (99) and passes cancellations on to the other two copies'
// control endpoints. The engine side reads the same router configuration through a package
// list, as a separately started set-up would be found.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <zmq.hpp>

#include "engine/functions/zudivi/service.h"
#include "go/context.h"
#include "support/test_support.h"

namespace engine::zudivi::testing {

using json = nlohmann::json;

class Cluster {
 public:
  // Starts the processes and installs the current router.
  Cluster();
  ~Cluster();

  const std::string& dir() const { return dir_.path(); }
  std::string appconfig() const;
  // The envelopes a copy ("l2", "a10", "b4") has seen, in order.
  std::vector<json> Envelopes(const std::string& copy) const;
  // Waits until pred holds for some envelope of the copy; returns it or null.
  json WaitEnvelope(const std::string& copy, const std::function<bool(const json&)>& pred, int timeout_ms = 10000) const;

 private:
  zelkor::testing::TempDir dir_;
  std::unique_ptr<zelkor::testing::Process> router_;
  std::vector<std::unique_ptr<zelkor::testing::Process>> services_;
};

// Captures the engine log's lines.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> Lines() const;
  int Count(const std::string& needle) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A stand-in router frontend for the cases the real router never produces (an acknowledgement
// that is not "OK", a hand-off time-out, a lost acknowledgement). `handle` gets each packet's
// service id and envelope and returns what to do.
struct FakeAction {
  std::vector<std::string> ack;      // frames sent to the sender; none: no acknowledgement
  std::vector<json> replies;         // replies sent to the envelope's response_id
};
class FakeFrontend {
 public:
  using Handler = std::function<FakeAction(uint32_t service_id, const json& envelope)>;
  FakeFrontend(const std::string& endpoint, Handler handle);
  ~FakeFrontend();

 private:
  void SendTo(const std::vector<std::string>& frames);

  zmq::socket_t socket_;
  Handler handle_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A reply to an envelope.
json Reply(const json& envelope, int status, const json& payload, const json& extra = json::object());

}  // namespace engine::zudivi::testing
