#include "reranker/graph_splitter_service/graph_splitter_service.h"

#include <chrono>
#include <cstdio>
#include <memory>

#include "common/common_log.h"
#include "common/global_objects.h"
#include "common/json_text.h"
#include "reranker/graph_splitter_service/graph_split.h"
#include "reranker/request_context.h"

using nlohmann::json;

namespace {

std::string fixed6(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

CommonResult error_reply(const std::string& text, const json& payload) {
  CommonResult r;
  r.status = 3;
  r.error = text;
  r.payload = to_json_text(payload);
  return r;
}

json terminal_payload(const std::string& task) {
  return {{"progress", 100}, {"result", json::array()}, {"texts", json::array()}, {"chunk_count", 0},
          {"stage", task},   {"inputToken", 0},         {"outputToken", 0}};
}

void drop_session(GraphSplitterState& state, const std::string& session_id) {
  std::lock_guard<std::mutex> lock(state.streaming_mutex);
  state.streaming_sessions.erase(session_id);
}

// Progress replies of a whole-text request: queued only while the request is active, under its
// cancellation lock; a request no longer active ends the run.
GraphProgress whole_text_progress(const ParsedRequest& request) {
  return [&request](int percent, const std::string& stage, const std::string& message) {
    const bool sent = reranker_run_if_current_request_active([&] {
      const json reply = {{"transaction_id", request.transaction_id},
                          {"service_id", request.service_id},
                          {"status", 1},
                          {"payload", to_json_text(make_progress_payload(percent, nullptr, stage, message))}};
      ResponseItem item;
      item.identity = std::make_shared<zmq::message_t>(request.response_id.data(), request.response_id.size());
      item.json_text = to_json_text(reply);
      global_objects().response_queue.push(std::move(item));
    });
    if (!sent) throw std::runtime_error("GRAPH_SPLITTER_CANCELLED");
  };
}

}  // namespace

const char* external_error_value(ExternalError error) {
  static const char* const kTexts[] = {"",
                                       "CANCELLED",
                                       "RUNTIME_FATAL",
                                       "SERVICE_NOT_READY",
                                       "MODEL_LOAD_FAILED",
                                       "COREML_MODEL_COMPILE_FAILED",
                                       "COREML_MODEL_COMPILE_TIMEOUT",
                                       "COREML_MODEL_LOAD_FAILED",
                                       "COREML_MODEL_LOAD_TIMEOUT",
                                       "UNKNOWN_ERROR",
                                       "BUSY",
                                       "DELIVERY_ERROR",
                                       "BUSY",
                                       "DELIVERY_ERROR",
                                       "TRANSACTION_NOT_ACTIVE"};
  const int v = static_cast<int>(error);
  return v >= 0 && v <= 14 ? kTexts[v] : "UNKNOWN_ERROR";
}

json make_progress_payload(int percent, const json& result, const std::string& stage, const std::string& message) {
  json p = json::object();
  if (percent >= 0) p["progress"] = percent;
  if (!result.is_null()) p["result"] = result;
  if (!stage.empty()) p["stage"] = stage;
  if (!message.empty()) p["message"] = message;
  p["inputToken"] = 0;
  p["outputToken"] = 0;
  return p;
}

json make_error_payload(const std::string& message, int percent, const std::string& stage) {
  json p = make_progress_payload(percent, nullptr, stage, message);
  p["error"] = message;
  return p;
}

void attach_split_diagnostics(json& payload, const SplitDiagnostics& d) {
  if (!d.embedding_failed) return;
  payload["segmentation_status"] = "embedding_failed";
  payload["segmentation_diagnostic"] = {{"stage", d.stage},
                                        {"code", d.code},
                                        {"reason", d.reason},
                                        {"expected_embeddings", d.expected_embeddings},
                                        {"valid_embeddings", d.valid_embeddings},
                                        {"action", "kept_unsplit"}};
}

void attach_token_usage(json& payload, const GraphTokenUsage& usage) {
  payload["inputToken"] = usage.input_tokens;
  payload["outputToken"] = usage.output_tokens;
}

namespace graph_splitter_request {

std::string public_task(const json& payload) {
  return payload.value("task", std::string()) == "graph_splitter_streaming" ? "graph_splitter_streaming" : "graph_splitter";
}

bool is_streaming(const json& payload) {
  if (public_task(payload) == "graph_splitter_streaming") return true;
  if (payload.value("stream", false)) return true;
  if (payload.contains("mode")) {
    const std::string mode = payload.value("mode", std::string());
    if (mode == "streaming" || mode == "stream") return true;
  }
  if (payload.contains("delta")) return true;
  return payload.contains("session_id") && payload.contains("is_final");
}

}  // namespace graph_splitter_request

bool graph_splitter_init(const AppConfig& config, GraphEmbeddingCallback callback) {
  auto state = std::make_shared<GraphSplitterState>();
  state->embedding_callback = std::move(callback);
  read_graph_splitter_config(config, *state);
  if (!state->embedding_callback) {
    CommonLog::error("[GraphSplit] local R5 embedding callback is required");
    return false;
  }
  CommonLog::info("[GraphSplit] chunk_size=" + std::to_string(state->chunk_size) + " min_seg=" +
                  std::to_string(state->min_segment_len) + " thresh=" + fixed6(state->initial_threshold) +
                  " std_thresh=" + fixed6(state->std_dev_threshold) + " max_iter=" + std::to_string(state->max_iterations));
  CommonLog::info("[GraphSplit] streaming_trigger_chars=" + std::to_string(state->streaming_trigger_chars) +
                  " streaming_max_iter=" + std::to_string(state->streaming_max_iterations) + " streaming_keep_tail=" +
                  std::to_string(state->streaming_keep_tail_segments) + " streaming_ttl_sec=" +
                  std::to_string(state->streaming_session_ttl_seconds));
  global_objects().set(state);
  CommonLog::info("[GraphSplit] Init OK.");
  return true;
}

CommonResult graph_splitter_worker(const ParsedRequest& request) {
  std::string session_id;
  try {
    GraphSplitterState& state = global_objects().require<GraphSplitterState>();
    json payload;
    try {
      payload = parse_json_text(request.payload);
    } catch (const json::parse_error&) {
      return error_reply("Invalid JSON", make_error_payload("Invalid JSON", 0, "prepare"));
    }
    if (graph_splitter_request::is_streaming(payload)) {
      if (payload.is_object() && payload.contains("session_id") && payload["session_id"].is_string())
        session_id = payload["session_id"].get<std::string>();
      const GraphProgress streaming_progress = [](int, const std::string&, const std::string&) {
        if (reranker_current_request_cancelled()) throw std::runtime_error("GRAPH_SPLITTER_CANCELLED");
      };
      return streaming_splitter_worker(request, state, payload, streaming_progress);
    }
    if (!payload.contains("input"))
      return error_reply("Missing 'input'", make_error_payload("Missing 'input'", 0, "prepare"));
    const std::string input = payload["input"].get<std::string>();
    const GraphProgress progress = whole_text_progress(request);
    progress(5, "prepare", "validated request payload");
    CommonResult cancelled;
    cancelled.status = 3;
    cancelled.error = "CANCELLED";
    if (reranker_current_request_cancelled()) return cancelled;
    const SplitParams params = build_split_params(state, payload);
    const auto start = std::chrono::steady_clock::now();
    GraphTokenUsage usage;
    SplitDiagnostics diagnostics;
    const std::vector<ChunkResult> chunks = process(state, params, input, progress, &usage, &diagnostics);
    if (reranker_current_request_cancelled()) return cancelled;
    const double elapsed_ms =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()) /
        1000000.0;
    json result = json::array(), texts = json::array();
    for (size_t i = 0; i < chunks.size(); ++i) {
      result.push_back({{"index", i}, {"text", chunks[i].text}, {"start", chunks[i].raw_start_char}, {"end", chunks[i].raw_end_char}});
      texts.push_back(chunks[i].text);
    }
    json out = {{"result", std::move(result)}, {"texts", std::move(texts)}, {"chunk_count", chunks.size()},
                {"elapsed_ms", elapsed_ms},   {"progress", 100},            {"stage", "completed"}};
    attach_split_diagnostics(out, diagnostics);
    attach_token_usage(out, usage);
    // Text that is not valid UTF-8 cannot go into a reply: an internal error, not a mangled reply.
    return CommonResult::ok(out.dump());
  } catch (const std::exception& e) {
    if (reranker_current_request_cancelled()) {
      if (!session_id.empty()) {
        try {
          drop_session(global_objects().require<GraphSplitterState>(), session_id);
        } catch (...) {
        }
      }
      CommonResult r;
      r.status = 3;
      r.error = std::string(e.what()).find("CANCELLED") != std::string::npos ? "CANCELLED" : "RUNTIME_FATAL";
      return r;
    }
    const std::string text = std::string("Error: ") + e.what();
    return error_reply(text, make_error_payload(text, -1, "internal"));
  }
}

CommonResult graph_splitter_r5_worker(const ParsedRequest& request) {
  std::string task = "graph_splitter";
  {
    const json payload = json::parse(request.payload, nullptr, false);
    if (payload.is_object()) {
      try {
        task = graph_splitter_request::public_task(payload);
      } catch (...) {
      }
    }
  }
  CommonResult result = reranker_run_transaction_task(request, task, [&] { return graph_splitter_worker(request); });
  if (result.status == 3 && result.payload.empty() && result.error && (*result.error == "CANCELLED" || *result.error == "RUNTIME_FATAL")) {
    try {
      const json payload = json::parse(request.payload);
      if (graph_splitter_request::is_streaming(payload)) {
        const std::string session_id = payload.value("session_id", std::string());
        if (!session_id.empty()) drop_session(global_objects().require<GraphSplitterState>(), session_id);
      }
    } catch (...) {
    }
    result.payload = to_json_text(terminal_payload(task));
  }
  return result;
}
