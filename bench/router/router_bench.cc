// Messages per second and round-trip latency through vorn_r0, beside a direct DEALER-to-DEALER
// pair on the same machine: the ratio between the two is the router's cost. Each case runs for
// 64-byte and 64 KiB payloads over ipc sockets. The router is the real program, started once.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include <zmq.hpp>

#include "bench/echo_pair.h"
#include "common/service_packet.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kServiceId = 10;
constexpr int kWindow = 64;  // requests in flight in the throughput cases

struct Fixture {
  zelkor::testing::TempDir dir;
  zmq::context_t ctx{1};
  std::unique_ptr<zelkor::testing::Process> router;
  std::unique_ptr<zelkor::bench::EchoService> routed_service;
  std::unique_ptr<zelkor::bench::DirectPair> direct;
  zmq::socket_t routed_client{ctx, zmq::socket_type::dealer};

  Fixture() {
    zelkor::testing::WriteFile(dir.file("r.yaml"),
                               "frontend: PREFIX/router.sock\nlog_level: WARN\nbackend_handoff_timeout_ms: 2000\n"
                               "services: [{serviceID: 10, backend: PREFIX/a10.sock}]\n");
    router = zelkor::testing::Process::Start(zelkor::testing::BinaryPath("vorn_r0"), {dir.file("r.yaml")});
    if (!router->WaitForStdout("[Router] Ready.", 10s)) throw std::runtime_error("router did not start");
    routed_service = std::make_unique<zelkor::bench::EchoService>(ctx, "ipc://" + dir.file("a10.sock"), false);
    routed_client.set(zmq::sockopt::routing_id, "bench");
    routed_client.set(zmq::sockopt::linger, 0);
    routed_client.connect("ipc://" + dir.file("router.sock"));
    direct = std::make_unique<zelkor::bench::DirectPair>(ctx, "ipc://" + dir.file("direct.sock"));
  }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

std::string Request(size_t payload, bool routed) {
  std::string body(payload, 'x');
  if (!routed) return body;
  return encode_service_packet(kServiceId, body);
}

void RoundTrip(benchmark::State& state, bool routed) {
  Fixture& f = Shared();
  zmq::socket_t& s = routed ? f.routed_client : f.direct->client;
  const std::string request = Request(static_cast<size_t>(state.range(0)), routed);
  zmq::message_t reply;
  for (auto _ : state) {
    s.send(zmq::buffer(request), zmq::send_flags::none);
    (void)s.recv(reply);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Throughput(benchmark::State& state, bool routed) {
  Fixture& f = Shared();
  zmq::socket_t& s = routed ? f.routed_client : f.direct->client;
  const std::string request = Request(static_cast<size_t>(state.range(0)), routed);
  zmq::message_t reply;
  for (auto _ : state) {
    for (int i = 0; i < kWindow; ++i) s.send(zmq::buffer(request), zmq::send_flags::none);
    for (int i = 0; i < kWindow; ++i) (void)s.recv(reply);
  }
  state.SetItemsProcessed(state.iterations() * kWindow);
  state.SetBytesProcessed(state.iterations() * kWindow * state.range(0));
}

void BM_RoundTripRouter(benchmark::State& state) { RoundTrip(state, true); }
void BM_RoundTripDirect(benchmark::State& state) { RoundTrip(state, false); }
void BM_ThroughputRouter(benchmark::State& state) { Throughput(state, true); }
void BM_ThroughputDirect(benchmark::State& state) { Throughput(state, false); }

BENCHMARK(BM_RoundTripDirect)->Arg(64)->Arg(64 << 10)->UseRealTime();
BENCHMARK(BM_RoundTripRouter)->Arg(64)->Arg(64 << 10)->UseRealTime();
BENCHMARK(BM_ThroughputDirect)->Arg(64)->Arg(64 << 10)->UseRealTime();
BENCHMARK(BM_ThroughputRouter)->Arg(64)->Arg(64 << 10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
