// vorn_b4 as a process: the real router, the real vorn_b4 and vorn_echo copies of the model
// services, each with its own control endpoint. The control plane is reached the way the engine
// reaches it (service 99 through the router's own backend for it), data requests through
// service 4. Copies answer control requests from their data folder ("control.json",
// "resource.json") and record what they received ("control_requests.jsonl").
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>
#include <zmq.hpp>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace zt = zelkor::testing;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The live copies; vorn_s14 and vorn_c8 are given endpoints nobody binds (a stopped service),
// vorn_mc1 and vorn_vc13 none at all.
const char* const kCopies[] = {"l2", "r5", "a10", "zi11", "di12"};

class B4Cluster {
 public:
  B4Cluster() {
    std::string services;
    for (const auto& [id, name] : std::vector<std::pair<int, std::string>>{
             {2, "l2"}, {4, "b4"}, {99, "b4c"}, {5, "r5"}, {10, "a10"}, {11, "zi11"}, {12, "di12"}}) {
      services += "  - {serviceID: " + std::to_string(id) + ", backend: PREFIX/" + name + ".sock}\n";
    }
    zt::WriteFile(dir_.file("r.yaml"), "frontend: PREFIX/router.sock\nservices:\n" + services);
    router_ = zt::Process::Start(zt::BinaryPath("vorn_r0"), {dir_.file("r.yaml")});
    if (!router_->WaitForStdout("[Router] Ready.", 10s)) throw std::runtime_error(router_->AllOutput());
    for (const char* copy : kCopies) {
      const std::string program = dir_.file(std::string("vorn_") + copy);
      fs::create_symlink(zt::BinaryPath("vorn_echo"), program);
      fs::create_directories(data(copy));
      zt::WriteFile(dir_.file(std::string(copy) + ".yaml"), "zmq_endpoint: " + ipc(copy) + "\ndata_dir: " + data(copy) +
                                                                "\nthread_pool: 2\npriority_thread_pool: 1\n");
      copies_.push_back(zt::Process::Start(
          program, {dir_.file(std::string(copy) + ".yaml"), "--control-endpoint", ipc(std::string(copy) + "c")}));
    }
    fs::create_directories(data("b4"));
    zt::WriteFile(dir_.file("b4.yaml"), "zmq_endpoint: " + ipc("b4") + "\ndata_dir: " + data("b4") +
                                            "\nthread_pool: 2\npriority_thread_pool: 1\n");
    std::vector<std::string> args = {dir_.file("b4.yaml"), "--router-config", dir_.file("r.yaml"),
                                     "--router-control-endpoint", ipc("b4c")};
    for (const char* copy : {"l2", "r5", "a10", "zi11", "di12", "s14", "c8"}) {
      args.push_back("--vorn-control-endpoint");
      args.push_back(std::string("vorn_") + copy + "=" + ipc(std::string(copy) + "c"));
    }
    b4_ = zt::Process::Start(zt::BinaryPath("vorn_b4"), args);
    for (auto& c : copies_) {
      if (!c->WaitForStdout("[CommonLoop] Entering poll loop...", 10s)) throw std::runtime_error(c->AllOutput());
    }
    if (!b4_->WaitForStdout("[BServiceControl] connected router control endpoint: " + ipc("b4c"), 10s) ||
        !b4_->WaitForStdout("[CommonLoop] Entering poll loop...", 10s)) {
      throw std::runtime_error(b4_->AllOutput());
    }
  }

  std::string ipc(const std::string& name) const { return "ipc://" + dir_.file(name + ".sock"); }
  std::string data(const std::string& copy) const { return dir_.file(copy + "data"); }
  std::string frontend() const { return ipc("router"); }
  std::string file(const std::string& name) const { return dir_.file(name); }
  zt::Process& b4() { return *b4_; }

  // The control requests a copy received, in order.
  std::vector<json> control_requests(const std::string& copy) const {
    std::vector<json> out;
    std::ifstream in(data(copy) + "/control_requests.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  void write(const std::string& copy, const std::string& name, const json& value) const {
    zt::WriteFile(data(copy) + "/" + name, value.dump());
  }

 private:
  zt::TempDir dir_;
  std::unique_ptr<zt::Process> router_;
  std::vector<std::unique_ptr<zt::Process>> copies_;
  std::unique_ptr<zt::Process> b4_;
};

B4Cluster& Cluster() {
  static B4Cluster cluster;
  return cluster;
}

// A client of the router frontend, with its own identity.
class Client {
 public:
  explicit Client(const std::string& identity) : identity_(identity), socket_(ctx_, zmq::socket_type::dealer) {
    socket_.set(zmq::sockopt::routing_id, identity);
    socket_.set(zmq::sockopt::linger, 0);
    socket_.connect(Cluster().frontend());
    const char reg[4] = {0, 0, 0, 0};
    socket_.send(zmq::buffer(reg, 4));
  }
  const std::string& identity() const { return identity_; }
  void Send(uint32_t service_id, const std::string& envelope) {
    std::string packet(4, '\0');
    packet[3] = static_cast<char>(service_id & 0xff);
    packet[2] = static_cast<char>((service_id >> 8) & 0xff);
    socket_.send(zmq::buffer(packet + envelope));
  }
  void Send(uint32_t service_id, const std::string& txid, const json& payload, const std::string& response_id = "") {
    Send(service_id, json{{"transaction_id", txid},
                          {"service_id", service_id},
                          {"response_id", response_id.empty() ? identity_ : response_id},
                          {"payload", payload.dump()}}
                         .dump());
  }
  // The next message's text, or nothing within `timeout`.
  std::optional<std::string> Next(std::chrono::milliseconds timeout = 10s) {
    socket_.set(zmq::sockopt::rcvtimeo, static_cast<int>(timeout.count()));
    zmq::message_t m;
    if (!socket_.recv(m)) return std::nullopt;
    return m.to_string();
  }
  // The next reply that is not "OK" or progress, as JSON (null when none came).
  json Final(std::chrono::milliseconds timeout = 15s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      std::optional<std::string> text =
          Next(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (!text) break;
      if (*text == "OK") continue;
      json j = json::parse(*text, nullptr, false);
      if (j.is_object() && j.value("status", 0) != 1) return j;
    }
    return nullptr;
  }
  // Sends a control-plane request and returns its reply, checking the "OK" that comes first.
  json Control(const std::string& txid, const json& payload) {
    Send(99, txid, payload);
    EXPECT_EQ(Next().value_or("<nothing>"), "OK");
    return Final();
  }

 private:
  std::string identity_;
  zmq::context_t ctx_;
  zmq::socket_t socket_;
};

json Payload(const json& reply) { return json::parse(reply.value("payload", std::string("null"))); }

json ComponentRun(std::initializer_list<const char*> components) {
  json run = json::array();
  for (const char* c : components) run.push_back({{"component", c}, {"ok", true}});
  return run;
}

TEST(VornB4, StatusFansOutToEveryModelServiceAndRollsUpTheirResources) {
  B4Cluster& c = Cluster();
  c.write("r5", "resource.json",
          {{"memoryType", "unified"},
           {"totalCurrentMemoryMiB", 100},
           {"taskResources", {{{"task", "reranker"}, {"totalMemoryMiB", 100}, {"activeTasks", 1}, {"loaded", true}}}}});
  c.write("a10", "resource.json",
          {{"totalCurrentMemoryMiB", 50.5},
           {"taskResources", {{{"task", "asr"}, {"totalMemoryMiB", 50.5}, {"activeTasks", 0}, {"loaded", true}}}}});
  Client client("status-client");
  // A generous wait per target, so that only the stopped service runs out of time.
  json reply = client.Control("st-1", {{"action", "status"}, {"includeTargetResults", true}, {"timeoutMs", 3000}});
  ASSERT_EQ(reply.value("status", 0), 2) << reply.dump();
  const json p = Payload(reply);
  EXPECT_EQ(p["unavailableTargets"], json({"vorn_mc1", "vorn_s14", "vorn_vc13"}));
  EXPECT_EQ(p["partial"], true);
  EXPECT_EQ(p["targetResults"]["vorn_s14"]["error"], "timeout waiting target reply");
  EXPECT_EQ(p["targetResults"]["vorn_mc1"]["error"], "missing control endpoint");
  EXPECT_EQ(p["targetResults"]["vorn_vc13"]["error"], "missing control endpoint");
  // Three echo copies report their own 12.5 MiB task beside the two canned reports.
  EXPECT_DOUBLE_EQ(p["result"]["totalCurrentMemoryMiB"].get<double>(), 188);
  std::map<std::string, json> rows;
  for (const json& r : p["result"]["taskResources"])
    rows[r["task"].get<std::string>() + "/" + r["taskType"].get<std::string>()] = r;
  EXPECT_EQ(rows.size(), 45u);
  EXPECT_DOUBLE_EQ(rows["reranker/groupTask"]["estimatedDeltaMiB"].get<double>(), 100);
  EXPECT_EQ(rows["reranker/groupTask"]["activateInstances"], 1);
  EXPECT_DOUBLE_EQ(rows["asr/groupTask"]["estimatedDeltaMiB"].get<double>(), 50.5);
  EXPECT_EQ(rows["asr_offline/subTask"]["loaded"], true);
  EXPECT_EQ(rows["face/groupTask"]["loaded"], false);
  // One "status" reached every live model service.
  for (const char* copy : {"l2", "r5", "a10", "zi11", "di12"}) {
    std::vector<json> requests = c.control_requests(copy);
    ASSERT_EQ(requests.size(), 1u) << copy;
    EXPECT_EQ(requests[0], (json{{"action", "status"},
                                 {"includeTargetResults", true},
                                 {"timeoutMs", 3000},
                                 {"targets", {std::string("vorn_") + copy}}}));
  }

  // The next report says the model is gone: its estimate is kept.
  c.write("r5", "resource.json",
          {{"totalCurrentMemoryMiB", 0},
           {"taskResources", {{{"task", "reranker"}, {"totalMemoryMiB", 0}, {"activeTasks", 0}, {"loaded", false}}}}});
  reply = client.Control("st-2", {{"action", "status"}});
  const json q = Payload(reply);
  EXPECT_FALSE(q.contains("targetResults"));
  for (const json& r : q["result"]["taskResources"]) {
    if (r["task"] == "reranker" && r["taskType"] == "groupTask") {
      EXPECT_DOUBLE_EQ(r["estimatedDeltaMiB"].get<double>(), 100);
      EXPECT_EQ(r["loaded"], false);
    }
  }
}

TEST(VornB4, BadRequestsGetTheirErrorAndTheLoopKeepsServing) {
  Client client("bad-client");
  // A second client, known to the router (one round trip) before replies are addressed to it.
  Client other("other-client");
  ASSERT_EQ(other.Control("warm", {{"action", "status"}, {"targets", {"vorn_b4"}}}).value("status", 0), 2);
  // An envelope that is not JSON, or not an object: "OK", then a reply without transaction.
  for (const std::string& raw : {std::string("{not json"), std::string("[1,2]")}) {
    client.Send(99, raw);
    EXPECT_EQ(client.Next().value_or(""), "OK");
    json r = client.Final();
    ASSERT_TRUE(r.is_object()) << raw;
    EXPECT_EQ(r.value("status", 0), 3) << raw;
    EXPECT_EQ(r.value("transaction_id", "?"), "") << raw;
    EXPECT_EQ(r.value("service_id", 0), 99) << raw;
    EXPECT_EQ(r.value("error", "").rfind("control request failed: ", 0), 0u) << r.dump();
  }
  struct Case {
    std::string txid;
    json payload;  // a string is sent as the payload text itself
    std::string error;
  };
  const Case cases[] = {
      {"b-1", "nope", "control request failed: "},
      {"b-2", "[1]", "control request failed: "},
      {"b-3", {{"action", "resetRuntime"}, {"targets", {"vorn_r5"}}, {"timeoutMs", "5"}}, "control request failed: "},
      {"", {{"action", "cancelTasks"}, {"tasks", {"face"}}}, "cancelTasks requires a non-empty outer transaction_id"},
      {"b-4", {{"action", "cancelTasks"}, {"tasks", {"face", "speaker"}}}, "UNKNOWN_ERROR"},
      {"b-5", {{"action", "cancelTasks"}, {"tasks", {"face"}}, {"scope", "all"}}, "UNKNOWN_ERROR"},
      {"b-6", {{"action", "cancelTasks"}, {"tasks", {"classification_topic"}}}, "UNKNOWN_ERROR"},
      {"b-7",
       {{"action", "resetRuntime"}, {"targets", {"vorn_zz"}}},
       "control request did not resolve to any VORN target; use scope=all, tasks=[...], or targets=[all|...]"},
  };
  for (const Case& k : cases) {
    const std::string text = k.payload.is_string() ? k.payload.get<std::string>() : k.payload.dump();
    client.Send(
        99, json{{"transaction_id", k.txid}, {"service_id", 99}, {"response_id", client.identity()}, {"payload", text}}
                .dump());
    EXPECT_EQ(client.Next().value_or(""), "OK");
    json r = client.Final();
    ASSERT_TRUE(r.is_object()) << text;
    EXPECT_EQ(r.value("status", 0), 3) << text;
    EXPECT_EQ(r.value("transaction_id", "?"), k.txid) << text;
    EXPECT_EQ(r.value("error", "").rfind(k.error, 0), 0u) << text << " -> " << r.dump();
  }
  // A reply goes to "response_id"; the acknowledgement to the sender.
  client.Send(99, "to-other", {{"action", "status"}, {"targets", {"vorn_b4"}}}, other.identity());
  EXPECT_EQ(client.Next().value_or(""), "OK");
  json r = other.Final();
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r.value("transaction_id", ""), "to-other");
  EXPECT_EQ(r.value("status", 0), 2);
  EXPECT_FALSE(client.Next(300ms).has_value());
}

TEST(VornB4, QueueRunsSharedTargetsInOrderDisjointOnesBesideAndRefusesWhenFull) {
  B4Cluster& c = Cluster();
  Client client("queue-client");
  const std::string release = c.file("release");
  auto held = [&](int seq, int timeout_ms = 30000) {
    return json{{"action", "resetRuntime"},
                {"targets", {"vorn_r5"}},
                {"hold_ms", 20000},
                {"release_file", release},
                {"seq", seq},
                {"timeoutMs", timeout_ms}};
  };
  client.Send(99, "q-0", held(0));
  ASSERT_EQ(client.Next().value_or(""), "OK");
  // vorn_r5 is held; a request for vorn_a10 alone runs beside it.
  json r = client.Control("q-a10", {{"action", "resetRuntime"}, {"targets", {"vorn_a10"}}});
  EXPECT_EQ(r.value("status", 0), 2) << r.dump();
  // A request that waits behind vorn_r5 longer than its "timeoutMs" is never executed.
  r = client.Control("q-expired", held(-1, 200));
  EXPECT_EQ(r.value("error", ""), "runtime control queue deadline exceeded; request was not executed");
  // 64 places and one per worker (a worker per control target): 73 more wait behind the first.
  for (int i = 1; i <= 73; ++i) {
    client.Send(99, "q-" + std::to_string(i), held(i));
    ASSERT_EQ(client.Next().value_or(""), "OK") << i;
  }
  r = client.Control("q-full", held(74));
  EXPECT_EQ(r.value("status", 0), 3);
  EXPECT_EQ(r.value("error", ""), "runtime control queue is full; request was not executed");
  // Status never waits behind queued work.
  r = client.Control("q-status", {{"action", "status"}, {"targets", {"vorn_b4"}}});
  EXPECT_EQ(r.value("status", 0), 2);

  zt::WriteFile(release, "");
  std::set<std::string> done;
  for (int i = 0; i < 74; ++i) {
    json reply = client.Final(30s);
    ASSERT_TRUE(reply.is_object()) << i;
    EXPECT_EQ(reply.value("status", 0), 2) << reply.dump();
    done.insert(reply.value("transaction_id", ""));
  }
  EXPECT_EQ(done.size(), 74u);
  // The runtime may consult the copy's control callback more than once per request.
  std::vector<int> order;
  for (const json& req : c.control_requests("r5")) {
    if (req.contains("seq") && (order.empty() || order.back() != req["seq"])) order.push_back(req["seq"]);
  }
  ASSERT_EQ(order.size(), 74u);
  for (int i = 0; i < 74; ++i) EXPECT_EQ(order[i], i);
  EXPECT_NE(c.b4().WaitForStdout("[BServiceControl] queue_full txid=\"q-full\"", 5s), std::nullopt);
}

TEST(VornB4, DataRequestsRouteBySubServiceIdAndControlNeverReachesASubService) {
  B4Cluster& c = Cluster();
  Client client("data-client");
  client.Send(4, "d-4", {{"query", "x"}});
  EXPECT_EQ(client.Next().value_or(""), "OK");
  std::vector<int> progress;
  json final_reply;
  for (int i = 0; i < 4 && final_reply.is_null(); ++i) {
    json j = json::parse(client.Next().value_or("null"));
    if (j.value("status", 0) == 1) {
      progress.push_back(json::parse(j["payload"].get<std::string>())["progress"]);
    } else {
      final_reply = j;
    }
  }
  EXPECT_EQ(progress, (std::vector<int>{5, 25}));
  EXPECT_EQ(final_reply.value("error", ""), "sub-service 4 is not built");

  struct Case {
    uint32_t service;
    json payload;
    std::string error;
  };
  const Case cases[] = {
      {4, {{"b_service_id", 5}, {"x", 1}}, "sub-service 5 is not built"},
      {4, {{"b_service_id", 6}, {"b_service_payload", {{"y", 2}}}}, "sub-service 6 is not built"},
      {4,
       {{"b_service_id", 7}},
       "Missing or invalid b_service_id. Supported values: 4(intention), 5(semantic), 6(script_segmenter)"},
  };
  for (const Case& k : cases) {
    client.Send(k.service, "d-case", k.payload);
    EXPECT_EQ(client.Final().value("error", ""), k.error) << k.payload.dump();
  }
  // Service 99 arriving on the data socket is the control plane's, never a sub-service's.
  client.Send(
      4, json{{"transaction_id", "d-99"},
              {"service_id", 99},
              {"response_id", client.identity()},
              {"payload", json{{"action", "status"}, {"targets", {"vorn_b4"}}, {"includeTargetResults", true}}.dump()}}
             .dump());
  json r = client.Final();
  EXPECT_EQ(r.value("status", 0), 2) << r.dump();
  EXPECT_EQ(Payload(r)["targetResults"]["vorn_b4"]["service"]["vorn"], "vorn_b4");
  for (const std::string& line : c.b4().StdoutLines())
    EXPECT_EQ(line.find("dispatch request txid=d-99"), std::string::npos);
}

TEST(VornB4, CancelTasksStopsASleepingTaskAndAnInactiveOneIsNotActive) {
  B4Cluster& c = Cluster();
  Client worker("sleep-client");
  worker.Send(12, "sleep-1", {{"mode", "sleep"}, {"ms", 20000}});
  ASSERT_EQ(worker.Next().value_or(""), "OK");
  for (int i = 0; i < 200 && !fs::exists(c.data("di12") + "/envelopes.jsonl"); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);

  Client client("cancel-client");
  json r = client.Control("sleep-1", {{"action", "CancelTasks"}, {"tasks", {"face"}}});
  ASSERT_EQ(r.value("status", 0), 2) << r.dump();
  EXPECT_EQ(Payload(r)["cancelAcceptedTasks"], json({"face"}));
  EXPECT_EQ(Payload(r)["transaction_id"], "sleep-1");
  EXPECT_EQ(worker.Final().value("error", ""), "RUNTIME_CANCELLED");

  // "correct" goes to vorn_b4 and vorn_l2 under the composite-child rule; nothing runs it here.
  r = client.Control("gone", {{"action", "cancelTasks"}, {"tasks", {"correct"}}});
  EXPECT_EQ(r.value("status", 0), 3);
  EXPECT_EQ(r.value("error", ""), "TRANSACTION_NOT_ACTIVE");
  const std::vector<json> l2 = c.control_requests("l2");
  ASSERT_FALSE(l2.empty());
  EXPECT_EQ(l2.back(), (json{{"action", "cancelTasks"},
                             {"transaction_id", "gone"},
                             {"cancelAcceptedTasks", {"correct"}},
                             {"timeoutMs", 1000}}));
}

TEST(VornB4, CleanupSendsEachTargetItsRequestAndListsOnlyConfirmedModels) {
  B4Cluster& c = Cluster();
  c.write("r5", "control.json",
          {{"unloadModels", {{"released", {{{"requested", "reranker"}, {"released", {"w.bin"}}}}}}}});
  json di12_release = ComponentRun({"detect", "embedding", "face_quality"});
  c.write("di12", "control.json", {{"unloadModels", {{"released", di12_release}, {"resetApplied", true}}}});
  Client client("cleanup-client");
  json r = client.Control("clean-1", {{"action", "unloadModels"},
                                      {"scope", "all"},
                                      {"targets", {"vorn_r5", "vorn_di12"}},
                                      {"cancelActiveMs", 1000},
                                      {"timeoutMs", 5000}});
  ASSERT_EQ(r.value("status", 0), 2) << r.dump();
  EXPECT_EQ(Payload(r)["unloadedModels"], json({"face", "reranker"}));
  EXPECT_EQ(Payload(r)["resetTasks"], json({"video_shot_label"}));
  const json sent_r5 = c.control_requests("r5").back();
  EXPECT_EQ(sent_r5["models"], json({"all"}));
  EXPECT_EQ(sent_r5["action"], "unloadModels");
  // The request's own deadline, less the little it spent in the queue.
  EXPECT_GT(sent_r5["timeoutMs"].get<int>(), 4000);
  EXPECT_LE(sent_r5["timeoutMs"].get<int>(), 5000);
  EXPECT_EQ(sent_r5["transaction_id"], "clean-1");
  const json sent_di12 = c.control_requests("di12").back();
  EXPECT_EQ(sent_di12["models"], json({"face", "extract_subtitle"}));
  EXPECT_EQ(sent_di12["resetModels"], json({"video_shot_label"}));
}

}  // namespace
