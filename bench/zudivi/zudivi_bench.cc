// Calls per second and latency of a unary echo call through the engine's transport, the router
// and vorn_echo, beside the same round trip made with a bare DEALER socket (packet out,
// acknowledgement and reply back): the difference is the transport's own cost (pooled client,
// receiver thread, transaction table, decoding). Compare with bench/router, which measures the
// router alone. The router and the service are the real programs, started once. The anchor is
// a direct DEALER pair's round trip with the same payload, in the same run.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include <zmq.hpp>

#include "bench/echo_pair.h"
#include "engine/functions/zudivi/router.h"
#include "engine/functions/zudivi/settings.h"
#include "engine/functions/zudivi/unary.h"
#include "engine/tools/log/log.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using engine::zudivi::json;
using zelkor::testing::BinaryPath;
using zelkor::testing::Process;
using zelkor::testing::WriteFile;

struct Fixture {
  zelkor::testing::TempDir dir;
  std::unique_ptr<Process> router;
  std::unique_ptr<Process> service;
  std::unique_ptr<Process> extra;
  zmq::context_t ctx{1};
  zmq::socket_t raw{ctx, zmq::socket_type::dealer};
  std::unique_ptr<zelkor::bench::DirectPair> direct;

  Fixture() {
    const std::string d = dir.path();
    WriteFile(dir.file("r.yaml"), "frontend: ipc://" + d + "/router.sock\nlog_level: WARN\nservices:\n"
                                  "  - {serviceID: 2, backend: ipc://" + d + "/l2.sock}\n"
                                  "  - {serviceID: 10, backend: ipc://" + d + "/a10.sock}\n");
    router = Process::Start(BinaryPath("vorn_r0"), {dir.file("r.yaml")});
    if (!router->WaitForStdout("[Router] Ready.", 20s)) throw std::runtime_error("router did not start");
    // A tracked id and an untracked one, each on its own copy.
    for (const char* name : {"l2", "a10"}) {
      const std::string program = d + "/vorn_" + name;
      std::filesystem::create_symlink(BinaryPath("vorn_echo"), program);
      WriteFile(dir.file(std::string(name) + ".yaml"), "zmq_endpoint: ipc://" + d + "/" + name + ".sock\ndata_dir: " + d +
                                                           "/" + name + "data\nthread_pool: 4\nlog_level: WARN\n");
      auto p = Process::Start(program, {dir.file(std::string(name) + ".yaml"), "--control-endpoint",
                                        "ipc://" + d + "/" + name + "-control.sock"});
      if (!p->WaitForStdout("[CommonLoop] Entering poll loop...", 20s)) throw std::runtime_error("service did not start");
      (name == std::string("l2") ? service : extra) = std::move(p);
    }
    engine::log::Engine().SetLevel(engine::log::Level::kError);
    std::shared_ptr<engine::zudivi::Router> r;
    if (engine::zudivi::Router::NewRemote("ipc://" + d + "/router.sock", &r)) throw std::runtime_error("router record");
    r->SetEndpoints("ipc://" + d + "/router.sock", {{2, "ipc://" + d + "/l2.sock"}, {10, "ipc://" + d + "/a10.sock"}}, {});
    engine::zudivi::SetCurrentRouter(r);
    raw.set(zmq::sockopt::routing_id, "bench-raw");
    raw.set(zmq::sockopt::linger, 0);
    raw.connect("ipc://" + d + "/router.sock");
    direct = std::make_unique<zelkor::bench::DirectPair>(ctx, "ipc://" + d + "/direct.sock");
  }
};

Fixture& Shared() {
  static Fixture* f = new Fixture();
  return *f;
}

const json& Payload() {
  static const json p = {{"text", std::string(48, 'x')}};
  return p;
}

// The transport's unary call; service 2 is tracked (request transport), 10 is not.
void BM_TransportUnary(benchmark::State& state) {
  Shared();
  const uint32_t service = static_cast<uint32_t>(state.range(0));
  json out;
  for (auto _ : state) {
    if (go::Error err = engine::zudivi::SyncSend(go::Context(), service, Payload(), &out)) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The same round trip without the transport: one DEALER both sends and receives.
void BM_RawDealerUnary(benchmark::State& state) {
  Fixture& f = Shared();
  const uint32_t service = static_cast<uint32_t>(state.range(0));
  uint64_t n = 0;
  zmq::message_t msg;
  for (auto _ : state) {
    const std::string envelope =
        engine::zudivi::EncodeEnvelope("raw-" + std::to_string(++n), service, "bench-raw", Payload());
    f.raw.send(zmq::buffer(engine::zudivi::EncodePacket(service, envelope)), zmq::send_flags::none);
    (void)f.raw.recv(msg);  // "OK"
    (void)f.raw.recv(msg);  // the final reply
    benchmark::DoNotOptimize(json::parse(msg.to_string()));
  }
  state.SetItemsProcessed(state.iterations());
}

// The anchor: the same packet to an echo thread and back over one ipc socket pair.
void BM_DirectPairRoundTrip(benchmark::State& state) {
  Fixture& f = Shared();
  const std::string packet = engine::zudivi::EncodePacket(2, engine::zudivi::EncodeEnvelope("direct", 2, "bench-raw", Payload()));
  zmq::message_t msg;
  for (auto _ : state) {
    f.direct->client.send(zmq::buffer(packet), zmq::send_flags::none);
    (void)f.direct->client.recv(msg);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_DirectPairRoundTrip)->UseRealTime();
BENCHMARK(BM_RawDealerUnary)->Arg(2)->Arg(10)->UseRealTime();
BENCHMARK(BM_TransportUnary)->Arg(2)->Arg(10)->UseRealTime();
BENCHMARK(BM_TransportUnary)->Arg(2)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
