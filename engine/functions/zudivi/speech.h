// Requests to the speech recognition service (10) and the speaker service (14): offline
// transcription, live recognition sessions, speaker turns and speaker embeddings. Each builds a
// flat task payload (its fixed keys, then the caller's options over them) and streams the
// replies to the caller, except the session's push and end, which are unary.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/functions/zudivi/stream.h"
#include "go/context.h"
#include "go/error.h"

namespace engine::zudivi {

struct TranscriptionSegment {
  int32_t Start = 0;
  int32_t End = 0;
  std::string Text;
};
struct Transcription {
  int32_t Start = 0;
  int32_t End = 0;
  std::string FormattedString;  // "text"
  std::string Language;
  int32_t SpeakerID = 0;
  std::vector<TranscriptionSegment> Segments;
  bool Finished = false;
};
struct Speaker {
  int32_t Start = 0;
  int32_t End = 0;
  int32_t SpeakerID = 0;
};
struct SpeakerEmbedding {
  int32_t SpeakerID = 0;
  std::vector<float> Embedding;
};
void DecodeJSON(const json& j, TranscriptionSegment* out);
void DecodeJSON(const json& j, Transcription* out);
void DecodeJSON(const json& j, Speaker* out);
void DecodeJSON(const json& j, SpeakerEmbedding* out);

// A present list, even an empty one, counts as a delivered result.
using TranscriptionList = std::optional<std::vector<Transcription>>;
using SpeakerList = std::optional<std::vector<Speaker>>;
using SpeakerEmbeddingList = std::optional<std::vector<SpeakerEmbedding>>;

// Standard Base64 with padding.
std::string Base64(std::string_view bytes);

// A payload of the fixed keys with the caller's options copied over them.
json BuildPayload(json fixed, const json& options);

go::Error Transcribe(const go::Context& ctx, const json& options, StreamCallback<TranscriptionList> callback);
go::Error DetectSpeaker(const go::Context& ctx, const json& options, StreamCallback<SpeakerList> callback);
go::Error Diarization(const go::Context& ctx, const json& options, StreamCallback<SpeakerEmbeddingList> callback);

// One live recognition session. PushData calls must come from one thread at a time.
class StreamAsr {
 public:
  StreamAsr(std::string session_id, go::CancelFunc cancel) : session_id_(std::move(session_id)), cancel_(std::move(cancel)) {}
  const std::string& session_id() const { return session_id_; }
  // Sends one chunk; its chunk_id is used up even when the push fails.
  go::Error PushData(const go::Context& ctx, std::string_view audio, bool is_final);
  // Ends the session: the end request is detached from the caller's cancellation and bounded
  // by the cancel timeout; the session is cancelled whatever the outcome.
  go::Error Stop(const go::Context& ctx);

 private:
  std::string session_id_;
  go::CancelFunc cancel_;
  int32_t index_ = 0;
};

// Starts the session and returns once the service acknowledged the start; results of the whole
// session then arrive through `callback`.
go::Error StartStreamAsr(const go::Context& ctx, const json& options, StreamCallback<TranscriptionList> callback,
                         std::unique_ptr<StreamAsr>* out);

}  // namespace engine::zudivi
