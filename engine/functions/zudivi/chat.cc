#include "engine/functions/zudivi/chat.h"

#include "engine/functions/zudivi/speech.h"
#include "engine/functions/zudivi/unary.h"
#include "engine/tools/log/log.h"
#include "zrpc/errors/errors.h"

namespace engine::zudivi {

namespace {

struct SessionListReply {
  std::vector<std::vector<SessionInfo>> Results;
  int64_t InputToken = 0;
  int64_t OutputToken = 0;
};
void DecodeJSON(const json& j, SessionListReply* out) {
  RequireObject(j);
  Field(j, "results", &out->Results);
  Field(j, "inputToken", &out->InputToken);
  Field(j, "outputToken", &out->OutputToken);
}

}  // namespace

void DecodeJSON(const json& j, MessageImageURL* out) {
  RequireObject(j);
  Field(j, "url", &out->URL);
}

void DecodeJSON(const json& j, MessageImageContent* out) {
  RequireObject(j);
  Field(j, "type", &out->Type);
  Field(j, "text", &out->Text);
  Field(j, "image_url", &out->ImageURL);
}

void DecodeJSON(const json& j, MessageContent* out) {
  if (j.is_string()) {
    out->Parts = std::vector<MessageImageContent>{{"text", j.get<std::string>(), std::nullopt}};
    return;
  }
  if (j.is_array()) {
    std::vector<MessageImageContent> parts;
    DecodeJSON(j, &parts);
    out->Parts = std::move(parts);
    return;
  }
  throw DecodeError("code: 1200, message: content is neither string nor ImageContent");
}

void DecodeJSON(const json& j, SessionMessage* out) {
  RequireObject(j);
  Field(j, "role", &out->Role);
  const auto it = j.find("content");
  if (it != j.end()) DecodeJSON(*it, &out->Content);  // null is not a content either
}

void DecodeJSON(const json& j, SessionInfo* out) {
  RequireObject(j);
  Field(j, "created", &out->Created);
  Field(j, "session_name", &out->SessionName);
  Field(j, "current_bucket", &out->CurrentBucket);
  Field(j, "last_context_length", &out->LastContextLength);
  Field(j, "last_used_context_slots", &out->LastUsedContextSlots);
  Field(j, "last_used_tokens", &out->LastUsedTokens);
  Field(j, "message_count", &out->MessageCount);
  Field(j, "messages_digest", &out->MessagesDigest);
  Field(j, "prompt_id", &out->PromptID);
  Field(j, "session_revision", &out->SessionRevision);
  Field(j, "turn_count", &out->TurnCount);
  Field(j, "messages", &out->Messages);
}

std::string EncodeMessageImageContent(const MessageImageContent& part) {
  return nlohmann::ordered_json{{"type", part.Type},
                                {"text", part.Text},
                                {"image_url", part.ImageURL ? nlohmann::ordered_json{{"url", part.ImageURL->URL}}
                                                            : nlohmann::ordered_json(nullptr)}}
      .dump();
}

std::string EncodeMessageContent(const MessageContent& content) {
  if (!content.Parts) return "null";
  std::string out = "[";
  for (size_t i = 0; i < content.Parts->size(); ++i) {
    if (i) out += ",";
    out += EncodeMessageImageContent((*content.Parts)[i]);
  }
  return out + "]";
}

json ChatRequest(const std::string& action, const json& keys) { return BuildPayload({{"chat_action", action}}, keys); }

template <typename T>
go::Error SendChat(const go::Context& ctx, const std::string& action, const json& keys, T* record, int64_t* input_tokens,
                   int64_t* output_tokens) {
  Usage usage;
  go::Error err = SyncSendUsage(ctx, kChatService, ChatRequest(action, keys), record, &usage);
  *input_tokens = usage.input_tokens;
  *output_tokens = usage.output_tokens;
  return err;
}

go::Error OpenChatSession(const go::Context& ctx, const std::string& session_name, const std::string& video_summary,
                          const std::string& full_content, bool reset, std::optional<std::string> prompt_id,
                          std::optional<int32_t> bucket, SessionInfo* out) {
  const json keys = {{"session_name", session_name}, {"reset", reset},
                     {"prompt_id", prompt_id.value_or("default_chat")}, {"video_summary", video_summary},
                     {"fullcontent", full_content}, {"bucket", bucket.value_or(2048)}};
  int64_t in = 0, outt = 0;
  SessionInfo info;
  if (go::Error err = SendChat(ctx, "session_open", keys, &info, &in, &outt)) return err;
  *out = std::move(info);
  return nullptr;
}

go::Error GetChatSessionInfo(const go::Context& ctx, const std::string& session_name, bool include_messages,
                             SessionInfo* out) {
  int64_t in = 0, outt = 0;
  SessionInfo info;
  if (go::Error err = SendChat(ctx, "session_get", {{"session_name", session_name}, {"include_messages", include_messages}},
                               &info, &in, &outt)) {
    return err;
  }
  *out = std::move(info);
  return nullptr;
}

go::Error CloseChatSession(const go::Context& ctx, const std::string& session_name) {
  int64_t in = 0, out = 0;
  json ignored;
  return SendChat<json>(ctx, "session_close", {{"session_name", session_name}}, &ignored, &in, &out);
}

go::Error DeleteChatSession(const go::Context& ctx, const std::string& session_name) {
  int64_t in = 0, out = 0;
  json ignored;
  return SendChat<json>(ctx, "session_delete", {{"session_name", session_name}}, &ignored, &in, &out);
}

go::Error ListChatSessions(const go::Context& ctx, std::vector<SessionInfo>* out) {
  int64_t in = 0, outt = 0;
  SessionListReply reply;
  if (go::Error err = SendChat(ctx, "session_list", json::object(), &reply, &in, &outt)) return err;
  out->clear();
  if (reply.Results.empty()) {
    engine::log::WarnWithContextf(ctx, "empty data");
    return nullptr;
  }
  *out = std::move(reply.Results.front());
  return nullptr;
}

go::Error TurnChatSession(const go::Context& ctx, const std::string& session_name, const json& turn_keys,
                          StreamCallback<std::string> callback) {
  return SyncSendStream<std::string>(ctx, kChatService,
                                     ChatRequest("chat_turn", BuildPayload({{"session_name", session_name}}, turn_keys)),
                                     std::move(callback));
}

}  // namespace engine::zudivi
