#include "engine/functions/zudivi/wire.h"

#include <charconv>
#include <cstdio>
#include <random>

#include "common/service_packet.h"
#include "engine/tools/log/log.h"
#include "engine/utils/uuid.h"

namespace engine::zudivi {

namespace {

const go::ContextKey<std::string>& PriorityKey() {
  static const go::ContextKey<std::string> key;
  return key;
}

constexpr const char* kPriorityMarker = "[PRIORITY_REQUEST]";

uint32_t RandomSixDigits() {
  static std::mutex mu;
  static std::mt19937_64 rng(std::random_device{}());
  std::lock_guard<std::mutex> lock(mu);
  return static_cast<uint32_t>(std::uniform_int_distribution<uint32_t>(0, 999999)(rng));
}

template <typename T>
bool Take(const json& j, const char* key, T* out) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else {
    if (!it->is_number_integer()) return false;
  }
  *out = it->get<T>();
  return true;
}

}  // namespace

Payload Payload::CancelTasks(std::vector<std::string> tasks, std::string transaction_id) {
  Payload p(json{{"action", "cancelTasks"}, {"tasks", std::move(tasks)}});
  p.is_cancel_tasks = true;
  p.cancel_transaction_id = std::move(transaction_id);
  return p;
}

double Float32(float v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return v;
  double d = v;
  std::from_chars(buf, end, d);
  return d;
}

go::Context WithPriorityRequest(const go::Context& ctx) {
  if (ctx.Value(PriorityKey()) != nullptr) return ctx;
  return go::WithValue(ctx, PriorityKey(), std::string(kPriorityMarker));
}

std::string GenTransactionID(const go::Context& ctx) {
  const std::string* marker = ctx.Value(PriorityKey());
  std::string id = marker ? *marker : std::string();
  const std::string request_id = engine::log::RequestIDFromContext(ctx);
  if (request_id.empty()) return id + engine::utils::GenID();
  char digits[8];
  std::snprintf(digits, sizeof digits, "%06u", RandomSixDigits());
  return id + request_id + "-T" + digits;
}

std::string EncodeEnvelope(const std::string& transaction_id, uint32_t service_id, const std::string& response_id,
                           const json& payload) {
  // nlohmann's objects keep their keys sorted, at every depth, which is the order the wire wants.
  json envelope = {{"payload", payload},
                   {"response_id", response_id},
                   {"service_id", service_id},
                   {"transaction_id", transaction_id}};
  return envelope.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string EncodePacket(uint32_t service_id, std::string_view envelope) {
  return encode_service_packet(service_id, envelope);
}

go::Error DecodeResponse(std::string_view text, Response* out) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return go::New("invalid character in reply: not JSON");
  if (!j.is_object()) return go::Errorf("json: cannot unmarshal %s into Go value of type zudivi.response", j.type_name());
  Response r;
  const struct {
    const char* key;
    bool ok;
  } checks[] = {
      {"transaction_id", Take(j, "transaction_id", &r.transaction_id)},
      {"service_id", Take(j, "service_id", &r.service_id)},
      {"status", Take(j, "status", &r.status)},
      {"payload", Take(j, "payload", &r.payload)},
      {"error", Take(j, "error", &r.error)},
      {"error_code", Take(j, "error_code", &r.error_code)},
      {"worker_generation", Take(j, "worker_generation", &r.worker_generation)},
      {"retry_after_ms", Take(j, "retry_after_ms", &r.retry_after_ms)},
  };
  for (const auto& c : checks) {
    if (!c.ok) return go::Errorf("json: cannot unmarshal %s into Go struct field response.%s", j[c.key].type_name(), c.key);
  }
  for (const char* key : {"retryable", "restart_scheduled"}) {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_boolean()) return go::Errorf("json: cannot unmarshal %s into Go struct field response.%s", it->type_name(), key);
    (std::string_view(key) == "retryable" ? r.retryable : r.restart_scheduled) = it->get<bool>();
  }
  *out = std::move(r);
  return nullptr;
}

}  // namespace engine::zudivi
