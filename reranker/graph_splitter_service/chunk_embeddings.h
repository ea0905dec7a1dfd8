// One embedding call for all chunks of a splitting step, through the state's callback, with
// progress around it and the token counts added to the request; failures come back as false
// with a text, and the first failure of a request is remembered for its reply.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "reranker/graph_splitter_service/graph_splitter_state.h"

using GraphProgress = std::function<void(int percent, const std::string& stage, const std::string& message)>;

// Throws std::runtime_error("GRAPH_SPLITTER_CANCELLED") when the request was cancelled while the
// callback ran; exceptions of the callback pass through.
bool get_embeddings(const GraphSplitterState& state, const std::vector<std::string>& texts,
                    std::vector<std::vector<float>>& out, const GraphProgress& progress, GraphTokenUsage* usage,
                    std::string* error);

void record_embedding_failure(SplitDiagnostics* diagnostics, const std::string& stage, const std::string& code,
                              const std::string& reason, int expected, int valid);
