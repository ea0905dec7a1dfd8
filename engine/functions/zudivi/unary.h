// Unary model calls: one task to one service, waiting for its single final result, with the
// retry policy shared with streamed calls. Each attempt passes the business gate (except for
// the control plane), borrows a pooled client, runs one transaction and decodes the final
// payload; retryable conditions are retried until the caller's context ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/functions/zudivi/decode.h"
#include "engine/functions/zudivi/service.h"
#include "engine/functions/zudivi/wire.h"
#include "go/context.h"
#include "go/error.h"

namespace engine::zudivi {

// Token usage of a final payload ("inputToken", "outputToken").
struct Usage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
};

// Takes a client of the current router's pool: the recorded runtime reset, or 12004 "VORN
// router is not initialized" without a router.
go::Error MakeClient(const go::Context& ctx, std::shared_ptr<Service>* out);
void ReleaseClient(const std::shared_ptr<Service>& client, bool reusable);

// One transaction on a borrowed client: the final payload bytes, or the error.
go::Error SyncRequest(const std::shared_ptr<Service>& client, const go::Context& ctx, uint32_t service_id,
                      const Payload& payload, std::string* value, std::string* transaction_id);

// Decodes a final payload into the caller's target; nullptr decoder means no target.
using ResultDecoder = std::function<go::Error(const std::string& payload)>;

// The unary call with usage: gate, retries, cancellation of interrupted untracked tasks, and
// the public form of the error.
go::Error SyncSendWithUsage(const go::Context& ctx, uint32_t service_id, const Payload& payload,
                            const ResultDecoder& decode, std::string* transaction_id, Usage* usage);

template <typename T>
go::Error SyncSend(const go::Context& ctx, uint32_t service_id, const Payload& payload, T* target) {
  std::string txid;
  Usage usage;
  ResultDecoder decode;
  if (target != nullptr) decode = [target](const std::string& p) { return UnmarshalSyncResult(p, target); };
  return SyncSendWithUsage(ctx, service_id, payload, decode, &txid, &usage);
}
inline go::Error SyncSend(const go::Context& ctx, uint32_t service_id, const Payload& payload) {
  std::string txid;
  Usage usage;
  return SyncSendWithUsage(ctx, service_id, payload, nullptr, &txid, &usage);
}
template <typename T>
go::Error SyncSendUsage(const go::Context& ctx, uint32_t service_id, const Payload& payload, T* target,
                        Usage* usage) {
  std::string txid;
  ResultDecoder decode;
  if (target != nullptr) decode = [target](const std::string& p) { return UnmarshalSyncResult(p, target); };
  return SyncSendWithUsage(ctx, service_id, payload, decode, &txid, usage);
}

// The retry loop. `attempt` returns its error and sets *retry_allowed.
go::Error RetryLaneBusyWithPolicy(const go::Context& ctx, const std::string& lane, std::chrono::nanoseconds base,
                                  const std::function<go::Error(bool* retry_allowed)>& attempt);
bool IsRetryableError(const go::Error& err);
std::chrono::nanoseconds RetryDelayForError(const go::Error& err, std::chrono::nanoseconds base);

}  // namespace engine::zudivi
