// The anchor of the messaging benchmarks: a DEALER echo service on its own thread, answering
// every message with the same frames, and a direct DEALER pair to it over an ipc socket. A
// round trip through the pair is the least any request through the router can cost.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include <zmq.hpp>

namespace zelkor::bench {

// Answers every [identity][payload] with the same two frames, and a one-frame message (the
// direct pair's) with that frame.
class EchoService {
 public:
  EchoService(zmq::context_t& ctx, const std::string& endpoint, bool bind) : socket_(ctx, zmq::socket_type::dealer) {
    socket_.set(zmq::sockopt::linger, 0);
    socket_.set(zmq::sockopt::rcvtimeo, 100);
    if (bind) socket_.bind(endpoint);
    else socket_.connect(endpoint);
    thread_ = std::thread([this] { Run(); });
  }
  ~EchoService() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Run() {
    while (!stop_) {
      zmq::message_t first;
      if (!socket_.recv(first)) continue;
      if (!first.more()) {
        socket_.send(first, zmq::send_flags::none);
        continue;
      }
      zmq::message_t body;
      (void)socket_.recv(body);
      socket_.send(first, zmq::send_flags::sndmore);
      socket_.send(body, zmq::send_flags::none);
    }
  }
  zmq::socket_t socket_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A client DEALER connected straight to an EchoService bound at `endpoint`.
struct DirectPair {
  DirectPair(zmq::context_t& ctx, const std::string& endpoint) : service(ctx, endpoint, true), client(ctx, zmq::socket_type::dealer) {
    client.set(zmq::sockopt::linger, 0);
    client.connect(endpoint);
  }
  EchoService service;
  zmq::socket_t client;
};

}  // namespace zelkor::bench
