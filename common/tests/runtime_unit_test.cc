// The runtime's pieces in process: configuration reading, reply format, executors, resource
// status, runtime-control actions and state, and the control worker. CTest runs each case in a
// process of its own, so the process-wide state starts fresh.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <regex>
#include <thread>

#include "common/app_config.h"
#include "common/common_main.h"
#include "common/resource_status.h"
#include "common/runtime_control.h"
#include "common/runtime_control_endpoint.h"
#include "common/runtime_control_state.h"
#include "common/runtime_control_worker.h"
#include "common/task_types.h"
#include "common/workers.h"
#include "support/test_support.h"

namespace {

using json = nlohmann::json;
using zelkor::testing::TempDir;
using zelkor::testing::WriteFile;

AppConfig Load(const std::string& yaml) {
  TempDir dir;
  WriteFile(dir.file("c.yaml"), yaml);
  return load_config(dir.file("c.yaml"));
}

TEST(LoadConfig, DefaultsSizesAndExtraValues) {
  AppConfig c = Load("zmq_endpoint: ipc:///s.sock\ndata_dir:\n");
  EXPECT_EQ(c.data_dir, "null");
  EXPECT_EQ(c.thread_pool, 0);
  EXPECT_TRUE(c.is_heart_beat_thread_alive);
  EXPECT_EQ(c.log_max_size, 10485760u);
  EXPECT_EQ(c.log_max_files, 3u);
  EXPECT_TRUE(c.extra.empty());

  const struct {
    const char* text;
    uint64_t bytes;
  } sizes[] = {{"10 MB", 10485760}, {"512kb", 524288}, {"1GB", 1073741824}, {"1024b", 1024}, {"2048", 2048},
               {"0", 10485760}, {"-5mb", 10485760}, {"abc", 10485760}, {"kb", 10485760}};
  for (const auto& s : sizes) {
    EXPECT_EQ(Load(std::string("zmq_endpoint: x\ndata_dir: d\nlog_max_size: ") + s.text + "\n").log_max_size, s.bytes)
        << s.text;
  }

  c = Load("zmq_endpoint: sock/x\ndata_dir: d\nthread_pool: 4.0\nlog_level: Warning\nlog_max_files: 0\n"
           "a: yes\nb: 010\nc: 1.5\nd: 1e3\ne: ~\nf: True\ng: [1, 2]\n");
  EXPECT_EQ(c.zmq_endpoint, c.config_dir + "/sock/x");
  EXPECT_EQ(c.thread_pool, 0);
  EXPECT_EQ(c.log_level, LogLevel::WARN);
  EXPECT_EQ(c.log_max_files, 3u);
  EXPECT_EQ(std::get<std::string>(c.extra["a"].value), "yes");
  EXPECT_EQ(std::get<int32_t>(c.extra["b"].value), 8);
  EXPECT_FLOAT_EQ(std::get<float>(c.extra["c"].value), 1.5f);
  EXPECT_FLOAT_EQ(std::get<float>(c.extra["d"].value), 1000.0f);
  EXPECT_EQ(std::get<std::string>(c.extra["e"].value), "");
  EXPECT_TRUE(std::get<bool>(c.extra["f"].value));
  EXPECT_EQ(std::get<AppConfig::ExtraValue::List>(c.extra["g"].value).size(), 2u);

  EXPECT_EQ(get_extra_string(c, "c", "-"), "1.500000");
  EXPECT_EQ(extra_get_int(c, "b", 0), 8);
  EXPECT_TRUE(extra_get_bool(c, "a", false));
  EXPECT_DOUBLE_EQ(extra_get_double(c, "d", 0.0), 1000.0);
  EXPECT_EQ(get_extra_string(c, "missing", "fallback"), "fallback");
  EXPECT_THROW(Load("data_dir: d\n"), std::runtime_error);
}

TEST(CommonArgs, OptionsNeedTheirValue) {
  const char* argv[] = {"svc", "--x", "--data-dir", "/d", "--log-file", "a.log", "--zmq-endpoint=ipc://a", "--data-dir"};
  const CommonRuntimeArgs a = parse_common_runtime_args(8, argv);
  EXPECT_EQ(a.config_path, "--x");
  EXPECT_EQ(a.data_dir, "/d");
  EXPECT_EQ(a.log_file, "a.log");
  EXPECT_EQ(a.zmq_endpoint, "");
  const char* none[] = {"svc"};
  EXPECT_EQ(parse_common_runtime_args(1, none).config_path, "../../app/service/config_service.yaml");
}

TEST(TaskReply, KeysAndDetails) {
  CommonResult ok = CommonResult::ok(R"({"x":1})");
  json j = ok.to_json("t1", 2);
  EXPECT_EQ(j.size(), 5u);
  EXPECT_EQ(j["payload"], R"({"x":1})");
  EXPECT_TRUE(std::regex_match(j["time_milliseconds"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\d-\d\d-\d\d,\d{3})")));

  CommonErrorDetails d;
  d.error_code = "c";
  d.retryable = true;
  d.retry_after_ms = 500;
  CommonResult failed = CommonResult::fail("m", d);
  j = failed.to_json("t1", 2);
  EXPECT_EQ(j["status"], 3);
  EXPECT_EQ(j["error"], "m");
  EXPECT_EQ(j["error_code"], "c");
  EXPECT_EQ(j["retry_after_ms"], 500);
  EXPECT_FALSE(j.contains("restart_scheduled"));
  EXPECT_FALSE(j.contains("worker_generation"));
  failed.status = 2;
  EXPECT_FALSE(failed.to_json("t", 1).contains("error_code"));
  ok.time_milliseconds = 5;
  EXPECT_EQ(ok.to_json("t", 1)["time_milliseconds"], 5);
}

TEST(Executors, PoolsHeartbeatAndStatistics) {
  std::atomic<int> inits{0};
  {
    ThreadPool pool(3, [&] { ++inits; });
    EXPECT_EQ(inits.load(), 3);
  }
  std::vector<int> order;
  {
    ThreadPool pool(0, [] { throw std::runtime_error("init fails"); });
    std::mutex m;
    pool.push_task([] { throw std::runtime_error("a task that throws keeps the thread"); });
    for (int i = 0; i < 5; ++i) {
      pool.push_task([&, i] {
        std::lock_guard<std::mutex> lock(m);
        order.push_back(i);
      });
    }
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));

  HeartbeatThread hb;
  hb.start();
  hb.start();
  EXPECT_TRUE(hb.is_running());
  hb.stop();
  hb.stop();
  EXPECT_FALSE(hb.is_running());

  EXPECT_TRUE(is_heartbeat_request_txid("[HEARTBEAT_REQUEST]"));
  for (const char* no : {"[HEARTBEAT_REQUEST] ", "[heartbeat_request]", "[HEARTBEAT_REQUEST]x"}) {
    EXPECT_FALSE(is_heartbeat_request_txid(no));
  }
  CommonStatistics stats;
  stats.set_last_request_id(std::string(200, 'z'));
  EXPECT_EQ(stats.get_last_request_id_copy(), std::string(127, 'z'));

  ParsedRequest hb_request;
  hb_request.transaction_id = "[HEARTBEAT_REQUEST]";
  const json payload = json::parse(handle_heartbeat_request(hb_request).payload);
  EXPECT_EQ(payload["heartbeat"], true);
  EXPECT_EQ(payload["request_total"], 0);
  EXPECT_EQ(payload["last_request_id"], "");
}

TEST(ResourceStatus, PublicJson) {
  resource_status::ResourceStash s;
  EXPECT_EQ(s.to_public_json(false).dump(), R"({"memoryType":"unified","taskResources":[],"totalCurrentMemoryMiB":0.0})");
  s.task_started("", "");
  s.task_finished("idle");
  s.add_task_memory_delta("tiny", 0.004, "");
  s.set_task_estimated_memory("est", 1200.25, "");
  s.mark_loaded("est", "");
  s.mark_loaded("unknown", "");
  s.set_task_memory("a", 500, true, "g");
  s.set_task_memory("b", 800, true, "g");
  s.set_task_memory("resident", 300, false, "");
  s.add_task_memory_delta("delta", 0.04, "");
  json j = s.to_public_json(false);
  std::map<std::string, json> by_task;
  for (const auto& t : j["taskResources"]) by_task[t["task"]] = t;
  EXPECT_EQ(by_task.count("idle"), 0u);
  EXPECT_EQ(by_task.count("tiny"), 0u);
  EXPECT_EQ(by_task["est"]["totalMemoryMiB"], 1200.3);
  EXPECT_EQ(by_task["est"]["currentMemoryEstimated"], true);
  EXPECT_EQ(by_task["est"]["estimatedMemoryMiB"], 1200.3);
  EXPECT_EQ(by_task["unknown"]["currentMemoryUnknown"], true);
  EXPECT_EQ(by_task["resident"]["totalMemoryMiB"], 300.0);
  EXPECT_EQ(by_task.count("delta"), 0u);  // 0.04 MiB rounds to 0.0: nothing loaded, nothing to list
  EXPECT_DOUBLE_EQ(j["totalCurrentMemoryMiB"].get<double>(), 1200.3 + 800);

  s.clear_task("est");
  s.clear_task("unknown");
  j = s.to_public_json(false);
  bool est_listed = false;
  for (const auto& t : j["taskResources"]) {
    EXPECT_NE(t["task"], "unknown");
    if (t["task"] == "est") {
      est_listed = true;
      EXPECT_EQ(t["loaded"], false);
    }
  }
  EXPECT_TRUE(est_listed);
  std::string which;
  EXPECT_TRUE(s.any_task_has_live_resource({"", "nothing", "b"}, &which));
  EXPECT_EQ(which, "b");
}

json Call(const json& request) { return handle_runtime_control_json(request); }

TEST(RuntimeControlActions, MergeRulesAndAdmission) {
  json result;
  register_runtime_control([&](const RuntimeControlRequest&) { return result; }, nullptr);

  result = {{"busy", true}};
  json r = Call({{"action", "unloadModels"}, {"taskScoped", true}});
  EXPECT_EQ(r["status"], 3);
  EXPECT_EQ(r["error"], "service control failed");
  EXPECT_EQ(r["cancelGeneration"], 0);
  EXPECT_EQ(r["taskScoped"], true);
  r = Call({{"action", "status"}});
  EXPECT_EQ(r["status"], 1);
  EXPECT_EQ(r["error"], "service is busy");
  EXPECT_EQ(r["resource"]["memoryType"], "unified");

  result = {{"status", "error"}, {"note", "the note"}};
  EXPECT_EQ(Call({{"action", "load"}})["error"], "the note");
  EXPECT_FALSE(runtime_control_state().runtime_loaded.load());  // a failed load closes admission
  result = {{"status", 3}, {"error_code", "X"}};
  EXPECT_FALSE(Call({{"action", "load"}}).contains("error"));

  // A reset whose unload fails reopens admission and has no "load".
  result = {{"status", 3}, {"error", "cannot"}};
  r = Call({{"action", "resetRuntime"}, {"cancelActiveMs", 0}});
  EXPECT_EQ(r["effectiveAction"], "resetRuntime");
  EXPECT_FALSE(r["service"].contains("load"));
  EXPECT_EQ(r["runtimeLoaded"], true);
  EXPECT_EQ(r["cancelGeneration"], 1);

  result = {{"status", 2}, {"resource", {{"mine", true}}}};
  r = Call({{"action", "status"}, {"transaction_id", 5}});
  EXPECT_EQ(r["resource"], json({{"mine", true}}));
  EXPECT_FALSE(r["service"].contains("resource"));
  EXPECT_FALSE(r.contains("transaction_id"));  // only a string id is copied

  EXPECT_EQ(Call(json::array()), json({{"status", 3}, {"error", "control request must be a JSON object"}}));
  EXPECT_EQ(Call({{"action", "fly"}}), json({{"status", 3}, {"error", "unsupported action"}}));
}

TEST(RuntimeControlActions, UnloadWithRunningTasks) {
  register_runtime_control([](const RuntimeControlRequest&) { return json{{"status", 2}}; }, nullptr);
  runtime_control_task_started();
  runtime_control_task_started();
  json r = Call({{"action", "unload"}, {"cancelActiveMs", 0}});
  EXPECT_EQ(r["status"], 1);
  EXPECT_EQ(r["activeTasks"], 2);
  EXPECT_EQ(r["error"], "active tasks still running; runtime resources were not released");
  EXPECT_EQ(r["cancelGeneration"], 1);
  EXPECT_FALSE(runtime_control_state().runtime_loaded.load());
  EXPECT_TRUE(runtime_control_current_task_cancelled());
  std::string error;
  EXPECT_FALSE(runtime_control_accept_request(ParsedRequest{}, error));
  EXPECT_EQ(error, "RUNTIME_UNLOADED");

  runtime_control_task_finished();
  // From inside a task the caller's own task is not waited for.
  r = handle_runtime_control_json_from_task({{"action", "unload"}, {"cancelActiveMs", 0}});
  EXPECT_EQ(r["status"], 2);
  runtime_control_task_finished();
}

TEST(RuntimeControlActions, AnUnboundedWaitBudgetWaitsForTheTasks) {
  register_runtime_control([](const RuntimeControlRequest&) { return json{{"status", 2}}; }, nullptr);
  runtime_control_task_started();
  std::thread task([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    runtime_control_task_finished();
  });
  const json r = Call({{"action", "unload"}, {"cancelActiveMs", std::numeric_limits<int64_t>::max()}});
  task.join();
  EXPECT_EQ(r["status"], 2) << r.dump();
  EXPECT_EQ(r["activeTasks"], 0);
  EXPECT_EQ(r["cancelActiveMs"], std::numeric_limits<int64_t>::max());
}

TEST(RuntimeControlState, PredicatesAndScopes) {
  runtime_control_task_started();
  EXPECT_FALSE(runtime_control_current_task_cancelled());
  {
    RuntimeControlCancellationScope outer([] { return true; });
    RuntimeControlCancellationScope inner([] { return false; });
    EXPECT_TRUE(runtime_control_current_task_cancelled());
  }
  {
    RuntimeControlCancellationScope throwing([]() -> bool { throw std::runtime_error("x"); });
    EXPECT_TRUE(runtime_control_current_task_cancelled());
  }
  EXPECT_FALSE(runtime_control_current_task_cancelled());
  runtime_control_task_finished();
}

TEST(RuntimeControlWorkerTest, QueueDeadlineBehindARunningRequest) {
  std::atomic<bool> release{false};
  RuntimeControlWorker worker(
      [&](const json&, int) {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return json{{"status", 2}};
      },
      [](const json& request, const std::string& message) { return json{{"error", message}, {"id", request["id"]}}; },
      1, 64, nullptr);
  std::string busy;
  ASSERT_EQ(worker.submit({"a"}, {{"id", 1}}, "unload", busy, {}, 30000, true), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(worker.submit({"b"}, {{"id", 2}}, "status", busy, {}, 30000, false), 1);
  EXPECT_EQ(busy, "unload");
  ASSERT_EQ(worker.submit({"c"}, {{"id", 3}}, "load", busy, {}, 0, true), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto expired = worker.take_reply();
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->routing, std::vector<std::string>{"c"});
  EXPECT_EQ(expired->reply["error"], "runtime control queue deadline exceeded; request was not executed");
  release = true;
  for (int i = 0; i < 200; ++i) {
    if (auto done = worker.take_reply()) {
      EXPECT_EQ(done->routing, std::vector<std::string>{"a"});
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "the running request never finished";
}

TEST(RuntimeControlWorkerTest, AnUnboundedQueueTimeoutNeverExpires) {
  std::atomic<bool> release{false};
  RuntimeControlWorker worker(
      [&](const json& request, int remaining_ms) {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return json{{"id", request["id"]}, {"remaining_ms", remaining_ms}};
      },
      [](const json& request, const std::string& message) { return json{{"error", message}, {"id", request["id"]}}; },
      1, 64, nullptr);
  std::string busy;
  ASSERT_EQ(worker.submit({"a"}, {{"id", 1}}, "unload", busy, {}, 30000, true), 0);
  ASSERT_EQ(worker.submit({"b"}, {{"id", 2}}, "load", busy, {}, std::numeric_limits<int64_t>::max(), true), 0);
  EXPECT_FALSE(worker.take_reply()) << "an unbounded wait in the queue expired at once";
  release = true;
  std::vector<json> replies;
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       replies.size() < 2 && std::chrono::steady_clock::now() < deadline;) {
    if (auto r = worker.take_reply()) replies.push_back(r->reply);
    else std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1]["id"], 2);
  EXPECT_FALSE(replies[1].contains("error")) << replies[1].dump();
  EXPECT_GT(replies[1]["remaining_ms"], 30000);
}

TEST(RuntimeControlEndpoint, ChosenEndpoint) {
  AppConfig c;
  c.config_dir = "/cfg";
  c.zmq_endpoint = "ipc:///run/x/l2.sock";
  EXPECT_EQ(runtime_control_endpoint_for_service(c), "ipc:///run/x/l2.control.sock");
  c.zmq_endpoint = "ipc:///run/x/l2";
  EXPECT_EQ(runtime_control_endpoint_for_service(c), "ipc:///run/x/l2.control.sock");
  c.zmq_endpoint = "tcp://127.0.0.1:5000";
  EXPECT_EQ(runtime_control_endpoint_for_service(c), "");
  c.extra["control_endpoint"].value = std::string("ctl.sock");
  EXPECT_EQ(runtime_control_endpoint_for_service(c), "/cfg/ctl.sock");
  c.extra["control_endpoint"].value = std::string("tcp://127.0.0.1:6000");
  EXPECT_EQ(runtime_control_endpoint_for_service(c), "tcp://127.0.0.1:6000");
}

}  // namespace
