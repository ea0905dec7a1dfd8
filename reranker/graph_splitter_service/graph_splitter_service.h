// The graph splitter's two tasks in vorn_r5: "graph_splitter" (one whole text, progress replies,
// one final reply with the topic chunks) and "graph_splitter_streaming" (text in pieces under a
// session id, one acknowledgement per request naming the chunks that became final). Start-up
// builds the process-wide state; the entry routes, runs and maps cancellation.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common/app_config.h"
#include "common/task_types.h"
#include "reranker/graph_splitter_service/chunk_embeddings.h"
#include "reranker/graph_splitter_service/graph_splitter_state.h"

// Builds, checks and registers the state; false (nothing registered) without a callback.
bool graph_splitter_init(const AppConfig& config, GraphEmbeddingCallback callback);

// Entry of both tasks on a worker thread: the request runs inside its transaction; a cancelled
// or fatally ended request gets the terminal payload and drops its streaming session.
CommonResult graph_splitter_r5_worker(const ParsedRequest& request);
// One request of either task.
CommonResult graph_splitter_worker(const ParsedRequest& request);

namespace graph_splitter_request {
// The payload is streaming by task name, "stream", "mode", "delta", or "session_id" with
// "is_final". Throws the JSON library's type error for members of the wrong type.
bool is_streaming(const nlohmann::json& payload);
// "graph_splitter_streaming" or "graph_splitter".
std::string public_task(const nlohmann::json& payload);
}  // namespace graph_splitter_request

// One streaming request (the session rules are in streaming_sessions.cc).
CommonResult streaming_splitter_worker(const ParsedRequest& request, GraphSplitterState& state, const nlohmann::json& payload,
                                       const GraphProgress& progress);

nlohmann::json make_progress_payload(int percent, const nlohmann::json& result, const std::string& stage,
                                     const std::string& message);
nlohmann::json make_error_payload(const std::string& message, int percent, const std::string& stage);
void attach_split_diagnostics(nlohmann::json& payload, const SplitDiagnostics& diagnostics);
void attach_token_usage(nlohmann::json& payload, const GraphTokenUsage& usage);

enum class ExternalError : int {
  kNone = 0, kCancelled, kRuntimeFatal, kServiceNotReady, kModelLoadFailed, kCoremlCompileFailed, kCoremlCompileTimeout,
  kCoremlLoadFailed, kCoremlLoadTimeout, kUnknown, kBusy, kDeliveryError, kBusyQueue, kDeliveryUncertain,
  kTransactionNotActive
};
const char* external_error_value(ExternalError error);
