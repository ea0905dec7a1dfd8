// The MCP server's four calls to the local services: the engine's search and rerank, and the
// scheduling center's task-panel snapshot and saved task output. Each call opens its own
// connection (endpoint.h), sends one request, reads the whole answer on the calling thread's
// runtime and closes the connection; nothing is retried or kept. The call's budget is the tool
// call's (execution.h) or, on a thread without one, the default budget of `limits()`: cancelling
// the token ends the call with "Request cancelled", passing the deadline with "Backend deadline
// exceeded". Every other failure becomes the fixed message of its call; the gRPC status and the
// transport error behind it are never shown.
//
// `Backend::*` are the blocking forms that tool code calls; `*_call` are the call bodies they run
// on a runtime. The engine endpoint comes from `ValidatedConfig::brel_address`, the center's from
// `ValidatedConfig::nvk_address`, read by the caller just before the call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mcp_server/backend/runtime.h"
#include "mcp_server/common/error.h"

namespace zelkor::mcp::backend {

// One moment of the engine's final search result.
struct Clip {
  std::int64_t asset_id = 0;
  std::int32_t start = 0;
  std::int32_t end = 0;
  float score = 0;
  std::string content_type;
  std::string content;
  std::int32_t source_type = 0;
  std::string file_hash_code;
  std::int32_t pos = 0;
};

// The engine's score of the document at `index` of the request.
struct Score {
  std::uint64_t index = 0;
  float score = 0;
};

// Task-panel classifications as the center numbers them.
enum class PanelClass : std::int32_t { kUnspecified = 0, kAnalyzing = 1, kQueueing = 2, kError = 3, kDone = 4 };

struct TaskPanelAsset {
  std::string asset_id;
  std::int32_t workflow_status = 0;
  std::int32_t classification = 0;  // PanelClass, or a number the center added later
};

// The center's analysis status of the library: classification_version is always 2 and
// snapshot_id never empty in a result.
struct TaskPanelSnapshot {
  std::string snapshot_id;
  std::int64_t sampled_at_ms = 0;
  std::uint32_t classification_version = 0;
  std::vector<TaskPanelAsset> assets;
};

// `result` numbers of a saved output answer.
enum class OutputResult : std::int32_t {
  kUnspecified = 0,
  kOk = 1,
  kAssetNotFound = 2,
  kNodeNotFound = 3,
  kNodeNotComplete = 4,
  kOutputCollected = 5,
};

// The center's answer as received; the caller interprets `result` and parses `output_json`.
struct TaskOutput {
  std::int32_t result = 0;
  std::string output_json;
  std::string error_message;
};

// Largest reply message each call accepts.
inline constexpr int kReplyLimit = 16 * 1024 * 1024;
inline constexpr int kSavedOutputReplyLimit = 32 * 1024 * 1024;

// The clips of the engine's final (not fast) complete result, in the order sent. Errors (all
// Error::Temporary): "BREL search is unavailable. Keep Zelkor running and retry.", "BREL search
// returned an error. Retry when indexing and models are ready.", "BREL search was interrupted.
// Retry the query.", "BREL search ended before its final result. Retry the query.".
std::vector<Clip> search_call(Runtime& runtime, const std::string& endpoint, const std::string& query,
                              std::vector<std::int64_t> asset_ids, std::vector<std::int32_t> source_types);

// One finite score per document, in ascending index order. Errors (Error::Temporary): "BREL
// reranking is unavailable. Keep Zelkor running and retry.", "BREL reported a reranking error;
// retry when its models are ready.", "BREL returned invalid ranking indices or scores.", "BREL
// reranking stream was interrupted; retry.", "BREL did not score every eligible candidate; retry
// with a smaller scope.".
std::vector<Score> rerank_call(Runtime& runtime, const std::string& endpoint, const std::string& query,
                               std::vector<std::string> documents);

// The projection "zelkor_asset_analysis" in classification version 2, asked with a 4 s
// grpc-timeout. Errors (Error::Unsupported): "The running NVK does not expose compatible
// task-panel status" for any failure of the call, "Unsupported analysis-status projection
// version" for another version or an empty snapshot id.
TaskPanelSnapshot task_panel_snapshot_call(Runtime& runtime, const std::string& endpoint);

// The saved output of one node of one asset, whatever its `result`. Error (Error::Temporary):
// "NVK could not read the existing output. Keep Zelkor running and retry.".
TaskOutput task_output_by_asset_call(Runtime& runtime, const std::string& endpoint, const std::string& asset_id,
                                     const std::string& node_type);

// The error a caller raises for a saved output whose output_json is not JSON.
Error saved_output_error();

// The blocking forms. search, rerank and task_output_by_asset first run execution::checkpoint
// (a spent budget connects nothing) and fill the tool call's runtime slot on first use;
// task_panel_snapshot runs on the runtime its caller built and checks no budget itself.
struct Backend {
  static std::vector<Clip> search(RuntimeSlot& slot, const std::string& endpoint, const std::string& query,
                                  std::vector<std::int64_t> asset_ids, std::vector<std::int32_t> source_types);
  static std::vector<Score> rerank(RuntimeSlot& slot, const std::string& endpoint, const std::string& query,
                                   std::vector<std::string> documents);
  static TaskPanelSnapshot task_panel_snapshot(Runtime& runtime, const std::string& endpoint);
  static TaskOutput task_output_by_asset(RuntimeSlot& slot, const std::string& endpoint,
                                         const std::string& asset_id, const std::string& node_type);
};

}  // namespace zelkor::mcp::backend
