// Persistent control connections with a redial delay. Each slot of a pool carries one request
// at a time and keeps its connection open between requests to the same endpoint; a connection
// that broke or whose request was interrupted is dropped, and a new one is dialled through the
// same slot no sooner than one second after the previous dial, also while an endpoint keeps
// refusing connections.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "go/context.h"
#include "go/error.h"

namespace engine::zudivi {

// One control connection.
class ControlConnection {
 public:
  virtual ~ControlConnection() = default;
  // Sends `payload` and returns the one reply. Ends with ctx's error when ctx ends first.
  virtual go::Error Request(const go::Context& ctx, const std::string& payload, std::string* reply) = 0;
  // Whether the connection may carry another request.
  virtual bool Reusable() = 0;
};

using ControlDial = std::function<go::Error(const go::Context& ctx, const std::string& endpoint,
                                            std::unique_ptr<ControlConnection>* connection)>;

class ControlPool {
 public:
  ControlPool(int count, ControlDial dial, go::Duration redial_delay = std::chrono::seconds(1));
  ~ControlPool();
  ControlPool(const ControlPool&) = delete;
  ControlPool& operator=(const ControlPool&) = delete;

  // One request to `endpoint` through a free slot. Fails with ctx's error, or 12004 "control
  // connections are closed" once the pool is closed.
  go::Error Request(const go::Context& ctx, const std::string& endpoint, const std::string& payload,
                    std::string* reply);

  // Ends the pool: waiting requests fail, idle connections close, lent ones close when they
  // come back.
  void Close();

 private:
  struct Slot {
    std::unique_ptr<ControlConnection> connection;
    std::string endpoint;
    std::chrono::steady_clock::time_point next_dial{};
  };

  // The wake-ups run on threads of their own and may run late: they hold the state, not the pool.
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    std::deque<Slot> slots;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  go::Context ctx_;
  go::CancelFunc cancel_;
  ControlDial dial_;
  go::Duration redial_delay_;
};

}  // namespace engine::zudivi
