// The bytes between the engine and the model services: the service packet (4-byte big-endian
// service id, then the task envelope), the envelope's JSON with its keys in lexicographic
// order, transaction ids, and the task reply as the engine reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "go/context.h"
#include "go/error.h"

namespace engine::zudivi {

using json = nlohmann::json;

// The fixed service ids of the model services and of the control plane.
enum ServiceID : uint32_t {
  kLanguageService = 2,
  kNLPService = 4,
  kEmbeddingService = 5,
  kChatService = 8,
  kSpeechService = 10,
  kEntityService = 11,
  kVideoService = 12,
  kSpeakerService = 14,
  kControlPlane = 99,
};

// The task a packet carries. Usually a key-value object; the cancellation request to the control
// plane is the one typed payload: it travels under the id of the transaction it cancels, which
// is not part of the payload itself.
struct Payload {
  Payload() : body(json::object()) {}
  Payload(json b) : body(std::move(b)) {}  // NOLINT: a plain object is the common case
  static Payload CancelTasks(std::vector<std::string> tasks, std::string transaction_id);

  json body;
  bool is_cancel_tasks = false;
  std::string cancel_transaction_id;
};

// A float32 as Go writes it: the shortest text that reads back to the same float.
double Float32(float v);

// Marks ctx so that its transactions run on the services' priority pools.
go::Context WithPriorityRequest(const go::Context& ctx);
// "[PRIORITY_REQUEST]" when marked, then "<request id>-T<6 digits>" or a fresh 32-digit id.
std::string GenTransactionID(const go::Context& ctx);

// The envelope text: {"payload","response_id","service_id","transaction_id"}, compact.
std::string EncodeEnvelope(const std::string& transaction_id, uint32_t service_id, const std::string& response_id,
                           const json& payload);
std::string EncodePacket(uint32_t service_id, std::string_view envelope);

// One task reply. Absent keys leave their fields empty.
struct Response {
  std::string transaction_id;
  uint32_t service_id = 0;
  int64_t status = 0;
  std::string payload;
  std::string error;
  std::string error_code;
  std::optional<bool> retryable;
  std::optional<bool> restart_scheduled;
  uint64_t worker_generation = 0;
  int64_t retry_after_ms = 0;
};

// Statuses 2 (final) and 3 (error) end a transaction; every other value is progress.
inline bool IsTerminalStatus(int64_t status) { return status == 2 || status == 3; }

// Decodes the joined frames of one reply. A reply that is not such an object (for example one
// whose "payload" is not a string) is an error.
go::Error DecodeResponse(std::string_view text, Response* out);

}  // namespace engine::zudivi
