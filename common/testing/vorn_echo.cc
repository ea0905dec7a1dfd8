// vorn_echo: a model service for tests, built on the real runtime. What it does with a task is
// chosen by the task's payload, so transport, supervision and handoff can be exercised end to
// end before any real model service exists. Copies named after the real services behave the
// same and name their precompile line after themselves.
//
// Payload members ("mode" selects):
//   "echo" (default)   final reply whose payload is the request's payload
//   "progress"         "count" progress replies, then the final one
//   "replies"          each element of "replies" as a reply payload (text as is, other JSON as its
//                      text), the last one final; "hold_ms" waits before the last one, ending with
//                      RUNTIME_CANCELLED when the task is cancelled meanwhile; with "error_code"
//                      it fails as "fail" mode does after the progress replies
//   "fail"             fail "times" times (per "key", default the payload text) with "error_code",
//                      "retryable", "retry_after_ms", "message", then echo
//   "sleep"            sleep "ms" milliseconds, stopping early with RUNTIME_CANCELLED when the
//                      task is cancelled (unload, cancelTasks, engine cancel)
//   "silent"           never reply
//   "malformed"        send "raw" (default: a text that is not JSON) as the whole reply
//   "exit"             end the process with "status"
//   "throw"            the task throws
//   "bad_utf8"         reply text holding bytes that are not UTF-8
// Embedding tasks (no "mode"; "task" "embedding" with "input" texts, or "image-embedding" with
// "images" or one "image") that no key of "script.json" (below) matches are answered as the
// embedding service answers them: one vector per
// input, {"results": [[{"embedding": [...]}, ...]], "inputToken": <inputs>, "outputToken": 0}
// ({"results": [{"embedding": [...]}]} for one "image"). A vector comes from "embeddings.json"
// in the data folder when it names the text or the image path ("vectors": {key: [numbers]}; a
// key "*tail" matches every image path ending with "tail"), else it is a unit vector seeded by a
// hash of the text or of the image file's bytes (of its path when it cannot be read), of
// "dimension" elements (default 1024). "fail": {task: {"times": n, "message": text,
// "error_code": code}} makes the first n tasks of that kind fail, not retryable ("times" -1:
// every one); the file is read again for every task, so a test can change it while running.
// A task without "mode" whose payload text contains a key of "script.json" in the data folder
// (an object from text to a "replies" list) is answered as "replies" mode with that list: the
// way to give canned replies to requests whose payload the caller cannot extend.
// Requests with service id 99 are served as the control plane: "status", "unloadModels",
// "cancelTasks", and the producer actions with "targets". A "cancelTasks" for a transaction this
// process does not run is passed on, as "canceltasks" with its transaction id, to the control
// endpoints given with "--vorn-control-endpoint <name>=<endpoint>", as the real control plane does.
//
// A copy named vorn_b4 opens no control endpoint, like the real one.
// Runtime-control requests may carry "hold_ms" to keep the control worker busy that long; with
// "release_file" as well the hold ends early once that file exists, so a test can end it when
// it has seen what it waits for. Every runtime-control request is appended to
// "control_requests.jsonl" in the data folder. "control.json" there (an object from action word,
// as sent, to a reply object) gives canned control replies: the object is the service's own
// answer, which the runtime places under "service". "resource.json" there replaces the
// resource report of status replies. A cancelTasks that stopped a running transaction
// acknowledges its tasks ("cancelAcceptedTasks") and transaction id.
//
// Command line: the runtime's, plus "--exit-before-ready <status>" and "--precompile-only"
// (with "--precompile-error <text>" to report a failure). Every envelope a task sees is appended
// to "envelopes.jsonl" in the data folder.
//
// Environment: "VORN_ECHO_SLOW_READY=<name>=<ms>" makes the copy of that name wait <ms>
// milliseconds before it becomes ready, so a test can act while its stage is still starting
// (the engine passes its environment to the services it starts). With
// "VORN_ECHO_HELPER_MS=<ms>" as well, that copy first starts a helper process that keeps its
// output open for <ms> milliseconds, as a service's own helpers may: whoever reads the output
// sees its end only then, even when the copy itself was killed.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>
#include <random>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "common/common_log.h"
#include "common/common_main.h"
#include "common/engine_control.h"
#include "common/global_objects.h"
#include "common/json_text.h"
#include "common/resource_status.h"
#include "common/runtime_control_endpoint.h"
#include "common/runtime_control.h"
#include "common/runtime_control_state.h"
#include "vez/runtime/engine_runtime.h"

namespace {

constexpr const char* kTask = "echo";

struct EchoState {
  std::string name;
  std::string data_dir;
  std::mutex mutex;
  std::map<std::string, int> failures;  // by key
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> active;  // transaction id -> cancel flag
  std::vector<std::string> control_targets;  // control endpoints a control-plane copy relays to
};

EchoState& state() {
  static EchoState s;
  return s;
}

nlohmann::json parse_payload(const std::string& text) {
  nlohmann::json p = nlohmann::json::parse(text, nullptr, false);
  return p.is_object() ? p : nlohmann::json::object();
}

template <typename T>
T member(const nlohmann::json& j, const char* key, T fallback) {
  const auto it = j.find(key);
  if (it == j.end()) return fallback;
  try {
    return it->get<T>();
  } catch (...) {
    return fallback;
  }
}

void record_envelope(const ParsedRequest& request) {
  EchoState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::ofstream out(std::filesystem::path(s.data_dir) / "envelopes.jsonl", std::ios::app);
  out << request.raw_json << "\n";
}

// Registers the transaction as active for cancelTasks while it runs.
class ActiveTransaction {
 public:
  explicit ActiveTransaction(const std::string& txid) : txid_(txid), flag_(std::make_shared<std::atomic<bool>>(false)) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().active[txid_] = flag_;
  }
  ~ActiveTransaction() {
    std::lock_guard<std::mutex> lock(state().mutex);
    auto it = state().active.find(txid_);
    if (it != state().active.end() && it->second == flag_) state().active.erase(it);
  }
  bool cancelled() const { return flag_->load(); }

 private:
  std::string txid_;
  std::shared_ptr<std::atomic<bool>> flag_;
};

CommonResult cancelled_result() {
  CommonErrorDetails d;
  d.error_code = "RUNTIME_CANCELLED";
  d.retryable = false;
  return CommonResult::fail("RUNTIME_CANCELLED", d);
}

// The failure "fail" mode reports while its key has failed fewer than "times" times.
std::optional<CommonResult> planned_failure(const ParsedRequest& request, const nlohmann::json& p) {
  const std::string key = member<std::string>(p, "key", request.payload);
  int seen = 0;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    seen = state().failures[key]++;
  }
  if (seen >= member<int>(p, "times", 1)) return std::nullopt;
  CommonErrorDetails d;
  d.error_code = member<std::string>(p, "error_code", "BUSY");
  if (p.contains("retryable")) d.retryable = member<bool>(p, "retryable", true);
  if (p.contains("retry_after_ms")) d.retry_after_ms = member<int64_t>(p, "retry_after_ms", 0);
  if (p.contains("restart_scheduled")) d.restart_scheduled = member<bool>(p, "restart_scheduled", false);
  if (p.contains("worker_generation")) d.worker_generation = member<uint64_t>(p, "worker_generation", 0);
  return CommonResult::fail(member<std::string>(p, "message", *d.error_code), d);
}

// Waits `ms`; false when the task was cancelled meanwhile. Needs an ActiveTransaction in scope.
bool hold_unless_cancelled(int64_t ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (runtime_control_current_task_cancelled()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string reply_text(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : to_json_text(v); }

CommonResult replies_task(const ParsedRequest& request, const nlohmann::json& p) {
  const nlohmann::json replies = p.value("replies", nlohmann::json::array());
  if (!replies.is_array() || replies.empty()) return CommonResult::ok(request.payload);
  for (size_t i = 0; i + 1 < replies.size(); ++i) {
    CommonResult progress = CommonResult::ok(reply_text(replies[i]));
    progress.status = 1;
    push_reply(request, progress);
  }
  // With "error_code" the task fails like "fail" mode after its progress replies.
  if (p.contains("error_code")) {
    if (auto failure = planned_failure(request, p)) return *failure;
  }
  if (const int64_t hold = member<int64_t>(p, "hold_ms", 0); hold > 0) {
    ActiveTransaction active(request.transaction_id);
    RuntimeControlCancellationScope scope([&] { return active.cancelled(); });
    if (!hold_unless_cancelled(hold)) return cancelled_result();
  }
  return CommonResult::ok(reply_text(replies.back()));
}

// Passes a cancellation on to the control endpoints of the other services; true when one of
// them ran the transaction.
bool forward_cancel(const std::string& txid, const nlohmann::json& tasks) {
  static zmq::context_t ctx(1);
  for (const std::string& endpoint : state().control_targets) {
    zmq::socket_t s(ctx, zmq::socket_type::req);
    s.set(zmq::sockopt::linger, 0);
    s.set(zmq::sockopt::rcvtimeo, 2000);
    s.set(zmq::sockopt::sndtimeo, 2000);
    s.connect(endpoint);
    const std::string body = to_json_text({{"action", "canceltasks"}, {"transaction_id", txid}, {"tasks", tasks}});
    if (!s.send(zmq::buffer(body), zmq::send_flags::none)) continue;
    zmq::message_t reply;
    if (!s.recv(reply)) continue;
    const nlohmann::json r = nlohmann::json::parse(reply.to_string(), nullptr, false);
    if (r.is_object() && r.contains("service") && member<int>(r["service"], "cancelled", 0) > 0) return true;
  }
  return false;
}

CommonResult sleep_task(const ParsedRequest& request, int64_t ms) {
  ActiveTransaction active(request.transaction_id);
  RuntimeControlCancellationScope scope([&] { return active.cancelled(); });
  try {
    vez::runtime::TaskScope task(vez::runtime::TaskToken(), nullptr);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (runtime_control_current_task_cancelled()) return cancelled_result();
      vez::runtime::CheckCancelled();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  } catch (const vez::runtime::CancelledError&) {
    return cancelled_result();
  } catch (const vez::runtime::EngineStoppedError& e) {
    CommonErrorDetails d;
    d.error_code = "SERVICE_NOT_READY";
    d.retryable = true;
    return CommonResult::fail(e.what(), d);
  }
  return CommonResult::ok(to_json_text({{"slept_ms", ms}}));
}

CommonResult control_plane(const ParsedRequest& request, const nlohmann::json& p) {
  const std::string action = member<std::string>(p, "action", "status");
  if (p.contains("targets")) {
    const nlohmann::json result = handle_runtime_control_json_from_task(p);
    const nlohmann::json reply = {{"status", member<int>(result, "status", 3)},
                                  {"partial", false},
                                  {"targetResults", {{"vorn_b4", result}}}};
    return CommonResult::ok(to_json_text(reply));
  }
  if (action == "cancelTasks") {
    std::shared_ptr<std::atomic<bool>> flag;
    {
      std::lock_guard<std::mutex> lock(state().mutex);
      const auto it = state().active.find(request.transaction_id);
      if (it != state().active.end()) flag = it->second;
    }
    if (!flag) {
      if (forward_cancel(request.transaction_id, p.value("tasks", nlohmann::json::array()))) {
        return CommonResult::ok(to_json_text({{"status", 2}, {"cancelled", request.transaction_id}}));
      }
      return CommonResult::fail("TRANSACTION_NOT_ACTIVE", {});
    }
    flag->store(true);
    return CommonResult::ok(to_json_text({{"status", 2}, {"cancelled", request.transaction_id}}));
  }
  if (action == "unloadModels") return CommonResult::ok(to_json_text(handle_runtime_control_json_from_task(p)));
  if (action == "status") {
    const nlohmann::json resource = live_resource_status();
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& r : resource["taskResources"]) {
      rows.push_back({{"task", r["task"]},
                      {"taskType", r["task"]},
                      {"baseTask", r["task"]},
                      {"estimatedDeltaMiB", r.value("estimatedMemoryMiB", 0.0)},
                      {"activateInstances", r["activeTasks"]},
                      {"loaded", r["loaded"]}});
    }
    return CommonResult::ok(to_json_text({{"status", 2},
                                          {"memoryType", resource["memoryType"]},
                                          {"totalCurrentMemoryMiB", resource["totalCurrentMemoryMiB"]},
                                          {"taskResources", rows}}));
  }
  return CommonResult::fail("unsupported control-plane action: " + action, {});
}

// The embedding service's answers (see the head of this file).
uint64_t Fnv1a(const std::string& bytes) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::vector<float> SeededUnitVector(const std::string& bytes, int dimension) {
  std::mt19937_64 rng(Fnv1a(bytes));
  std::normal_distribution<float> normal(0.f, 1.f);
  std::vector<float> v(static_cast<size_t>(std::max(dimension, 1)));
  double norm = 0;
  for (float& x : v) {
    x = normal(rng);
    norm += static_cast<double>(x) * x;
  }
  norm = std::sqrt(norm);
  for (float& x : v) x = static_cast<float>(x / norm);
  return v;
}

nlohmann::json embedding_config() {
  std::ifstream in(std::filesystem::path(state().data_dir) / "embeddings.json");
  if (!in) return nlohmann::json::object();
  nlohmann::json config = nlohmann::json::parse(in, nullptr, false);
  return config.is_object() ? config : nlohmann::json::object();
}

nlohmann::json embedding_of(const nlohmann::json& config, const std::string& input, bool image) {
  const nlohmann::json vectors = config.value("vectors", nlohmann::json::object());
  if (vectors.is_object()) {
    if (vectors.contains(input)) return vectors[input];
    for (auto it = vectors.begin(); image && it != vectors.end(); ++it) {
      const std::string& key = it.key();
      if (key.size() > 1 && key[0] == '*' && input.size() >= key.size() - 1 &&
          input.compare(input.size() - (key.size() - 1), key.size() - 1, key, 1) == 0) {
        return it.value();
      }
    }
  }
  std::string bytes = input;
  if (image) {
    std::ifstream file(input, std::ios::binary);
    if (file) bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  return SeededUnitVector(bytes, member<int>(config, "dimension", 1024));
}

std::optional<CommonResult> embedding_task(const nlohmann::json& p) {
  const std::string task = member<std::string>(p, "task", "");
  if (p.contains("mode") || (task != "embedding" && task != "image-embedding")) return std::nullopt;
  const nlohmann::json config = embedding_config();
  const nlohmann::json fail = config.value("fail", nlohmann::json::object());
  if (fail.is_object() && fail.contains(task)) {
    const nlohmann::json& f = fail[task];
    const int times = member<int>(f, "times", 1);
    int seen = 0;
    {
      std::lock_guard<std::mutex> lock(state().mutex);
      seen = state().failures["embedding:" + task]++;
    }
    if (times < 0 || seen < times) {
      CommonErrorDetails d;
      d.error_code = member<std::string>(f, "error_code", "SERVICE_UNAVAILABLE");
      d.retryable = false;
      return CommonResult::fail(member<std::string>(f, "message", "embedding service unavailable"), d);
    }
  }
  const bool image = task == "image-embedding";
  if (image && p.contains("image")) {
    const nlohmann::json reply = {{"results", {{{"embedding", embedding_of(config, member<std::string>(p, "image", ""), true)}}}},
                                  {"inputToken", 1},
                                  {"outputToken", 0}};
    return CommonResult::ok(to_json_text(reply));
  }
  nlohmann::json items = nlohmann::json::array();
  const nlohmann::json inputs = p.value(image ? "images" : "input", nlohmann::json::array());
  for (const auto& input : inputs) {
    items.push_back({{"embedding", embedding_of(config, input.is_string() ? input.get<std::string>() : input.dump(), image)}});
  }
  const nlohmann::json reply = {{"results", nlohmann::json::array({items})}, {"inputToken", inputs.size()}, {"outputToken", 0}};
  return CommonResult::ok(to_json_text(reply));
}

// The scripted replies for a payload, or null.
nlohmann::json scripted_replies(const std::string& payload) {
  std::ifstream in(std::filesystem::path(state().data_dir) / "script.json");
  if (!in) return nullptr;
  const nlohmann::json script = nlohmann::json::parse(in, nullptr, false);
  if (!script.is_object()) return nullptr;
  for (auto it = script.begin(); it != script.end(); ++it) {
    if (payload.find(it.key()) != std::string::npos) return it.value();
  }
  return nullptr;
}

CommonResult work(const ParsedRequest& request) {
  record_envelope(request);
  nlohmann::json p = parse_payload(request.payload);
  if (!p.contains("mode") && !runtime_control_is_request(request)) {
    if (nlohmann::json replies = scripted_replies(request.payload); !replies.is_null()) {
      p["mode"] = "replies";
      p["replies"] = replies;
    } else if (auto answer = embedding_task(p)) {
      return *answer;
    }
  }
  if (runtime_control_is_request(request)) return control_plane(request, p);

  resource_status::ActiveTaskGuard guard(kTask, state().name);
  const std::string mode = member<std::string>(p, "mode", "echo");
  if (mode == "progress") {
    const int count = member<int>(p, "count", 1);
    for (int i = 1; i <= count; ++i) {
      CommonResult progress = CommonResult::ok(to_json_text({{"progress", i * 100 / (count + 1)}, {"stage", i}}));
      progress.status = 1;
      push_reply(request, progress);
    }
    return CommonResult::ok(to_json_text({{"progress", 100}, {"result", request.payload}}));
  }
  if (mode == "fail") {
    if (auto failure = planned_failure(request, p)) return *failure;
    return CommonResult::ok(request.payload);
  }
  if (mode == "sleep") return sleep_task(request, member<int64_t>(p, "ms", 1000));
  if (mode == "replies") return replies_task(request, p);
  if (mode == "malformed") {
    global_objects().response_queue.push(
        ResponseItem{std::make_shared<zmq::message_t>(request.response_id.data(), request.response_id.size()),
                     member<std::string>(p, "raw", "{malformed reply")});
    return CommonResult::ok("");  // claimed in admission: never sent
  }
  if (mode == "exit") {
    std::cout.flush();
    std::fflush(nullptr);
    std::_Exit(member<int>(p, "status", 1));
  }
  if (mode == "throw") throw std::runtime_error("echo task failed on purpose");
  if (mode == "bad_utf8") return CommonResult::ok("bad \xff\xfe text");
  return CommonResult::ok(request.payload);
}

// Replies that are never sent (silent, malformed) are claimed before the task runs.
void admit(ParsedRequest& request) {
  const std::string mode = member<std::string>(parse_payload(request.payload), "mode", "echo");
  if (mode == "silent" || mode == "malformed") request.response_claimed = std::make_shared<std::atomic<bool>>(true);
}

// The data folder's JSON file `name`, or null.
nlohmann::json data_file(const char* name) {
  std::ifstream in(std::filesystem::path(state().data_dir) / name);
  if (!in) return nullptr;
  nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  return j.is_discarded() ? nullptr : j;
}

nlohmann::json resource_report() {
  nlohmann::json canned = data_file("resource.json");
  return canned.is_object() ? canned : resource_status::stash().to_public_json(false);
}

nlohmann::json control(const RuntimeControlRequest& request) {
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    std::ofstream out(std::filesystem::path(state().data_dir) / "control_requests.jsonl", std::ios::app);
    out << to_json_text(request.payload) << "\n";
  }
  // "hold_ms" keeps the control worker busy, as a slow unload would.
  if (const int64_t hold = member<int64_t>(request.payload, "hold_ms", 0); hold > 0) {
    const std::string release = member<std::string>(request.payload, "release_file", "");
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(hold);
    if (release.empty()) std::this_thread::sleep_until(until);
    while (!release.empty() && !std::filesystem::exists(release) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  const nlohmann::json canned = data_file("control.json");
  const std::string word = member<std::string>(request.payload, "action", "");
  if (canned.is_object() && canned.contains(word)) return canned[word];
  switch (request.action) {
    case RuntimeControlAction::enginestatus:
    case RuntimeControlAction::enginecancel:
    case RuntimeControlAction::engineresume:
      return handle_vez_engine_control(request);
    case RuntimeControlAction::canceltasks: {
      // With a transaction id only that transaction is cancelled, else every running one.
      const std::string only = member<std::string>(request.payload, "transaction_id", "");
      int n = 0;
      std::lock_guard<std::mutex> lock(state().mutex);
      for (auto& [txid, flag] : state().active) {
        if (!only.empty() && txid != only) continue;
        flag->store(true);
        ++n;
      }
      nlohmann::json reply = {{"status", 2}, {"cancelled", n}};
      if (n > 0 && !only.empty()) {
        reply["transaction_id"] = only;
        reply["cancelAcceptedTasks"] =
            request.payload.value("cancelAcceptedTasks", request.payload.value("tasks", nlohmann::json::array()));
      }
      return reply;
    }
    case RuntimeControlAction::unloadweights:
      resource_status::stash().clear_task_resources_preserve_activity(kTask);
      return {{"status", 2}};
    case RuntimeControlAction::unload:
    case RuntimeControlAction::load:
    case RuntimeControlAction::resetruntime:
    case RuntimeControlAction::status:
      return {{"status", 2}, {"service", state().name}, {"producerDrainVersion", 1}, {"producerDrainConfirmed", true}};
  }
  return {{"status", 3}, {"error", "unknown action"}};
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

const char* option_value(int argc, char** argv, const std::string& name) {
  for (int i = 2; i + 1 < argc; ++i) {
    if (name == argv[i]) return argv[i + 1];
  }
  return nullptr;
}

bool has_flag(int argc, char** argv, const std::string& name) {
  for (int i = 2; i < argc; ++i) {
    if (name == argv[i]) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  state().name = std::filesystem::path(argv[0]).filename().string();
  if (has_flag(argc, argv, "--precompile-only")) {
    const char* error = option_value(argc, argv, "--precompile-error");
    std::cout << upper(state().name) << "_PRECOMPILE_RESULT=" << to_json_text({{"error", error ? error : ""}})
              << std::endl;
    return error ? 1 : 0;
  }
  const char* exit_status = option_value(argc, argv, "--exit-before-ready");
  for (int i = 2; i + 1 < argc; ++i) {
    const std::string arg = argv[i];
    const std::string value = argv[i + 1];
    if (arg == "--vorn-control-endpoint" && value.find('=') != std::string::npos) {
      state().control_targets.push_back(value.substr(value.find('=') + 1));
    }
  }

  int64_t ready_delay_ms = 0;
  if (const char* slow = std::getenv("VORN_ECHO_SLOW_READY")) {
    const std::string text = slow;
    const size_t eq = text.find('=');
    if (eq != std::string::npos && text.substr(0, eq) == state().name) ready_delay_ms = std::atoll(text.c_str() + eq + 1);
  }

  register_service_init([exit_status, ready_delay_ms](const AppConfig& config) {
    state().data_dir = config.data_dir;
    if (ready_delay_ms > 0) {
      if (const char* helper = std::getenv("VORN_ECHO_HELPER_MS")) {
        const int64_t ms = std::atoll(helper);
        if (::fork() == 0) {
          timespec hold{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000 * 1000};
          ::nanosleep(&hold, nullptr);
          ::_exit(0);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(ready_delay_ms));
    }
    resource_status::stash().set_task_memory(kTask, 12.5, true, state().name);
    if (exit_status != nullptr) {
      CommonLog::info("[Echo] exiting before readiness as asked");
      std::fflush(nullptr);
      std::_Exit(std::atoi(exit_status));
    }
    return true;
  });
  register_service_worker(work);
  register_request_admission(admit);
  register_runtime_control(control, resource_report);
  // Like the real service of that name, a copy named vorn_b4 has no control socket of its own:
  // it serves runtime control in process, through the control plane.
  if (state().name == "vorn_b4") set_runtime_control_endpoint_enabled(false);
  return common_main(argc, argv);
}
