#include "engine/functions/zudivi/tests/test_bundle.h"

#include <unistd.h>

#include <filesystem>
#include <zmq.hpp>

namespace engine::zudivi::testing {

namespace fs = std::filesystem;

const std::vector<std::pair<int, std::string>>& ServiceTable() {
  static const std::vector<std::pair<int, std::string>> table = {
      {2, "vorn_l2"},  {4, "vorn_b4"},  {99, ""},         {5, "vorn_r5"},  {8, "vorn_c8"},
      {10, "vorn_a10"}, {14, "vorn_s14"}, {11, "vorn_zi11"}, {12, "vorn_di12"}};
  return table;
}

namespace {

void LinkOrCopy(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

}  // namespace

TestBundle::TestBundle(bool real_b4) : real_b4(real_b4), bundle_(dir_.file("bundle")) {
  fs::create_directories(bundle_);
  fs::create_directories(dir_.file("conf"));
  LinkOrCopy(zelkor::testing::BinaryPath("vorn_r0"), bundle_ + "/vorn_r0");
  for (const auto& [id, program] : ServiceTable()) {
    if (program.empty()) continue;
    const bool real = real_b4 && program == "vorn_b4";
    LinkOrCopy(zelkor::testing::BinaryPath(real ? "vorn_b4" : "vorn_echo"), bundle_ + "/" + program);
    zelkor::testing::WriteFile(ConfigPath(program), "zmq_endpoint: ipc://" + dir_.file("unused.sock") +
                                                        "\ndata_dir: " + program + "\nthread_pool: 1\n");
  }
}

std::string TestBundle::SocketDir() const { return dir_.file("s" + std::to_string(generation_.load())); }

std::string TestBundle::Endpoint(int id) const {
  // vorn_echo serves the control plane on its own task socket, so service 99 shares the
  // backend of the vorn_b4 copy; the real vorn_b4 connects to a backend of its own.
  if (id == 99 && !real_b4) id = 4;
  return "ipc://" + SocketDir() + "/" + std::to_string(id) + ".sock";
}

std::string TestBundle::ControlEndpoint(int id) const {
  if (id == 4 || id == 99) return "";
  return "ipc://" + SocketDir() + "/" + std::to_string(id) + "-control.sock";
}

go::Error TestBundle::PrepareRuntimeEndpoints(const go::Context&) {
  ++prepared;
  fs::create_directories(SocketDir());
  return nullptr;
}

go::Error TestBundle::ReplaceConflictingEndpoints(const go::Context&, const std::string&) {
  ++replacements;
  ++generation_;
  fs::create_directories(SocketDir());
  return nullptr;
}

go::Error TestBundle::MakeServiceArgsForStart(const go::Context&, const std::string& program,
                                              std::vector<std::string>* args) {
  args->clear();
  if (program == "vorn_r0") {
    std::string yaml = "frontend: " + Frontend() + "\nservices:\n";
    for (const auto& [id, name] : ServiceTable()) {
      yaml += "  - {serviceID: " + std::to_string(id) + ", backend: \"" + Endpoint(id) + "\"}\n";
    }
    zelkor::testing::WriteFile(dir_.file("conf/config_router.yaml"), yaml);
    *args = {dir_.file("conf/config_router.yaml"), "--router-frontend", Frontend(), "--log-file-dir", AppData()};
    for (const auto& [id, name] : ServiceTable()) {
      args->push_back("--backend-endpoint");
      args->push_back(std::to_string(id) + "=" + Endpoint(id));
    }
  } else {
    int id = 0;
    for (const auto& [i, name] : ServiceTable()) {
      if (name == program) id = i;
    }
    *args = {ConfigPath(program), "--data-dir", AppData() + "/zudivi_services", "--zmq-endpoint", Endpoint(id),
             "--router-frontend", Frontend()};
    if (!ControlEndpoint(id).empty()) {
      args->push_back("--control-endpoint");
      args->push_back(ControlEndpoint(id));
    }
    if (program == "vorn_b4") {
      args->push_back("--router-control-endpoint");
      args->push_back(Endpoint(99));
      if (real_b4 && hybrid) args->push_back("--is-hybrid");
      for (const auto& [other_id, other] : ServiceTable()) {
        if (!real_b4 || other.empty() || ControlEndpoint(other_id).empty()) continue;
        args->push_back("--vorn-control-endpoint");
        args->push_back(other + "=" + ControlEndpoint(other_id));
      }
    }
  }
  auto it = extra_args.find(program);
  if (it != extra_args.end()) args->insert(args->end(), it->second.begin(), it->second.end());
  return nullptr;
}

namespace {
std::atomic<int> g_calls{0};
}  // namespace

int CallCount() { return g_calls.load(); }

// Sends one task to `service_id` through the router's frontend and returns the final reply.
nlohmann::json Call(const std::string& frontend, uint32_t service_id, const nlohmann::json& payload,
                    int timeout_ms) {
  zmq::context_t zctx;
  zmq::socket_t s(zctx, zmq::socket_type::dealer);
  const std::string identity = "test-client-" + std::to_string(++g_calls);
  s.set(zmq::sockopt::routing_id, identity);
  s.set(zmq::sockopt::rcvtimeo, timeout_ms);
  s.set(zmq::sockopt::linger, 0);
  s.connect(frontend);
  // Registration first, so the router knows the identity replies go to.
  const char reg[4] = {0, 0, 0, 0};
  s.send(zmq::buffer(reg, 4));
  nlohmann::json envelope = {{"transaction_id", "t-" + identity}, {"service_id", service_id}, {"response_id", identity},
                             {"payload", payload}};
  std::string packet(4, '\0');
  packet[0] = static_cast<char>(service_id >> 24);
  packet[1] = static_cast<char>(service_id >> 16);
  packet[2] = static_cast<char>(service_id >> 8);
  packet[3] = static_cast<char>(service_id);
  packet += envelope.dump();
  s.send(zmq::buffer(packet));
  for (int i = 0; i < 10; ++i) {
    zmq::message_t m;
    if (!s.recv(m)) break;
    const std::string text = m.to_string();
    if (text == "OK") continue;
    nlohmann::json reply = nlohmann::json::parse(text, nullptr, false);
    if (reply.is_object() && reply.value("status", 0) >= 2) return reply;
  }
  return nullptr;
}

}  // namespace engine::zudivi::testing
