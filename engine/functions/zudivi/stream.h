// Streamed model calls: one task whose every reply reaches the caller as it arrives, progress
// chunks first, then the final one. The family is generic over the type of "result"; only the
// decoding and the test of whether a result is empty depend on it. A stream is retried under
// the unary retry policy only while nothing has been delivered to the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/functions/zudivi/decode.h"
#include "engine/functions/zudivi/wire.h"
#include "engine/tools/log/log.h"
#include "go/context.h"
#include "go/error.h"

namespace engine::zudivi {

// One decoded chunk.
template <typename T>
struct StreamData {
  int64_t Progress = 0;  // 100 on the final chunk
  T Result{};            // the first of Results when that list is not empty
  std::vector<T> Results;
  bool IsFinal = false;  // not on the wire
  std::string Stage;
  int64_t InputToken = 0;
  int64_t OutputToken = 0;
  std::vector<int64_t> Indices;
  json Extra = json::object();  // every member but progress, result, results and stage
};

// Whether a result is the empty value of its type: the empty text; an absent list or map (a
// decoded [] or {} is present); records define their own.
inline bool IsZeroResult(const std::string& s) { return s.empty(); }
template <typename T>
bool IsZeroResult(const std::optional<T>& v) {
  return !v.has_value();
}

template <typename T>
bool StreamDataDelivered(const StreamData<T>& chunk) {
  return chunk.IsFinal || chunk.Progress > 0 || !chunk.Results.empty() || !IsZeroResult(chunk.Result);
}

template <typename T>
go::Error DecodeStreamData(const std::string& payload, bool final, StreamData<T>* out) {
  json j = json::parse(payload, nullptr, false);
  if (j.is_discarded()) return go::New("invalid character in stream chunk: not JSON");
  StreamData<T> chunk;
  try {
    RequireObject(j);
    Field(j, "progress", &chunk.Progress);
    Field(j, "result", &chunk.Result);
    Field(j, "results", &chunk.Results);
    Field(j, "stage", &chunk.Stage);
    Field(j, "inputToken", &chunk.InputToken);
    Field(j, "outputToken", &chunk.OutputToken);
    Field(j, "indices", &chunk.Indices);
  } catch (const std::exception& e) {
    return go::New(e.what());
  }
  if (!chunk.Results.empty()) chunk.Result = chunk.Results.front();
  for (const char* key : {"progress", "result", "results", "stage"}) j.erase(key);
  chunk.Extra = std::move(j);
  if (final) {
    chunk.Progress = 100;
    chunk.IsFinal = true;
  }
  *out = std::move(chunk);
  return nullptr;
}

// The type-free core: `handler` decodes one reply payload and hands it on, setting *delivered
// when the caller accepted a chunk that counts as delivered.
using ChunkHandler = std::function<go::Error(bool final, const std::string& payload, bool* delivered)>;
go::Error SyncSendStreamCore(const go::Context& ctx, uint32_t service_id, const Payload& payload,
                             std::function<void()> sent_hook, const ChunkHandler& handler, std::string* transaction_id);

template <typename T>
using StreamCallback = std::function<go::Error(const StreamData<T>&)>;

template <typename T>
ChunkHandler MakeChunkHandler(const go::Context& ctx, StreamCallback<T> callback) {
  return [ctx, callback = std::move(callback)](bool final, const std::string& payload, bool* delivered) -> go::Error {
    StreamData<T> chunk;
    if (go::Error err = DecodeStreamData(payload, final, &chunk)) {
      engine::log::WarnWithContextf(ctx, "failed to marshal %s: %+v", payload, err);
      return err;
    }
    go::Error err = callback(chunk);
    if (!err && StreamDataDelivered(chunk)) *delivered = true;
    return err;
  };
}

// With a sent-hook that runs once, after the first attempt whose packet was acknowledged.
template <typename T>
go::Error SyncSendStreamEx(const go::Context& ctx, uint32_t service_id, const Payload& payload,
                           std::function<void()> sent_hook, StreamCallback<T> callback, std::string* transaction_id) {
  return SyncSendStreamCore(ctx, service_id, payload, std::move(sent_hook), MakeChunkHandler<T>(ctx, std::move(callback)),
                            transaction_id);
}

template <typename T>
go::Error SyncSendStream(const go::Context& ctx, uint32_t service_id, const Payload& payload,
                         StreamCallback<T> callback) {
  std::string txid;
  return SyncSendStreamEx<T>(ctx, service_id, payload, nullptr, std::move(callback), &txid);
}

}  // namespace engine::zudivi
