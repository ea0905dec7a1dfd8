#include "fake_backend.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zelkor::mcp::test {

nlohmann::json Send(const google::protobuf::Message& reply) { return SendBytes(reply.SerializeAsString()); }
nlohmann::json SendBytes(const std::string& bytes) { return {{"send", Hex(bytes)}}; }
nlohmann::json Status(int code, const std::string& message) { return {{"status", code}, {"message", message}}; }
nlohmann::json Sleep(int ms) { return {{"sleep_ms", ms}}; }
nlohmann::json Hang() { return {{"hang", true}}; }
nlohmann::json Exit() { return {{"exit", true}}; }
nlohmann::json Fill(const std::string& prefix, int field, std::size_t length) {
  return {{"fill", {{"prefix", Hex(prefix)}, {"field", field}, {"length", length}}}};
}

FakeBackend::FakeBackend(const testing::TempDir& dir, std::vector<nlohmann::json> calls, std::string listen) {
  static int serial = 0;
  std::string name = std::to_string(serial++);
  std::string script = dir.file("script" + name + ".json");
  record_ = dir.file("record" + name + ".jsonl");
  testing::WriteFile(script, nlohmann::json({{"calls", calls}}).dump());
  bool unix_socket = listen.empty();
  if (unix_socket) listen = "unix:" + dir.file("s" + name);
  process_ = testing::Process::Start(testing::BinaryPath("mcp_fake_backend"),
                                     {"--listen", listen, "--script", script, "--record", record_});
  auto line = process_->WaitForStdout("listening ", std::chrono::seconds(20));
  if (!line) throw std::runtime_error("fake backend did not start: " + process_->AllOutput());
  port_ = std::stoi(line->substr(line->find(' ') + 1));
  if (unix_socket) {
    endpoint_ = "unix://" + listen.substr(5);
  } else {
    std::string host = listen.substr(0, listen.rfind(':'));
    endpoint_ = "http://" + host + ":" + std::to_string(port_);
  }
}

std::vector<nlohmann::json> FakeBackend::records() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(record_);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

}  // namespace zelkor::mcp::test
