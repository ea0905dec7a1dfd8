#include "engine/functions/zudivi/tests/cluster.h"

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/functions/zudivi/router.h"
#include "engine/tools/log/log.h"
#include "go/format.h"
#include "zrpc/errors/errors.h"

namespace engine::zudivi::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zelkor::testing::BinaryPath;
using zelkor::testing::Process;
using zelkor::testing::ReadFile;
using zelkor::testing::WriteFile;

Cluster::Cluster() {
  const std::string d = dir_.path();
  auto ipc = [&](const std::string& name) { return "ipc://" + d + "/" + name; };
  fs::create_directories(d + "/pkg/zudivi_1/macos");
  WriteFile(appconfig(), R"([{"module":"zudivi","package":"zudivi","version":"1"}])");
  std::ostringstream services;
  for (int id : {2, 4, 5, 6, 8, 11}) services << "  - {serviceID: " << id << ", backend: " << ipc("l2.sock") << "}\n";
  for (int id : {10, 12, 14}) services << "  - {serviceID: " << id << ", backend: " << ipc("a10.sock") << "}\n";
  services << "  - {serviceID: 99, backend: " << ipc("b4-control.sock") << "}\n";
  const std::string config_path = d + "/pkg/zudivi_1/macos/config_router.yaml";
  WriteFile(config_path, "frontend: " + ipc("router.sock") + "\nlog_level: WARN\nservices:\n" + services.str());
  router_ = Process::Start(BinaryPath("vorn_r0"), {config_path});
  if (!router_->WaitForStdout("[Router] Ready.", 20s)) throw std::runtime_error("router: " + router_->AllOutput());

  struct Copy {
    const char* name;
    const char* socket;
    std::vector<std::string> args;
  };
  const Copy copies[] = {
      {"vorn_l2", "l2", {"--control-endpoint", ipc("l2-control.sock")}},
      {"vorn_a10", "a10", {"--control-endpoint", ipc("a10-control.sock")}},
      {"vorn_b4", "b4-control", {"--vorn-control-endpoint", "vorn_l2=" + ipc("l2-control.sock"), "--vorn-control-endpoint",
                                  "vorn_a10=" + ipc("a10-control.sock")}},
  };
  for (const Copy& c : copies) {
    const std::string program = d + "/" + c.name;
    fs::create_symlink(BinaryPath("vorn_echo"), program);
    const std::string short_name = std::string(c.name).substr(5);
    const std::string yaml = d + "/" + short_name + ".yaml";
    WriteFile(yaml, "zmq_endpoint: " + ipc(std::string(c.socket) + ".sock") + "\ndata_dir: " + d + "/" + short_name +
                        "data\nthread_pool: 4\npriority_thread_pool: 1\nlog_level: WARN\n");
    std::vector<std::string> args = {yaml};
    args.insert(args.end(), c.args.begin(), c.args.end());
    services_.push_back(Process::Start(program, args));
  }
  for (auto& s : services_) {
    if (!s->WaitForStdout("[CommonLoop] Entering poll loop...", 20s)) throw std::runtime_error("service: " + s->AllOutput());
  }
  std::shared_ptr<Router> router;
  go::Context ctx;
  if (go::Error err = Router::New(ctx, appconfig(), d + "/appdata", false, {}, &router)) throw std::runtime_error(err.Text());
  if (go::Error err = router->UseConfiguredEndpoints(ctx)) throw std::runtime_error(err.Text());
  SetCurrentRouter(router);
}

Cluster::~Cluster() {
  Shutdown();
}

std::string Cluster::appconfig() const { return dir_.path() + "/pkg/package.json"; }

std::vector<json> Cluster::Envelopes(const std::string& copy) const {
  std::vector<json> out;
  std::istringstream in(ReadFile(dir_.path() + "/" + copy + "data/envelopes.jsonl"));
  for (std::string line; std::getline(in, line);) {
    json j = json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(j);
  }
  return out;
}

json Cluster::WaitEnvelope(const std::string& copy, const std::function<bool(const json&)>& pred, int timeout_ms) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    for (const json& e : Envelopes(copy)) {
      if (pred(e)) return e;
    }
    std::this_thread::sleep_for(20ms);
  }
  return nullptr;
}

LogCapture::LogCapture() {
  engine::log::Engine().SetLevel(engine::log::Level::kInfo);
  engine::log::Engine().SetOutput([this](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() {
  engine::log::Engine().SetOutput([](std::string_view line) { fwrite(line.data(), 1, line.size(), stdout); });
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

int LogCapture::Count(const std::string& needle) const {
  int n = 0;
  for (const auto& l : Lines()) n += l.find(needle) != std::string::npos;
  return n;
}

FakeFrontend::FakeFrontend(const std::string& endpoint, Handler handle)
    : socket_(ZmqContext(), zmq::socket_type::router), handle_(std::move(handle)) {
  socket_.set(zmq::sockopt::linger, 0);
  socket_.set(zmq::sockopt::rcvtimeo, 20);
  socket_.set(zmq::sockopt::router_mandatory, 1);
  socket_.bind(endpoint);
  thread_ = std::thread([this] {
    while (!stop_) {
      zmq::message_t identity, packet;
      if (!socket_.recv(identity)) continue;
      (void)socket_.recv(packet);
      if (packet.size() <= 4) continue;
      const auto* b = static_cast<const unsigned char*>(packet.data());
      const uint32_t id = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
      const json envelope = json::parse(std::string(static_cast<const char*>(packet.data()) + 4, packet.size() - 4));
      const FakeAction action = handle_(id, envelope);
      if (!action.ack.empty()) {
        std::vector<std::string> frames = {identity.to_string()};
        frames.insert(frames.end(), action.ack.begin(), action.ack.end());
        SendTo(frames);
      }
      for (const json& r : action.replies) SendTo({envelope["response_id"].get<std::string>(), r.dump()});
    }
  });
}

// Like the real router, keeps trying (for a while) a peer that has not connected yet.
void FakeFrontend::SendTo(const std::vector<std::string>& frames) {
  for (int attempt = 0; attempt < 400; ++attempt) {
    try {
      for (size_t i = 0; i < frames.size(); ++i) {
        socket_.send(zmq::buffer(frames[i]), i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
      }
      return;
    } catch (const zmq::error_t&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

FakeFrontend::~FakeFrontend() {
  stop_ = true;
  thread_.join();
}

json Reply(const json& envelope, int status, const json& payload, const json& extra) {
  json r = {{"transaction_id", envelope["transaction_id"]}, {"service_id", envelope["service_id"]}, {"status", status},
            {"payload", payload.is_string() ? payload.get<std::string>() : payload.dump()}};
  for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = *it;
  return r;
}

}  // namespace engine::zudivi::testing
