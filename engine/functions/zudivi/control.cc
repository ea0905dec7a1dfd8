#include "engine/functions/zudivi/control.h"

#include <algorithm>

#include "engine/functions/zudivi/decode.h"
#include "engine/functions/zudivi/failure.h"
#include "engine/functions/zudivi/gate.h"
#include "engine/functions/zudivi/request_transport.h"
#include "engine/functions/zudivi/router.h"
#include "engine/functions/zudivi/settings.h"
#include "engine/functions/zudivi/unary.h"
#include "engine/tools/log/log.h"
#include "zrpc/errors/errors.h"

namespace engine::zudivi {

namespace {

namespace zerr = zrpc::errors;

std::string Trimmed(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Cancellations of the speech, speaker and video tasks are best effort: their failure does not
// keep a handoff from reopening the gate.
bool UnrecordedCancelTask(const std::string& task) {
  static const char* const kNames[] = {"face",          "speaker",         "asr_offline",      "face_detect",
                                       "asr_streaming", "audio_embedding", "extract_subtitle", "video_shot_label"};
  return std::find(std::begin(kNames), std::end(kNames), task) != std::end(kNames);
}

go::Error LoggedArgumentError(const go::Context& ctx, const char* message) {
  go::Error err = zerr::New(zerr::kInvalidArgument, message);
  engine::log::ErrorWithContextf(ctx, "%+v", err);
  return err;
}

}  // namespace

void DecodeJSON(const json& j, TaskResource* out) {
  RequireObject(j);
  Field(j, "task", &out->task);
  Field(j, "taskType", &out->task_type);
  Field(j, "baseTask", &out->base_task);
  Field(j, "estimatedDeltaMiB", &out->estimated_delta_mib);
  Field(j, "activateInstances", &out->activate_instances);
  Field(j, "loaded", &out->loaded);
}

void DecodeJSON(const json& j, Stats* out) {
  RequireObject(j);
  Field(j, "memoryType", &out->memory_type);
  Field(j, "totalCurrentMemoryMiB", &out->total_current_memory_mib);
  Field(j, "taskResources", &out->task_resources);
}

go::Error SyncControlSend(const go::Context& ctx, const Payload& payload, json* result) {
  if (ctx.IsDone()) return ctx.Err();
  std::shared_ptr<Router> router = CurrentRouter();
  if (!router) return zerr::New(zerr::kRouterUnavailable, "VORN router is not initialized");
  std::shared_ptr<ServicePool> pool = router->ControlPoolFor(payload);
  auto [child, cancel] = go::WithCancel(ctx);
  auto stop_pool_watch = pool->ctx().AfterFunc(cancel);
  struct Done {
    std::function<bool()>& stop;
    go::CancelFunc& cancel;
    ~Done() {
      stop();
      cancel();
    }
  } done{stop_pool_watch, cancel};

  std::shared_ptr<Service> client;
  if (go::Error err = pool->Get(child, &client)) return PublicVornRequestError(err);
  // Ending the child context disposes of the client, which unblocks a waiting request.
  auto stop_dispose = child.AfterFunc([client] { client->Dispose(); });
  std::string value, txid;
  go::Error err = SyncRequest(client, child, kControlPlane, payload, &value, &txid);
  stop_dispose();
  pool->Release(client, !child.IsDone() && !client->IsClosed() && client->OpenTransactions() == 0);
  if (err) return PublicVornRequestError(err);
  if (result != nullptr) {
    json j = json::parse(value, nullptr, false);
    if (j.is_discarded()) return go::New("invalid character in control reply: not JSON");
    *result = std::move(j);
  }
  return nullptr;
}

go::Error CancelTask(const go::Context& ctx, const std::string& task, const std::string& transaction_id) {
  const std::string name = Trimmed(task);
  if (name.empty()) return LoggedArgumentError(ctx, "no target");
  return CancelTasks(ctx, {name}, transaction_id);
}

go::Error CancelTasks(const go::Context& ctx, const std::vector<std::string>& tasks, const std::string& transaction_id) {
  auto [work, cancel] = go::WithTimeout(go::WithoutCancel(ctx), CurrentSettings().cancel_timeout);
  go::Error result;
  std::string task;
  if (tasks.size() != 1) {
    result = LoggedArgumentError(ctx, "cancelTasks requires exactly one task");
  } else {
    task = Trimmed(tasks[0]);
    std::string lower = task;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (task.empty() || lower == "all") {
      result = LoggedArgumentError(ctx, "cancelTasks requires an explicit non-empty task");
    } else if (Trimmed(transaction_id).empty()) {
      result = LoggedArgumentError(ctx, "no transactionID");
    }
  }
  if (!result) {
    json reply;
    result = SyncControlSend(work, Payload::CancelTasks({task}, transaction_id), &reply);
    if (result && Trimmed(ErrorText(result)) == "TRANSACTION_NOT_ACTIVE") {
      engine::log::InfoWithContextf(ctx, "cancelTasks: task=%s transaction_id=%s already inactive", task, transaction_id);
      result = nullptr;
    } else if (!result) {
      engine::log::InfoWithContextf(ctx, "cancelTasks: %+v", reply.dump());
    }
  }
  const bool* drain = ctx.Value(DrainKey());
  const bool skip = (drain != nullptr && *drain) || (tasks.size() == 1 && UnrecordedCancelTask(Trimmed(tasks[0])));
  if (!skip) RecordCleanupError(work, result);
  cancel();
  return result;
}

go::Error Statistics(const go::Context& ctx, Stats* out) {
  Stats stats;
  if (go::Error err = SyncSend(ctx, kControlPlane, json{{"action", "status"}}, &stats)) return err;
  engine::log::InfoWithContextf(ctx, "stats: %+v", json{{"MemoryType", stats.memory_type},
                                                        {"TotalCurrentMemoryMiB", stats.total_current_memory_mib},
                                                        {"TaskResources", stats.task_resources.size()}}
                                                       .dump());
  *out = std::move(stats);
  return nullptr;
}

go::Error Cleanup(const go::Context& ctx, std::vector<std::string> tasks) {
  if (tasks.empty()) tasks = {"all"};
  json reply;
  const json payload = {{"action", "unloadModels"}, {"tasks", tasks}, {"cancelActiveMs", 1000}, {"timeoutMs", 5000}};
  if (go::Error err = SyncSend(ctx, kControlPlane, payload, &reply)) return err;
  engine::log::InfoWithContextf(ctx, "cleanup: %+v", reply.dump());
  return nullptr;
}

}  // namespace engine::zudivi
