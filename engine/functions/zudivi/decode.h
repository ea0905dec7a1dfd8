// Decoding reply JSON into the engine's result records the way the services' peers expect:
// keys are exact, unknown keys are ignored, a missing or null key leaves its field as it was,
// and a value of the wrong JSON type is an error. Lists and maps that must tell "absent" from
// "empty" are held in std::optional. Records provide
//   void DecodeJSON(const json&, Record*)
// (found by argument-dependent lookup) built from the Field helper below.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/functions/zudivi/wire.h"
#include "go/error.h"

namespace engine::zudivi {

// Thrown by the decoders; turned into an error value at the call boundary.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void ThrowTypeMismatch(const json& j, const char* want);

inline void DecodeJSON(const json& j, json* out) { *out = j; }
inline void DecodeJSON(const json& j, std::string* out) {
  if (!j.is_string()) ThrowTypeMismatch(j, "string");
  *out = j.get<std::string>();
}
inline void DecodeJSON(const json& j, bool* out) {
  if (!j.is_boolean()) ThrowTypeMismatch(j, "bool");
  *out = j.get<bool>();
}
template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
void DecodeJSON(const json& j, T* out) {
  if (!j.is_number_integer()) ThrowTypeMismatch(j, "integer");
  *out = j.get<T>();
}
template <typename T>
  requires std::is_floating_point_v<T>
void DecodeJSON(const json& j, T* out) {
  if (!j.is_number()) ThrowTypeMismatch(j, "number");
  *out = j.get<T>();
}
template <typename T>
void DecodeJSON(const json& j, std::vector<T>* out);
template <typename T>
void DecodeJSON(const json& j, std::optional<T>* out);
template <typename T>
void DecodeJSON(const json& j, std::map<std::string, T>* out);

// Decodes j into *out; null leaves *out unchanged (as for a missing key).
template <typename T>
void DecodeValue(const json& j, T* out) {
  if (j.is_null()) return;
  DecodeJSON(j, out);
}

template <typename T>
void DecodeJSON(const json& j, std::vector<T>* out) {
  if (!j.is_array()) ThrowTypeMismatch(j, "array");
  std::vector<T> v(j.size());
  for (size_t i = 0; i < j.size(); ++i) DecodeValue(j[i], &v[i]);
  *out = std::move(v);
}
template <typename T>
void DecodeJSON(const json& j, std::optional<T>* out) {
  T v{};
  if (out->has_value()) v = **out;
  DecodeJSON(j, &v);
  *out = std::move(v);
}
template <typename T>
void DecodeJSON(const json& j, std::map<std::string, T>* out) {
  if (!j.is_object()) ThrowTypeMismatch(j, "object");
  std::map<std::string, T> m;
  for (auto it = j.begin(); it != j.end(); ++it) DecodeValue(*it, &m[it.key()]);
  *out = std::move(m);
}
// std::optional holds null as "absent".
template <typename T>
void DecodeValue(const json& j, std::optional<T>* out) {
  if (j.is_null()) return;
  DecodeJSON(j, out);
}

// The member `key` of object j into *out, when present.
template <typename T>
void Field(const json& j, const char* key, T* out) {
  const auto it = j.find(key);
  if (it != j.end()) DecodeValue(*it, out);
}
// Requires j to be an object (a record).
void RequireObject(const json& j);

// Decodes text into *out; a failure is an error value.
template <typename T>
go::Error DecodeText(std::string_view text, T* out) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return go::New("invalid character in JSON text");
  try {
    T v{};
    DecodeValue(j, &v);
    *out = std::move(v);
  } catch (const std::exception& e) {
    return go::New(e.what());
  }
  return nullptr;
}

// 1200 "failed to unmarshal sync result".
go::Error FailedToUnmarshalSyncResult();

// The unary result decoding: the payload's "result" member when it decodes into the target,
// else its "results" member, else the whole payload; 1200 "failed to unmarshal sync result"
// when none does. A payload that is not an object is decoded whole, with that decoder's error.
template <typename T>
go::Error UnmarshalSyncResult(std::string_view payload, T* target) {
  if (target == nullptr) return nullptr;
  json j = json::parse(payload, nullptr, false);
  if (j.is_discarded()) return go::New("invalid character in JSON text");
  auto attempt = [&](const json& v) -> go::Error {
    try {
      T tmp{};
      DecodeValue(v, &tmp);
      *target = std::move(tmp);
      return nullptr;
    } catch (const std::exception& e) {
      return go::New(e.what());
    }
  };
  if (!j.is_object()) return attempt(j);
  for (const char* key : {"result", "results"}) {
    if (j.contains(key) && !attempt(j[key])) return nullptr;
  }
  if (!attempt(j)) return nullptr;
  return FailedToUnmarshalSyncResult();
}

}  // namespace engine::zudivi
