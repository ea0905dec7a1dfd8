// Requests to the NLP sub-services of service 4, told apart by "b_service_id": 4 query
// intention, 5 the semantic service (classification, correction, summaries, with "task_type"
// and "data"), 6 the script segmenter. The result records are those the engine's request
// services read, decoded by the schema's JSON names.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/functions/zudivi/stream.h"
#include "engine/functions/zudivi/unary.h"
#include "go/context.h"
#include "go/error.h"

namespace engine::zudivi {

struct IntentionDetail {
  std::string Brief, Detail;
};
struct IntentionLangEntry {
  IntentionDetail En, Ori;
};
using QueryIntention = std::optional<std::map<std::string, IntentionLangEntry>>;

struct ScriptCutSegment {
  int32_t ID = 0;
  std::string Text, Type;
};
using ScriptCutSegments = std::optional<std::vector<ScriptCutSegment>>;

struct CorrectTranscription {
  int32_t Start = 0, End = 0;
  std::string FormattedString;
  json Segment;  // passed through as the service wrote it
};
struct CorrectSentence {
  std::vector<CorrectTranscription> Transcription;
  int32_t SpeakerID = 0;
};
struct CorrectParagraph {
  std::vector<CorrectSentence> Sentence;
};
using CorrectParagraphs = std::optional<std::vector<CorrectParagraph>>;

void DecodeJSON(const json& j, IntentionDetail* out);
void DecodeJSON(const json& j, IntentionLangEntry* out);
void DecodeJSON(const json& j, ScriptCutSegment* out);
void DecodeJSON(const json& j, CorrectTranscription* out);
void DecodeJSON(const json& j, CorrectSentence* out);
void DecodeJSON(const json& j, CorrectParagraph* out);

// {"b_service_id": id} with the caller's keys copied in after it.
json BServiceRequest(uint32_t b_service_id, const json& keys);

template <typename T>
go::Error SendBServiceWithUsage(const go::Context& ctx, uint32_t b_service_id, const json& keys, T* record,
                                int64_t* input_tokens, int64_t* output_tokens) {
  Usage usage;
  go::Error err = SyncSendUsage(ctx, kNLPService, BServiceRequest(b_service_id, keys), record, &usage);
  *input_tokens = usage.input_tokens;
  *output_tokens = usage.output_tokens;
  return err;
}

struct SemanticResult {
  std::string Result;
  int64_t InputToken = 0;
  int64_t OutputToken = 0;
};
// A unary semantic request (the summary): "result" must be text.
go::Error SendSemanticWithUsage(const go::Context& ctx, const std::string& task_type, const json& data,
                                SemanticResult* out);

template <typename T>
go::Error SendBServiceStream(const go::Context& ctx, uint32_t b_service_id, const json& keys, StreamCallback<T> callback) {
  return SyncSendStream<T>(ctx, kNLPService, BServiceRequest(b_service_id, keys), std::move(callback));
}

template <typename T>
go::Error StreamSendSemantic(const go::Context& ctx, const std::string& task_type, const json& data,
                             StreamCallback<T> callback) {
  return SendBServiceStream<T>(ctx, 5, json{{"task_type", task_type}, {"data", data}}, std::move(callback));
}

// The query-intention request: priority, trimmed keyword, hybrid flag.
go::Error QueryIntentionStream(const go::Context& ctx, const std::string& keyword, bool hybrid,
                               StreamCallback<QueryIntention> callback);

}  // namespace engine::zudivi
