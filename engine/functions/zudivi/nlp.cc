#include "engine/functions/zudivi/nlp.h"

#include "engine/functions/zudivi/speech.h"

namespace engine::zudivi {

void DecodeJSON(const json& j, IntentionDetail* out) {
  RequireObject(j);
  Field(j, "brief", &out->Brief);
  Field(j, "detail", &out->Detail);
}

void DecodeJSON(const json& j, IntentionLangEntry* out) {
  RequireObject(j);
  Field(j, "en", &out->En);
  Field(j, "ori", &out->Ori);
}

void DecodeJSON(const json& j, ScriptCutSegment* out) {
  RequireObject(j);
  Field(j, "id", &out->ID);
  Field(j, "text", &out->Text);
  Field(j, "type", &out->Type);
}

void DecodeJSON(const json& j, CorrectTranscription* out) {
  RequireObject(j);
  Field(j, "start", &out->Start);
  Field(j, "end", &out->End);
  Field(j, "formattedString", &out->FormattedString);
  Field(j, "segment", &out->Segment);
}

void DecodeJSON(const json& j, CorrectSentence* out) {
  RequireObject(j);
  Field(j, "transcription", &out->Transcription);
  Field(j, "speakerID", &out->SpeakerID);
}

void DecodeJSON(const json& j, CorrectParagraph* out) {
  RequireObject(j);
  Field(j, "sentence", &out->Sentence);
}

json BServiceRequest(uint32_t b_service_id, const json& keys) {
  return BuildPayload({{"b_service_id", b_service_id}}, keys);
}

go::Error SendSemanticWithUsage(const go::Context& ctx, const std::string& task_type, const json& data,
                                SemanticResult* out) {
  *out = SemanticResult();
  std::string result;
  int64_t in = 0, outt = 0;
  if (go::Error err = SendBServiceWithUsage(ctx, 5, json{{"task_type", task_type}, {"data", data}}, &result, &in, &outt)) {
    return err;
  }
  out->Result = std::move(result);
  out->InputToken = in;
  out->OutputToken = outt;
  return nullptr;
}

go::Error QueryIntentionStream(const go::Context& ctx, const std::string& keyword, bool hybrid,
                               StreamCallback<QueryIntention> callback) {
  std::string text = keyword;
  text.erase(0, text.find_first_not_of(" \t\r\n"));
  text.erase(text.find_last_not_of(" \t\r\n") + 1);
  return SendBServiceStream<QueryIntention>(WithPriorityRequest(ctx), 4, json{{"text", text}, {"is_hybrid", hybrid}},
                                            std::move(callback));
}

}  // namespace engine::zudivi
