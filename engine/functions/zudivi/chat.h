// Requests to the chat orchestration service (8): one request form whose "chat_action" names
// the action. Session actions are unary; chat turns stream text chunks whose extra members
// ("text_delta", "stream_event", "message", ...) the chat handler reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/functions/zudivi/stream.h"
#include "go/context.h"
#include "go/error.h"

namespace engine::zudivi {

struct MessageImageURL {
  std::string URL;
};
struct MessageImageContent {
  std::string Type;  // "text" or "image_url"
  std::string Text;
  std::optional<MessageImageURL> ImageURL;
};
// A stored message's content: a plain string is one text part; a list is its parts.
struct MessageContent {
  std::optional<std::vector<MessageImageContent>> Parts;
};
struct SessionMessage {
  std::string Role;
  MessageContent Content;
};
struct SessionInfo {
  bool Created = false;
  std::string SessionName;
  int32_t CurrentBucket = 0;
  int32_t LastContextLength = 0;
  int32_t LastUsedContextSlots = 0;
  int32_t LastUsedTokens = 0;
  int32_t MessageCount = 0;
  std::string MessagesDigest;
  std::string PromptID;
  int32_t SessionRevision = 0;
  int32_t TurnCount = 0;
  std::vector<SessionMessage> Messages;
};

void DecodeJSON(const json& j, MessageImageURL* out);
void DecodeJSON(const json& j, MessageImageContent* out);
void DecodeJSON(const json& j, MessageContent* out);  // 1200 "content is neither string nor ImageContent"
void DecodeJSON(const json& j, SessionMessage* out);
void DecodeJSON(const json& j, SessionInfo* out);
// {"type","text","image_url"} in that order, every key written.
std::string EncodeMessageImageContent(const MessageImageContent& part);
// null without parts, else the list of parts.
std::string EncodeMessageContent(const MessageContent& content);

// The chat request: "chat_action" with the action's keys copied in after it.
json ChatRequest(const std::string& action, const json& keys);

// One unary action; `record` may be null (close, delete).
template <typename T>
go::Error SendChat(const go::Context& ctx, const std::string& action, const json& keys, T* record, int64_t* input_tokens,
                   int64_t* output_tokens);

// prompt_id "default_chat" and bucket 2048 when not given.
go::Error OpenChatSession(const go::Context& ctx, const std::string& session_name, const std::string& video_summary,
                          const std::string& full_content, bool reset, std::optional<std::string> prompt_id,
                          std::optional<int32_t> bucket, SessionInfo* out);
go::Error GetChatSessionInfo(const go::Context& ctx, const std::string& session_name, bool include_messages,
                             SessionInfo* out);
go::Error CloseChatSession(const go::Context& ctx, const std::string& session_name);
go::Error DeleteChatSession(const go::Context& ctx, const std::string& session_name);
// An empty list is no failure (warning "empty data").
go::Error ListChatSessions(const go::Context& ctx, std::vector<SessionInfo>* out);
// Streams one turn: {"session_name"} plus the turn keys the caller set.
go::Error TurnChatSession(const go::Context& ctx, const std::string& session_name, const json& turn_keys,
                          StreamCallback<std::string> callback);

}  // namespace engine::zudivi
