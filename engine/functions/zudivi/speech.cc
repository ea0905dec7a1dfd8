#include "engine/functions/zudivi/speech.h"

#include <thread>

#include "engine/functions/zudivi/settings.h"
#include "engine/functions/zudivi/sync.h"
#include "engine/functions/zudivi/unary.h"
#include "engine/tools/log/log.h"
#include "engine/utils/uuid.h"

namespace engine::zudivi {

void DecodeJSON(const json& j, TranscriptionSegment* out) {
  RequireObject(j);
  Field(j, "start", &out->Start);
  Field(j, "end", &out->End);
  Field(j, "text", &out->Text);
}

void DecodeJSON(const json& j, Transcription* out) {
  RequireObject(j);
  Field(j, "start", &out->Start);
  Field(j, "end", &out->End);
  Field(j, "text", &out->FormattedString);
  Field(j, "language", &out->Language);
  Field(j, "speakerID", &out->SpeakerID);
  Field(j, "segments", &out->Segments);
  Field(j, "finished", &out->Finished);
}

void DecodeJSON(const json& j, Speaker* out) {
  RequireObject(j);
  Field(j, "start", &out->Start);
  Field(j, "end", &out->End);
  Field(j, "speakerID", &out->SpeakerID);
}

void DecodeJSON(const json& j, SpeakerEmbedding* out) {
  RequireObject(j);
  Field(j, "speakerID", &out->SpeakerID);
  Field(j, "embedding", &out->Embedding);
}

std::string Base64(std::string_view bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  if (i + 1 == bytes.size()) {
    const uint32_t n = uint8_t(bytes[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

json BuildPayload(json fixed, const json& options) {
  if (options.is_object()) {
    for (auto it = options.begin(); it != options.end(); ++it) fixed[it.key()] = *it;
  }
  return fixed;
}

go::Error Transcribe(const go::Context& ctx, const json& options, StreamCallback<TranscriptionList> callback) {
  return SyncSendStream<TranscriptionList>(ctx, kSpeechService, BuildPayload({{"task_type", "asr_offline"}}, options),
                                           std::move(callback));
}

go::Error DetectSpeaker(const go::Context& ctx, const json& options, StreamCallback<SpeakerList> callback) {
  return SyncSendStream<SpeakerList>(ctx, kSpeakerService, BuildPayload({{"task_type", "speaker"}}, options),
                                     std::move(callback));
}

go::Error Diarization(const go::Context& ctx, const json& options, StreamCallback<SpeakerEmbeddingList> callback) {
  return SyncSendStream<SpeakerEmbeddingList>(ctx, kSpeakerService, BuildPayload({{"task_type", "embedding"}}, options),
                                              std::move(callback));
}

go::Error StartStreamAsr(const go::Context& ctx, const json& options, StreamCallback<TranscriptionList> callback,
                         std::unique_ptr<StreamAsr>* out) {
  const std::string session_id = engine::utils::GenID();
  auto [session_ctx, session_cancel] = go::WithCancel(ctx);
  auto notifier = std::make_shared<Notifier>();
  auto started = std::make_shared<Mailbox<go::Error>>(notifier);  // the first signal wins
  const json payload = BuildPayload(
      {{"task_type", "asr_streaming_start"}, {"streaming_mode", 1}, {"session_id", session_id}}, options);
  std::thread([session_ctx = session_ctx, payload, callback = std::move(callback), started] {
    std::string txid;
    go::Error err = SyncSendStreamEx<TranscriptionList>(
        session_ctx, kSpeechService, payload, [started] { started->Put(nullptr); }, callback, &txid);
    started->Put(err);
  }).detach();

  go::Error err;
  {
    auto stop = notifier->WatchContext(ctx);
    std::unique_lock<std::mutex> lock(notifier->mu);
    notifier->Wait(lock, [&] { return started->ReadyLocked() || ctx.IsDone(); });
    if (started->ReadyLocked()) err = started->TakeLocked();
    lock.unlock();
    stop();
  }
  if (!err && ctx.IsDone()) err = ctx.Err();
  if (err) {
    session_cancel();
    engine::log::WarnWithContextf(ctx, "failed to start stream ASR: %+v", err);
    return err;
  }
  *out = std::make_unique<StreamAsr>(session_id, session_cancel);
  return nullptr;
}

namespace {
struct StatusReply {
  std::string Status;
};
void DecodeJSON(const json& j, StatusReply* out) {
  RequireObject(j);
  Field(j, "status", &out->Status);
}
}  // namespace

go::Error StreamAsr::PushData(const go::Context& ctx, std::string_view audio, bool is_final) {
  const json payload = {{"task_type", "asr_streaming_push"}, {"session_id", session_id_}, {"audio", Base64(audio)},
                        {"is_finish", is_final}, {"chunk_id", index_}};
  ++index_;
  engine::log::DebugWithContextf(ctx, "[asr stream] before push data");
  StatusReply reply;
  if (go::Error err = SyncSend(ctx, kSpeechService, payload, &reply)) {
    engine::log::DebugWithContextf(ctx, "[asr stream] push data: %+v", err);
    return err;
  }
  engine::log::DebugWithContextf(ctx, "[asr stream] push data: %v", reply.Status);
  return nullptr;
}

go::Error StreamAsr::Stop(const go::Context& ctx) {
  auto [end_ctx, end_cancel] = go::WithTimeout(go::WithoutCancel(ctx), CurrentSettings().cancel_timeout);
  StatusReply reply;
  go::Error err = SyncSend(end_ctx, kSpeechService, json{{"task_type", "asr_streaming_end"}, {"session_id", session_id_}},
                           &reply);
  if (!err) engine::log::DebugWithContextf(ctx, "end stream asr: %v", reply.Status);
  if (cancel_) cancel_();
  end_cancel();
  return err;
}

}  // namespace engine::zudivi
