#include "engine/functions/zudivi/tests/test_bundle.h"

#include <unistd.h>

#include <filesystem>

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

TestBundle::TestBundle() : bundle_(dir_.file("bundle")) {
  fs::create_directories(bundle_);
  fs::create_directories(dir_.file("conf"));
  LinkOrCopy(zelkor::testing::BinaryPath("vorn_r0"), bundle_ + "/vorn_r0");
  for (const auto& [id, program] : ServiceTable()) {
    if (program.empty()) continue;
    LinkOrCopy(zelkor::testing::BinaryPath("vorn_echo"), bundle_ + "/" + program);
    zelkor::testing::WriteFile(ConfigPath(program), "zmq_endpoint: ipc://" + dir_.file("unused.sock") +
                                                        "\ndata_dir: " + program + "\nthread_pool: 1\n");
  }
}

std::string TestBundle::SocketDir() const { return dir_.file("s" + std::to_string(generation_.load())); }

std::string TestBundle::Endpoint(int id) const {
  if (id == 99) return "ipc://" + SocketDir() + "/b4-control.sock";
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
    }
  }
  auto it = extra_args.find(program);
  if (it != extra_args.end()) args->insert(args->end(), it->second.begin(), it->second.end());
  return nullptr;
}

}  // namespace engine::zudivi::testing
