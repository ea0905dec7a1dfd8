// The control plane's in-process tables: its own options, the registry's expansions, target and
// endpoint resolution, registry files and discovery, dispatch plans, cancel acknowledgements,
// outcome confirmation and the status roll-up. Each test configures the process-wide state it
// reads from a fresh configuration, as start-up does.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <zmq.hpp>

#include "common/app_config.h"
#include "common/runtime_control_state.h"
#include "online_offline_services/b_service/b_service.h"
#include "online_offline_services/b_service/control_reply.h"
#include "online_offline_services/b_service/control_request.h"
#include "online_offline_services/b_service/control_targets.h"
#include "online_offline_services/b_service/control_values.h"
#include "online_offline_services/b_service/dispatch_plan.h"
#include "online_offline_services/b_service/nlp/cancel_registry.h"
#include "online_offline_services/b_service/registry_config.h"
#include "online_offline_services/b_service/resource_aggregation.h"
#include "online_offline_services/b_service/task_registry.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace zt = zelkor::testing;
using json = nlohmann::json;
using namespace b_service;

using Value = AppConfig::ExtraValue;
Value Text(std::string s) { return Value{std::move(s)}; }
Value List(std::vector<Value> v) { return Value{Value::List(std::move(v))}; }

zt::TempDir& Dir() {
  static zt::TempDir dir;
  return dir;
}

// A configuration in its own folder "<tmp>/<name>/vorn_b4" with a data socket beside it.
AppConfig Config(const std::string& name, bool hybrid = false) {
  const std::string folder = Dir().file(name + "/vorn_b4");
  fs::create_directories(folder);
  AppConfig config;
  config.config_dir = folder;
  config.zmq_endpoint = "ipc://" + Dir().file(name + "/b4.sock");
  set_control_hybrid_mode(hybrid);
  set_control_endpoint_overrides({});
  return config;
}

// Start-up of the control-plane tables, without the sub-services and the loop.
void Configure(const AppConfig& config) {
  configure_model_task_registry(config);
  apply_control_targets_setting(config);
  configure_control_endpoints(config);
  apply_model_control_targets_setting(config);
}

std::vector<std::string> Bindings(std::initializer_list<std::string> names) {
  std::vector<TaskModelBinding> list;
  for (const std::string& n : names) add_registry_task_bindings(n, list);
  std::vector<std::string> out;
  for (const auto& b : list) out.push_back(b.target + "/" + b.model + "/" + b.task);
  return out;
}

TEST(BServiceOptions, OwnOptionsAndTheirErrors) {
  struct Case {
    std::vector<const char*> args;
    std::string error;  // empty: accepted
    bool hybrid;
    std::map<std::string, std::string> overrides;
  };
  const Case cases[] = {
      {{"b4", "c.yaml", "--is-hybrid", "--vorn-control-endpoint", "vorn_r5=ipc:///tmp/x.sock"},
       "",
       true,
       {{"vorn_r5", "ipc:///tmp/x.sock"}}},
      {{"b4", "c.yaml", "--data-dir", "/d", "--is-hybrid"}, "", true, {}},
      {{"b4", "--vorn-control-endpoint=a=b=c", "--vorn-control-endpoint", "a=d"}, "", false, {{"a", "d"}}},
      {{"b4"}, "", false, {}},
      {{"b4", "--is-hybrid", "yes"}, "--is-hybrid does not accept a value", false, {}},
      {{"b4", "--is-hybrid=1"}, "use the presence-only --is-hybrid flag without a value", false, {}},
      {{"b4", "--is_hybrid"}, "use the presence-only --is-hybrid flag without a value", false, {}},
      {{"b4", "--is_hybrid=true"}, "use the presence-only --is-hybrid flag without a value", false, {}},
      {{"b4", "--vorn-control-endpoint", "--is-hybrid"},
       "--vorn-control-endpoint requires <vorn_name>=<endpoint>",
       false,
       {}},
      {{"b4", "--vorn-control-endpoint"}, "--vorn-control-endpoint requires <vorn_name>=<endpoint>", false, {}},
      {{"b4", "--vorn-control-endpoint=vorn_r5="},
       "--vorn-control-endpoint requires <vorn_name>=<endpoint>",
       false,
       {}},
      {{"b4", "--vorn-control-endpoint==x"}, "--vorn-control-endpoint requires <vorn_name>=<endpoint>", false, {}},
  };
  for (const Case& c : cases) {
    ControlStartupOptions options;
    std::string error;
    const bool ok = parse_control_startup_options(static_cast<int>(c.args.size()), c.args.data(), options, error);
    EXPECT_EQ(ok, c.error.empty()) << c.args.back();
    EXPECT_EQ(error, c.error) << c.args.back();
    if (ok) {
      EXPECT_EQ(options.hybrid, c.hybrid) << c.args.back();
      EXPECT_EQ(options.control_endpoint_overrides, c.overrides) << c.args.back();
    }
  }
}

TEST(BServiceOptions, MalformedOptionsEndTheProgramWithStatus2) {
  zt::RunResult r = zt::Run(zt::BinaryPath("vorn_b4"), {"c.yaml", "--is-hybrid", "yes"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "B4: --is-hybrid does not accept a value\n");
  EXPECT_EQ(r.out, "");
}

TEST(BServiceRegistry, ExpansionsOfTheBuiltInTables) {
  Configure(Config("registry"));
  const std::vector<std::string> base = Bindings({"base"});
  ASSERT_EQ(base.size(), 18u);
  EXPECT_EQ(base.front(), "vorn_l2/base/chat");
  EXPECT_EQ(base.back(), "vorn_l2/base/translation");
  EXPECT_EQ(Bindings({"ner"}), (std::vector<std::string>{"vorn_zi11/ner/intention", "vorn_zi11/ner/ner"}));
  EXPECT_EQ(Bindings({"ner_summary"}), (std::vector<std::string>{"vorn_zi11/ner/ner"}));
  EXPECT_EQ(Bindings({"script_segmenter"}),
            (std::vector<std::string>{"vorn_l2/base/script_segmenter", "vorn_r5/reranker/script_segmenter"}));
  EXPECT_EQ(Bindings({"reranker"}).size(), 6u);
  EXPECT_EQ(Bindings({"asr"}), (std::vector<std::string>{"vorn_a10/asr/asr_offline", "vorn_a10/asr/asr_streaming"}));
  EXPECT_EQ(Bindings({"vlm"}), (std::vector<std::string>{"vorn_l2/vlm/vlm"}));
  EXPECT_EQ(find_task_registry_entry("vlm"), nullptr);
  EXPECT_EQ(Bindings({"summarize_segment", "base"}).size(), 19u);
  EXPECT_EQ(Bindings({"chat", "base"}).size(), 18u);
  EXPECT_TRUE(Bindings({"Chat", " chat"}).empty());
  EXPECT_EQ(registry().reset_only_model_groups, (std::set<std::string>{"vorn_di12:video_shot_label"}));
  // Each builder call is an independent copy.
  auto copy = default_task_registry();
  copy.clear();
  EXPECT_EQ(default_task_registry().size(), 38u);
}

TEST(BServiceTargets, EndpointPrecedenceAndTheBuiltInFolder) {
  // No router file: the built-in names, inside the folder of the data socket.
  AppConfig config = Config("endpoints");
  Configure(config);
  EXPECT_EQ(targets().control_endpoint_map.size(), 9u);
  EXPECT_EQ(targets().control_endpoint_map["vorn_r5"],
            "ipc://" + Dir().file("endpoints/backend_reranker_service.control.sock"));
  // Without an ipc data socket there is no built-in endpoint at all.
  config.zmq_endpoint = "tcp://127.0.0.1:5555";
  Configure(config);
  EXPECT_TRUE(targets().control_endpoint_map.empty());

  // The router file beside the folder, then settings, then the command line.
  zt::WriteFile(Dir().file("endpoints/config_router.yaml"),
                "services:\n"
                "  - {serviceID: 5, controlBackend: ipc://PREFIX/r5-control.sock}\n"
                "  - {serviceID: 10, control_backend: PREFIX/a10-control.sock}\n"
                "  - {serviceID: 14, controlBackend: tcp://127.0.0.1:7000}\n"
                "  - {serviceID: 11, controlBackend: zi11.sock}\n"
                "  - {serviceID: 2, controlBackend: ipc:///x/l2.sock}\n");
  config.extra["control_endpoints"] =
      Value{Value::Map{{"vorn_zi11", Text("tcp://127.0.0.1:7011")}, {"vorn_b4", Text("x")}}};
  config.extra["vorn_l2_control_endpoint"] = Text("");
  config.extra["vorn_l2_endpoint"] = Text("l2-own.sock");
  set_control_endpoint_overrides({{"vorn_l2", "ipc:///cli/l2.sock"}, {"vorn_b4", "ipc:///x"}, {"vorn_s14", ""}});
  Configure(config);
  const std::string base = Dir().file("endpoints");
  EXPECT_EQ(targets().control_endpoint_map,
            (std::map<std::string, std::string>{{"vorn_a10", "ipc://" + base + "/a10-control.sock"},
                                                {"vorn_l2", "ipc:///cli/l2.sock"},
                                                {"vorn_r5", "ipc://" + base + "/r5-control.sock"},
                                                {"vorn_s14", "tcp://127.0.0.1:7000"},
                                                {"vorn_zi11", "tcp://127.0.0.1:7011"}}));
  set_control_endpoint_overrides({});
  Configure(config);
  EXPECT_EQ(targets().control_endpoint_map["vorn_l2"], "ipc://" + base + "/vorn_b4/l2-own.sock");

  // A router file with a service id that is not an integer is dropped for the built-in names.
  zt::WriteFile(Dir().file("endpoints/config_router.yaml"), "services:\n  - {serviceID: five, controlBackend: x}\n");
  AppConfig plain = Config("endpoints");
  Configure(plain);
  EXPECT_EQ(targets().control_endpoint_map.size(), 9u);
  fs::remove(Dir().file("endpoints/config_router.yaml"));

  // Target lists from settings.
  plain.extra["control_targets"] = Text("vorn_r5, vorn_a10,vorn_zz");
  plain.extra["model_control_targets"] = List({Text("vorn_b4"), Text("vorn_a10")});
  Configure(plain);
  EXPECT_EQ(targets().control_targets, (std::vector<std::string>{"vorn_r5", "vorn_a10"}));
  EXPECT_EQ(targets().model_control_targets, (std::vector<std::string>{"vorn_a10"}));
  EXPECT_EQ(targets().control_endpoint_map.size(), 2u);
}

TEST(BServiceTargets, ConfigurationReaders) {
  ExtraMap m{{"upper", Text("TRUE")}, {"yes", Text(" yes ")}, {"one", Value{int32_t{1}}},
             {"n", Text("512MiB")},   {"bad", Text("abc")},   {"f", Value{1.5f}}};
  EXPECT_FALSE(extra_map_get_bool(m, "upper"));
  EXPECT_TRUE(extra_map_get_bool(m, "yes"));
  EXPECT_TRUE(extra_map_get_bool(m, "one"));
  EXPECT_EQ(extra_as_double(m["n"]), 512);
  EXPECT_EQ(extra_as_double(m["bad"]), 0);
  EXPECT_EQ(extra_as_string(m["f"], ""), "1.500000");
  std::map<std::string, double> est;
  parse_resource_estimate_config_entry(Value{Value::Map{{"resource", Text("a")}, {"memory_mib", Value{int32_t{300}}}}},
                                       est);
  parse_resource_estimate_config_entry(Value{Value::Map{{"name", Text("a")}, {"estimated_mib", Value{int32_t{200}}}}},
                                       est);
  EXPECT_EQ(est["a"], 300);
}

class RegistryFiles : public ::testing::Test {
 protected:
  void Write(const std::string& service, const std::string& yaml) {
    fs::create_directories(Dir().file("reg/" + service));
    zt::WriteFile(Dir().file("reg/" + service + "/resource_registry.yaml"), yaml);
  }
  void TearDown() override { fs::remove_all(Dir().file("reg")); }
};

TEST_F(RegistryFiles, DiscoveryMergesTheServicesFilesAndOneBadFileDropsThemAll) {
  const std::string r5 =
      "target: vorn_r5\nresource_estimates: {reranker: 512MiB, zero: 0}\n"
      "tasks:\n  - {task: embedding, models: [reranker, reranker, extra], memory_resources: reranker}\n"
      "  - {task: intention, bindings: [{target: vorn_l2, model: base}], memory_resources: base}\n"
      "model_groups:\n  - {model: reranker, tasks: [embedding]}\n  - {target: vorn_l2, model: base, tasks: [intention, "
      "chat]}\n";
  Write("vorn_r5", r5);
  Write("vorn_di12",
        "model_task_registry:\n  target: vorn_x\n  resource_estimates: [{resource: reranker, memory_mib: 100}]\n"
        "  tasks:\n    - {name: embedding, bindings: [{model: other, target: vorn_r5}], memory_resources: [r2], "
        "single_task_unload: yes}\n  model_groups:\n    - {target: vorn_r5, model: other, tasks: embedding}\n"
        "target: vorn_di12\n");
  Write("vorn_b4", "tasks: [broken");  // the control plane's own folder is never read
  fs::create_directories(Dir().file("reg/other"));
  zt::WriteFile(Dir().file("reg/other/resource_registry.yaml"), "tasks: [broken");
  AppConfig config;
  config.config_dir = Dir().file("reg/vorn_b4");
  set_control_hybrid_mode(false);
  configure_model_task_registry(config);
  const TaskRegistryState& r = registry();
  const TaskRegistryEntry* e = find_task_registry_entry("embedding");
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->bindings.size(), 3u);
  // vorn_di12's file is read first (paths in byte order).
  EXPECT_EQ(e->bindings[0].target, "vorn_r5");
  EXPECT_EQ(e->bindings[0].model, "other");
  EXPECT_EQ(e->memory_resources, (std::vector<std::string>{"r2", "reranker"}));
  EXPECT_TRUE(e->single_task_unload);
  EXPECT_EQ(r.resource_estimates, (std::map<std::string, double>{{"reranker", 512}}));
  // "intention" always runs on the entity service.
  EXPECT_EQ(find_task_registry_entry("intention")->bindings.front().target, "vorn_zi11");
  EXPECT_EQ(r.model_group_task_index.at("vorn_l2:base"), (std::set<std::string>{"chat"}));
  EXPECT_EQ(r.model_group_task_index.at("vorn_zi11:ner"), (std::set<std::string>{"intention", "ner"}));
  EXPECT_EQ(std::count(targets().control_targets.begin(), targets().control_targets.end(), "vorn_x"), 0);

  // A second file with an invalid task drops the first one too: the built-in tables apply.
  Write("vorn_s14", "tasks: [{task: speaker, models: [speaker]}]\nmodel_groups: []\ntarget: vorn_s14\n");
  configure_model_task_registry(config);
  EXPECT_EQ(registry().task_registry.size(), 38u);
  // So does a file that is not YAML.
  Write("vorn_s14", "tasks: [unclosed\n");
  configure_model_task_registry(config);
  EXPECT_EQ(registry().task_registry.size(), 38u);
}

TEST_F(RegistryFiles, InlineRegistryIsStricterAndNeedsGroupTasks) {
  AppConfig config;
  config.config_dir = Dir().file("reg/vorn_b4");
  fs::create_directories(config.config_dir);
  auto map = [](std::initializer_list<std::pair<const std::string, Value>> m) { return Value{Value::Map(m)}; };
  Value task = map({{"task", Text("t")},
                    {"bindings", List({map({{"target", Text("vorn_r5")}, {"model", Text("m")}, {"task", Text("t")}})})},
                    {"memory_resources", Text("m")}});
  Value group = map({{"target", Text("vorn_r5")}, {"model", Text("m")}, {"tasks", List({Text("t")})}});
  config.extra["model_task_registry"] = map({{"tasks", List({task})}, {"model_groups", List({group})}});
  configure_model_task_registry(config);
  EXPECT_EQ(registry().task_registry.size(), 38u);
  config.extra["model_task_registry"] =
      map({{"tasks", List({task})}, {"model_groups", List({group})}, {"group_tasks", List({})}});
  configure_model_task_registry(config);
  EXPECT_EQ(registry().task_registry.size(), 2u);  // "t" and the normalised "intention"
  config.extra["model_task_registry"] = map(
      {{"tasks", List({map({{"task", Text("t")}, {"bindings", List({Text("m")})}, {"memory_resources", Text("m")}})})},
       {"model_groups", List({group})},
       {"group_tasks", List({})}});
  configure_model_task_registry(config);
  EXPECT_EQ(registry().task_registry.size(), 38u);
}

json Plan(json request) {
  ControlDispatchPlan p = build_control_dispatch_plan(std::move(request));
  json requests = json::object();
  for (const auto& [k, v] : p.target_requests) requests[k] = v;
  return {{"targets", p.targets},
          {"requests", requests},
          {"resolved", p.resolved},
          {"error", p.error},
          {"skipped", p.hybrid_skipped}};
}

TEST(BServicePlan, BranchesOfThePlanner) {
  Configure(Config("plan"));
  json p = Plan({{"action", "status"}});
  EXPECT_EQ(p["targets"], json(default_model_control_target_names()));
  EXPECT_EQ(p["requests"]["vorn_r5"], (json{{"action", "status"}, {"targets", {"vorn_r5"}}}));
  EXPECT_EQ(Plan({{"action", "Status"}})["targets"].size(), 10u);
  EXPECT_EQ(Plan({{"action", "status"}, {"targets", {"all", "nope"}}})["targets"].size(), 8u);
  EXPECT_TRUE(Plan({{"action", "status"}, {"targets", {"nope"}}})["targets"].empty());
  EXPECT_TRUE(Plan({{"action", "status"}, {"targets", "vorn_r5"}})["targets"].empty());

  // Task-scoped unloads: a whole group, part of a group, a reset-only group.
  p = Plan({{"action", "unloadModels"}, {"tasks", {"face"}}});
  EXPECT_EQ(p["requests"]["vorn_di12"], (json{{"action", "unloadModels"},
                                              {"taskScoped", true},
                                              {"models", {"face"}},
                                              {"tasks", {"face"}},
                                              {"targets", {"vorn_di12"}}}));
  EXPECT_EQ(p["resolved"]["effectiveActionByTarget"]["vorn_di12"], "taskScopedUnloadModels");
  p = Plan({{"action", "unloadModels"}, {"tasks", {"embedding"}}});
  EXPECT_EQ(p["requests"]["vorn_r5"]["resetModels"], json({"reranker"}));
  EXPECT_FALSE(p["requests"]["vorn_r5"].contains("models"));
  EXPECT_EQ(p["resolved"]["effectiveActionByTarget"]["vorn_r5"], "taskScopedReset");
  p = Plan({{"action", "unloadModels"}, {"tasks", {"video_shot_label"}}});
  EXPECT_EQ(p["requests"]["vorn_di12"]["action"], "resetRuntime");
  EXPECT_FALSE(p["requests"]["vorn_di12"].contains("taskScoped"));
  p = Plan({{"action", "unloadModels"}, {"tasks", {"chat", "base"}}});
  EXPECT_EQ(p["requests"]["vorn_l2"]["models"], json({"base"}));
  EXPECT_FALSE(p["requests"]["vorn_l2"].contains("taskScoped"));

  // Unload all, and listed models.
  p = Plan({{"action", "unloadModels"}, {"scope", "all"}});
  EXPECT_EQ(p["requests"]["vorn_di12"]["models"], json({"face", "extract_subtitle"}));
  EXPECT_EQ(p["requests"]["vorn_di12"]["resetModels"], json({"video_shot_label"}));
  EXPECT_EQ(p["requests"]["vorn_a10"]["models"], json({"all"}));
  p = Plan({{"action", "unloadModels"}, {"tasks", {"all"}}});
  EXPECT_EQ(p["targets"].size(), 8u);
  p = Plan({{"action", "unloadModels"}, {"models", {"m"}}});
  EXPECT_EQ(p["resolved"]["modelControlTargets"].size(), 8u);
  EXPECT_EQ(p["requests"]["vorn_l2"]["models"], json({"m"}));

  // Cancels.
  p = Plan({{"action", "cancelTasks"}, {"tasks", {"correct"}}, {"transaction_id", "tx"}});
  EXPECT_EQ(p["targets"], json({"vorn_b4", "vorn_l2"}));
  EXPECT_EQ(p["requests"]["vorn_b4"],
            (json{{"action", "cancelTasks"}, {"transaction_id", "tx"}, {"cancelAcceptedTasks", {"correct"}}}));
  EXPECT_EQ(Plan({{"action", "cancelTasks"},
                  {"tasks", {"correct"}},
                  {"transaction_id", "tx"},
                  {"targets", {"vorn_b4"}}})["targets"],
            json({"vorn_b4"}));
  EXPECT_EQ(
      Plan(
          {{"action", "canceltasks"}, {"tasks", {"face"}}, {"transaction_id", "tx"}})["requests"]["vorn_di12"]["tasks"],
      json({"face"}));
  const std::string supported = "; supported tasks are [asr_offline,";
  struct Reject {
    json request;
    std::string error_start;
  };
  const Reject rejects[] = {
      {{{"action", "cancelTasks"}, {"tasks", {"correct"}}}, "cancelTasks requires a non-empty outer transaction_id"},
      {{{"action", "cancelTasks"}, {"tasks", {" "}}, {"transaction_id", "t"}},
       "cancelTasks requires a non-empty tasks array"},
      {{{"action", "cancelTasks"}, {"tasks", {"a", "b"}}, {"transaction_id", "t"}},
       "cancelTasks requires exactly one task for each transaction_id"},
      {{{"action", "cancelTasks"}, {"tasks", {"face"}}, {"scope", "all"}, {"transaction_id", "t"}},
       "cancelTasks does not support scope=all"},
      {{{"action", "cancelTasks"}, {"tasks", {"face"}}, {"targets", {"x"}}, {"transaction_id", "t"}},
       "cancelTasks targets did not resolve to a known VORN"},
      {{{"action", "cancelTasks"},
        {"tasks", {"classification_topic"}},
        {"targets", {"vorn_l2"}},
        {"transaction_id", "t"}},
       "cancelTasks contains unsupported tasks [\"classification_topic\"]"},
      {{{"action", "cancelTasks"}, {"tasks", {"nope"}}, {"transaction_id", "t"}},
       "cancelTasks contains unsupported tasks"},
      {{{"action", "cancelTasks"}, {"tasks", {"query"}}, {"transaction_id", "t"}},
       "cancelTasks tasks do not match the requested targets: [\"query\"]"},
      {{{"action", "cancelTasks"}, {"tasks", {"face"}}, {"targets", {"vorn_r5"}}, {"transaction_id", "t"}},
       "cancelTasks tasks do not match the requested targets: [\"face\"]"},
  };
  for (const Reject& r : rejects) {
    p = Plan(r.request);
    EXPECT_EQ(p["error"].get<std::string>().rfind(r.error_start, 0), 0u) << p["error"];
    EXPECT_TRUE(p["targets"].empty());
  }
}

TEST(BServicePlan, HybridModeRestrictsTheRegistryAndThePlans) {
  AppConfig config = Config("hybrid", true);
  // No data socket the control loop's endpoint could be derived from: init starts no loop.
  config.zmq_endpoint = "inproc://b4-hybrid";
  Configure(config);
  // What init does in hybrid mode, through the real start-up.
  ASSERT_TRUE(b_service::init(config));
  EXPECT_EQ(std::count(targets().control_targets.begin(), targets().control_targets.end(), "vorn_l2"), 0);
  EXPECT_TRUE(targets().hybrid_disabled_tasks.count("chat"));
  EXPECT_TRUE(targets().hybrid_disabled_tasks.count("asr_streaming_push"));
  const TaskRegistryEntry* seg = find_task_registry_entry("script_segmenter");
  ASSERT_NE(seg, nullptr);
  ASSERT_EQ(seg->bindings.size(), 1u);
  EXPECT_EQ(seg->bindings[0].target, "vorn_r5");
  EXPECT_TRUE(control_model_disabled("vorn_a10", "lid_gate"));
  EXPECT_FALSE(control_model_disabled("vorn_a10", "diarize"));

  json p = Plan({{"action", "status"}, {"targets", {"vorn_l2"}}});
  EXPECT_TRUE(p["skipped"]);
  EXPECT_EQ(p["error"], "");
  EXPECT_EQ(p["resolved"], (json{{"skippedTargets", {"vorn_l2"}},
                                 {"mode", "hybrid"},
                                 {"targets", json::array()},
                                 {"skipped", true},
                                 {"skipReason", "disabled_in_hybrid"}}));
  EXPECT_EQ(Plan({{"action", "frobnicate"}, {"targets", {"vorn_l2"}}})["error"], "unsupported action");
  p = Plan({{"action", "unloadModels"}, {"models", {"asr"}}});
  EXPECT_TRUE(p["skipped"]);
  EXPECT_EQ(p["resolved"]["skippedModels"][0],
            (json{{"target", "vorn_a10"}, {"model", "asr"}, {"reason", "disabled_in_hybrid"}}));
  p = Plan({{"action", "cancelTasks"}, {"tasks", {"correct"}}, {"transaction_id", "tx"}});
  EXPECT_EQ(p["targets"], json({"vorn_b4"}));
  EXPECT_EQ(p["resolved"]["skippedTargets"], json({"vorn_l2"}));
  EXPECT_FALSE(p["skipped"]);
  set_control_hybrid_mode(false);
}

TEST(BServiceReplies, CancelAcknowledgements) {
  Configure(Config("acks"));
  struct Case {
    std::string target;
    std::vector<std::string> expected;
    json reply;
    int status;
    std::string error;
  };
  // A hybrid vorn_a10 skips speech tasks rather than accepting them; no other target may.
  const json speech_skip = {
      {"status", 2},     {"cancelAcceptedTasks", json::array()}, {"transaction_id", "tx"},
      {"skipped", true}, {"skipReason", "disabled_in_hybrid"},   {"skippedTasks", {"asr_offline"}}};
  const Case cases[] = {
      {"vorn_r5",
       {"a"},
       {{"status", 2}, {"service", {{"cancelAcceptedTasks", {" a "}}, {"transaction_id", "tx"}}}},
       2,
       ""},
      {"vorn_r5", {"a"}, {{"status", "ok"}, {"acceptedTasks", {"a"}}, {"transaction_id", "tx"}}, 2, ""},
      {"vorn_r5",
       {"a"},
       {{"acceptedTasks", {"a"}}, {"transaction_id", "tx"}},
       3,
       "cancelTasks target reply is missing status"},
      {"vorn_r5",
       {"a"},
       {{"status", 2}, {"acceptedTasks", {"a", "b"}}, {"transaction_id", "tx"}},
       3,
       "cancelTasks target accepted unexpected tasks"},
      {"vorn_r5",
       {"a", "b"},
       {{"status", 2}, {"acceptedTasks", {"a"}}, {"transaction_id", "tx"}},
       3,
       "cancelTasks target did not accept every requested task"},
      {"vorn_r5", {}, {{"status", 2}, {"acceptedTasks", {"z"}}, {"transaction_id", "tx"}}, 2, ""},
      {"vorn_r5",
       {"a"},
       {{"status", 2}, {"acceptedTasks", {"a"}}, {"transaction_id", "tx "}},
       3,
       "cancelTasks target acknowledged a different transaction_id"},
      {"vorn_r5",
       {"a"},
       {{"status", 2}, {"acceptedTasks", {"a"}}},
       3,
       "cancelTasks target reply is missing transaction_id for vorn_r5"},
      {"vorn_r5", {"a"}, {{"status", 2}}, 3, "cancelTasks target reply is missing cancelAcceptedTasks for vorn_r5"},
      {"vorn_a10", {"asr_offline"}, speech_skip, 2, ""},
      {"vorn_r5", {"asr_offline"}, speech_skip, 3, "cancelTasks target cancelAcceptedTasks is empty"},
      {"vorn_r5", {"a"}, {{"status", 1}}, 1, ""},
  };
  for (const Case& c : cases) {
    json r = c.reply;
    validate_cancel_target_ack(c.target, c.expected, "tx", r);
    EXPECT_EQ(control_result_status_code(r), c.status) << c.reply.dump();
    EXPECT_EQ(r.value("error", ""), c.error) << c.reply.dump();
  }
  EXPECT_EQ(control_result_status_code(json{{"status", "OK"}}), 3);
  EXPECT_EQ(control_result_status_code(json{{"status", 4}}), 3);
  EXPECT_EQ(control_result_status_code(json{{"status", 2.0}}), 3);
  EXPECT_EQ(control_result_status_code(json::array()), 3);
}

TEST(BServiceReplies, ConfirmationsListOnlyWhatEveryTargetConfirmed) {
  Configure(Config("confirm"));
  const json ok_l2 = {{"status", 2}, {"service", {{"released", {"lora:base_model"}}}}};
  const json busy = {{"status", 2}, {"service", {{"busy", true}, {"released", {"base"}}}}};
  std::vector<std::string> models, resets;
  auto confirm = [&](const json& resolved, const json& results) {
    models.clear();
    resets.clear();
    append_by_target_string_array_values(resolved.value("modelsByTarget", json::object()), models);
    confirm_control_outcomes(resolved, results, models, resets);
  };
  confirm({{"modelsByTarget", {{"vorn_l2", {"mlx_model", "vlm"}}}}}, {{"vorn_l2", ok_l2}});
  EXPECT_EQ(models, std::vector<std::string>{"mlx_model"});
  confirm({{"models", {"base"}}}, {{"vorn_l2", ok_l2}, {"vorn_r5", busy}});
  EXPECT_TRUE(models.empty());
  const json all_record = {{"requested", "all"}, {"released", {"base"}}};
  confirm({{"modelsByTarget", {{"vorn_l2", {"base_model"}}}}},
          {{"vorn_l2", {{"status", 2}, {"released", json::array({all_record})}}}});
  EXPECT_EQ(models, std::vector<std::string>{"base_model"});
  // A component run on vorn_di12 confirms only when every component is ok.
  const json run = {{{"component", "detect"}, {"ok", true}},          {{"component", "recognize_cn"}, {"ok", false}},
                    {{"component", "recognize_latin"}, {"ok", true}}, {{"component", "lang_cls"}, {"ok", true}},
                    {{"component", "detect"}, {"ok", true}},          {{"component", "recognize_cn"}, {"ok", true}},
                    {{"component", "recognize_latin"}, {"ok", true}}, {{"component", "lang_cls"}, {"ok", true}}};
  confirm({{"modelsByTarget", {{"vorn_di12", {"extract_subtitle"}}}}},
          {{"vorn_di12", {{"status", 2}, {"released", run}}}});
  EXPECT_TRUE(models.empty());
  // Resets: "resetApplied" decides, and the output is sorted.
  confirm({{"resetTasksByTarget", {{"vorn_s14", {"vad_offline", "speaker"}}}}},
          {{"vorn_s14", {{"status", 2}, {"resetApplied", true}}}});
  EXPECT_EQ(resets, (std::vector<std::string>{"speaker", "vad_offline"}));
  confirm({{"resetTasksByTarget", {{"vorn_s14", {"speaker"}}}}},
          {{"vorn_s14", {{"status", 2}, {"resetApplied", false}, {"released", {"reset:speaker"}}}}});
  EXPECT_TRUE(resets.empty());

  // The reply: failed overall status empties the lists; cancel replies carry no timeouts.
  const json unload = {{"action", "unloadModels"}, {"tasks", {"chat"}}};
  json reply = build_simple_control_reply(unload,
                                          {{"resolved", {{"modelsByTarget", {{"vorn_l2", {"base"}}}}}},
                                           {"results", {{"vorn_l2", ok_l2}}},
                                           {"targetTimeoutMs", 5}},
                                          3);
  EXPECT_EQ(reply["unloadedModels"], json::array());
  EXPECT_EQ(reply["error"], "one or more control targets failed");
  EXPECT_EQ(reply["targetTimeoutMs"], 5);
  reply = build_simple_control_reply(
      {{"action", "cancelTasks"}, {"transaction_id", "t"}, {"includeTargetResults", "true"}},
      {{"results", {{"vorn_a", {{"error", "x"}}}, {"vorn_b", {{"error", "TRANSACTION_NOT_ACTIVE"}}}}},
       {"targetTimeoutMs", 5}},
      3);
  EXPECT_EQ(reply["error"], "UNKNOWN_ERROR");
  EXPECT_FALSE(reply.contains("targetTimeoutMs"));
  EXPECT_FALSE(reply.contains("targetResults"));
  EXPECT_FALSE(reply.contains("unloadedModels"));
}

TEST(BServiceResources, RowsSumServicesAndKeepEstimates) {
  Configure(Config("resources"));
  auto row = [](const std::string& task, double mib, int active, bool loaded) {
    return json{{"task", task}, {"totalMemoryMiB", mib}, {"activeTasks", active}, {"loaded", loaded}};
  };
  json results = {
      {"vorn_r5",
       {{"resource", {{"totalCurrentMemoryMiB", 100}, {"taskResources", {row("reranker", 100.04, 1, true)}}}}}},
      {"vorn_s14",
       {{"resource", {{"totalCurrentMemoryMiB", 50.06}, {"taskResources", {row("reranker", 50, 2, false)}}}}}},
      {"vorn_zi11", {{"status", 3}, {"error", "timeout waiting target reply"}}}};
  json out = aggregate_public_resource_from_results(results);
  EXPECT_EQ(out["memoryType"], "unified");
  EXPECT_DOUBLE_EQ(out["totalCurrentMemoryMiB"].get<double>(), 150.1);
  std::map<std::string, json> rows;
  for (const json& r : out["taskResources"])
    rows[r["task"].get<std::string>() + "/" + r["taskType"].get<std::string>()] = r;
  // 29 task rows (38 less the nine collapsed sub-tasks) and 16 group rows.
  EXPECT_EQ(out["taskResources"].size(), 29u + 16u);
  EXPECT_FALSE(rows.count("video_clips/subTask"));
  EXPECT_TRUE(rows.count("video_clips/groupTask"));
  EXPECT_DOUBLE_EQ(rows["embedding/subTask"]["estimatedDeltaMiB"].get<double>(), 0);
  EXPECT_EQ(rows["embedding/subTask"]["baseTask"], "reranker");
  EXPECT_EQ(rows["embedding/subTask"]["activateInstances"], 3);
  EXPECT_EQ(rows["reranker/groupTask"]["loaded"], true);
  EXPECT_DOUBLE_EQ(rows["reranker/groupTask"]["estimatedDeltaMiB"].get<double>(), 150);
  EXPECT_EQ(rows["ner/groupTask"]["loaded"], false);

  // The next report says 0: the remembered figure stays.
  results["vorn_r5"]["resource"]["taskResources"] = json::array({row("reranker", 0, 0, false)});
  results.erase("vorn_s14");
  out = aggregate_public_resource_from_results(results);
  for (const json& r : out["taskResources"]) {
    if (r["task"] == "reranker") {
      EXPECT_DOUBLE_EQ(r["estimatedDeltaMiB"].get<double>(), 150);
      EXPECT_EQ(r["loaded"], false);
    }
  }
  EXPECT_DOUBLE_EQ(to_tenth(12.25), 12.3);
  EXPECT_EQ(to_tenth(-4), 0);
}

// A peer on a control endpoint that answers each request with the next of `answers` (null: no
// answer at all), for the replies no model service gives: text that is not JSON, JSON that is
// not an object, silence.
class ScriptedPeer {
 public:
  ScriptedPeer(const std::string& endpoint, std::vector<json> answers)
      : socket_(ctx_, zmq::socket_type::router), answers_(std::move(answers)) {
    socket_.set(zmq::sockopt::linger, 0);
    socket_.set(zmq::sockopt::rcvtimeo, 20);
    socket_.bind(endpoint);
    thread_ = std::thread([this] {
      size_t next = 0;
      while (!stop_) {
        std::vector<zmq::message_t> frames;
        zmq::message_t m;
        if (!socket_.recv(m)) continue;
        frames.push_back(std::move(m));
        while (frames.back().more()) {
          zmq::message_t more;
          (void)socket_.recv(more);
          frames.push_back(std::move(more));
        }
        if (next >= answers_.size()) continue;
        const json& a = answers_[next++];
        if (a.is_null()) continue;
        const std::string text = a.is_string() ? a.get<std::string>() : a.dump();
        for (size_t i = 0; i + 1 < frames.size(); ++i) socket_.send(frames[i], zmq::send_flags::sndmore);
        socket_.send(zmq::buffer(text));
      }
    });
  }
  ~ScriptedPeer() {
    stop_ = true;
    thread_.join();
  }

 private:
  zmq::context_t ctx_;
  zmq::socket_t socket_;
  std::vector<json> answers_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

CommonResult Execute(const std::string& txid, const json& payload) {
  ParsedRequest request;
  request.transaction_id = txid;
  request.service_id = 99;
  request.payload = payload.dump();
  return handle_control_request(request, 0, 0);
}

TEST(BServiceExecution, TargetsThatAnswerBadlyOrNotAtAllFailAlone) {
  Configure(Config("exec"));
  register_service();
  const std::string endpoint = "ipc://" + Dir().file("exec/peer.sock");
  targets().control_endpoint_map["vorn_r5"] = endpoint;
  targets().control_endpoint_map.erase("vorn_mc1");
  ScriptedPeer peer(endpoint, {"not json", json::array({1}), nullptr});
  const json request = {{"action", "resetRuntime"},
                        {"targets", {"vorn_r5", "vorn_mc1"}},
                        {"timeoutMs", 1000},
                        {"includeTargetResults", true}};
  const std::vector<std::string> errors = {"", "target reply is not a JSON object", "timeout waiting target reply"};
  for (const std::string& want : errors) {
    CommonResult r = Execute("exec-1", request);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.error.value_or(""), "one or more control targets failed");
    const json reply = json::parse(r.payload);
    const json& r5 = reply["targetResults"]["vorn_r5"];
    EXPECT_EQ(r5["status"], 3);
    EXPECT_EQ(r5["endpoint"], endpoint);
    if (want.empty()) {
      EXPECT_FALSE(r5["error"].get<std::string>().empty());
    } else {
      EXPECT_EQ(r5["error"], want);
    }
    EXPECT_EQ(reply["targetResults"]["vorn_mc1"]["error"], "missing control endpoint");
    EXPECT_EQ(reply["targetTimeoutMs"], 1000);
  }
  // Payloads that are not objects never reach planning.
  ParsedRequest bad;
  bad.transaction_id = "exec-2";
  bad.payload = "[1]";
  EXPECT_EQ(handle_control_request(bad, 0, 0).error.value_or(""), "control payload must be a JSON object");
}

TEST(BServiceExecution, CancellingCorrectFollowsTheCompositeChildRule) {
  Configure(Config("composite"));
  register_service();
  const std::string endpoint = "ipc://" + Dir().file("composite/l2.sock");
  targets().control_endpoint_map["vorn_l2"] = endpoint;
  const json not_active = {{"status", 3}, {"error", "TRANSACTION_NOT_ACTIVE"}};
  ScriptedPeer peer(endpoint, {not_active, not_active});
  const json cancel = {
      {"action", "cancelTasks"}, {"tasks", {"correct"}}, {"includeTargetResults", true}, {"timeoutMs", 5000}};

  nlp::CancelRegistry::instance().register_transaction("correct", "tx-c");
  CommonResult r = Execute("tx-c", cancel);
  ASSERT_EQ(r.status, 2) << r.payload << r.error.value_or("");
  json reply = json::parse(r.payload);
  EXPECT_EQ(reply["cancelAcceptedTasks"], json({"correct"}));
  EXPECT_EQ(reply["transaction_id"], "tx-c");
  EXPECT_EQ(reply["targetResults"]["vorn_l2"]["benignNoActiveCompositeChild"], true);
  EXPECT_TRUE(nlp::CancelRegistry::instance().is_transaction_cancelled("correct", "tx-c"));

  // Nothing running "correct": both refuse, and the reply says so.
  r = Execute("tx-d", cancel);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.error.value_or(""), "TRANSACTION_NOT_ACTIVE");
  reply = json::parse(r.payload);
  EXPECT_FALSE(reply["targetResults"]["vorn_l2"].contains("benignNoActiveCompositeChild"));
}

TEST(BServiceHooks, ProducerValidatorAndSelfControl) {
  auto request = [](RuntimeControlAction action, json payload) {
    return RuntimeControlRequest{action, std::move(payload)};
  };
  const uint64_t g = runtime_control_cancel_generation();
  EXPECT_FALSE(validate_producer_generation(request(RuntimeControlAction::unload, {{"producerHandoff", false}})));
  EXPECT_FALSE(validate_producer_generation(
      request(RuntimeControlAction::unload, {{"producerHandoff", true}, {"expectedCancelGeneration", g}})));
  const json refused = {{"status", 3}, {"error", "stale or invalid B4 producer generation"}};
  EXPECT_EQ(validate_producer_generation(request(RuntimeControlAction::unload,
                                                 {{"producerHandoff", true}, {"expectedCancelGeneration", g + 1}})),
            refused);
  EXPECT_EQ(validate_producer_generation(
                request(RuntimeControlAction::status, {{"producerHandoff", true}, {"expectedCancelGeneration", g}})),
            refused);
  EXPECT_EQ(validate_producer_generation(
                request(RuntimeControlAction::load, {{"producerHandoff", true}, {"expectedCancelGeneration", "0"}})),
            refused);

  const json status = self_runtime_control(request(RuntimeControlAction::status, json::object()));
  EXPECT_EQ(status,
            (json{{"vorn", "vorn_b4"},
                  {"producerDrainVersion", 1},
                  {"producerDrainConfirmed", true},
                  {"note", "vorn_b4 has no model weights/context pool; common runtime gate handles task rejection."},
                  {"action", "status"}}));
  nlp::CancelRegistry::instance().register_transaction("correct", "self-1");
  json cancel =
      self_runtime_control(request(RuntimeControlAction::canceltasks,
                                   {{"transaction_id", "self-1"}, {"cancelAcceptedTasks", {"correct", " correct"}}}));
  EXPECT_EQ(cancel["status"], 2);
  EXPECT_EQ(cancel["cancelAcceptedTasks"], json({"correct"}));
  EXPECT_EQ(cancel["affectedInFlight"], 1);
  cancel = self_runtime_control(request(RuntimeControlAction::canceltasks,
                                        {{"transaction_id", "self-1"}, {"cancelAcceptedTasks", {"correct", "chat"}}}));
  EXPECT_EQ(cancel["error"], "UNKNOWN_ERROR");
  cancel = self_runtime_control(request(RuntimeControlAction::canceltasks, {{"transaction_id", " "}}));
  EXPECT_EQ(cancel["error"], "UNKNOWN_ERROR");
  cancel = self_runtime_control(
      request(RuntimeControlAction::canceltasks, {{"transaction_id", "self-1"}, {"cancelAcceptedTasks", {"correct"}}}));
  EXPECT_EQ(cancel["error"], "TRANSACTION_NOT_ACTIVE");
  EXPECT_EQ(cancel["affectedInFlight"], 0);
}

TEST(BServiceHooks, ControlLoopEndpoint) {
  struct Case {
    std::string data;
    std::map<std::string, std::string> extra;
    std::string want;
  };
  const Case cases[] = {
      {"ipc:///run/x/b4.sock", {}, "ipc:///run/x/b4_control.sock"},
      {"ipc:///run/x/b4", {}, "ipc:///run/x/b4_control.sock"},
      {"ipc:///run/x/backend_b_service.sock", {}, "ipc:///run/x/backend_b_control.sock"},
      {"tcp://127.0.0.1:5000", {}, "tcp://127.0.0.1:5561"},
      {"inproc://x", {}, ""},
      {"ipc:///run/x/b4.sock",
       {{"router_control_endpoint", ""}, {"b_control_endpoint", "tcp://1.2.3.4:9"}},
       "tcp://1.2.3.4:9"},
      {"ipc:///run/x/b4.sock", {{"router_control_endpoint", "c.sock"}}, "ipc:///conf/c.sock"},
  };
  for (const Case& c : cases) {
    AppConfig config;
    config.config_dir = "/conf";
    config.zmq_endpoint = c.data;
    for (const auto& [k, v] : c.extra) config.extra[k] = Text(v);
    EXPECT_EQ(router_control_loop_endpoint(config), c.want) << c.data;
  }
}

TEST(BServiceHooks, ABadControlLoopEndpointFailsAloneAndTheServiceServes) {
  const std::string yaml = Dir().file("loop.yaml");
  zt::WriteFile(yaml, "zmq_endpoint: ipc://" + Dir().file("loop-b4.sock") + "\ndata_dir: " + Dir().file("loopdata") +
                          "\nthread_pool: 1\n");
  auto b4 = zt::Process::Start(zt::BinaryPath("vorn_b4"), {yaml, "--router-control-endpoint", "bogus://x"});
  EXPECT_TRUE(b4->WaitForStdout("[BServiceControl] control loop failed: ", std::chrono::seconds(10)))
      << b4->AllOutput();
  EXPECT_TRUE(b4->WaitForStdout("[CommonLoop] Entering poll loop...", std::chrono::seconds(10))) << b4->AllOutput();
  EXPECT_TRUE(b4->running());
}

}  // namespace
