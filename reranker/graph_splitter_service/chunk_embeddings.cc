#include "reranker/graph_splitter_service/chunk_embeddings.h"

#include <chrono>
#include <stdexcept>

#include "common/common_log.h"
#include "reranker/request_context.h"

bool get_embeddings(const GraphSplitterState& state, const std::vector<std::string>& texts,
                    std::vector<std::vector<float>>& out, const GraphProgress& progress, GraphTokenUsage* usage,
                    std::string* error) {
  if (error) error->clear();
  if (texts.empty()) return true;
  out.assign(texts.size(), {});
  CommonLog::info("[GraphSplit][EMB] get_embeddings: sending " + std::to_string(texts.size()) +
                  " chunks, first chunk len=" + std::to_string(texts.front().size()));
  if (!state.embedding_callback) {
    CommonLog::error("[GraphSplit][EMB] local R5 embedding callback is not configured");
    if (error) *error = "local R5 embedding callback is not configured";
    return false;
  }
  if (progress) progress(0, "embedding", "starting local R5 embedding");
  const auto start = std::chrono::steady_clock::now();
  GraphSplitterEmbeddingResult result = state.embedding_callback(texts);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (reranker_current_request_cancelled()) throw std::runtime_error("GRAPH_SPLITTER_CANCELLED");
  CommonLog::info(std::string("[GraphSplit][EMB] local call finished: ok=") + (result.ok ? "true" : "false") + " cost_ms=" +
                  std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  if (!result.ok) {
    CommonLog::error("[GraphSplit][EMB] local embedding failed: " + result.error);
    if (error) *error = "local R5 embedding failed: " + result.error;
    return false;
  }
  out = std::move(result.embeddings);
  if (usage) {
    usage->input_tokens += result.input_tokens;
    usage->output_tokens += result.output_tokens;
  }
  if (out.size() == texts.size()) {
    if (progress) progress(100, "embedding", "local R5 embedding completed");
    return true;
  }
  if (error) *error = "local R5 embedding result count mismatch";
  return false;
}

void record_embedding_failure(SplitDiagnostics* d, const std::string& stage, const std::string& code,
                              const std::string& reason, int expected, int valid) {
  CommonLog::error("[GraphSplit][EMB] stage=" + stage + " code=" + code + " expected=" + std::to_string(expected) +
                   " valid=" + std::to_string(valid) + " action=keep_unsplit reason=" + reason);
  if (d == nullptr || d->embedding_failed) return;
  *d = {true, stage, code, reason, expected, valid};
}
