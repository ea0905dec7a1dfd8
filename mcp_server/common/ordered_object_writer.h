// Writes one JSON object member by member in the order the members are added, for the texts
// whose key order is fixed rather than sorted (the catalog signature, the content hash of a
// layer). Strings are escaped as the canonical text escapes them; values given as JSON are
// written in canonical form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp_server/common/canonical_json.h"

namespace zelkor::mcp {

class OrderedObjectWriter {
 public:
  explicit OrderedObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ~OrderedObjectWriter() { out_ += '}'; }
  OrderedObjectWriter(const OrderedObjectWriter&) = delete;
  OrderedObjectWriter& operator=(const OrderedObjectWriter&) = delete;

  OrderedObjectWriter& Text(const char* key, const std::string& value) { return Raw(key, Quoted(value)); }
  OrderedObjectWriter& Text(const char* key, const std::optional<std::string>& value) {
    return Raw(key, value ? Quoted(*value) : "null");
  }
  OrderedObjectWriter& Integer(const char* key, std::int64_t value) { return Raw(key, std::to_string(value)); }
  OrderedObjectWriter& Integer(const char* key, const std::optional<std::int64_t>& value) {
    return Raw(key, value ? std::to_string(*value) : "null");
  }
  OrderedObjectWriter& Texts(const char* key, const std::vector<std::string>& values) {
    std::string list = "[";
    for (size_t i = 0; i < values.size(); ++i) list += (i ? "," : "") + Quoted(values[i]);
    return Raw(key, list + "]");
  }
  OrderedObjectWriter& Json(const char* key, const nlohmann::json& value) { return Raw(key, CanonicalJson(value)); }
  // `json_text` is written as it is.
  OrderedObjectWriter& Raw(const char* key, const std::string& json_text) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += Quoted(key) + ':' + json_text;
    return *this;
  }

  static std::string Quoted(const std::string& text) { return CanonicalJson(nlohmann::json(text)); }

 private:
  std::string& out_;
  bool first_ = true;
};

// "[" + each record written by `write` + "]", comma-separated.
template <typename Records, typename Write>
std::string OrderedArray(const Records& records, Write write) {
  std::string out = "[";
  bool first = true;
  for (const auto& record : records) {
    if (!first) out += ',';
    first = false;
    write(out, record);
  }
  return out + "]";
}

}  // namespace zelkor::mcp
