// Strict JSON reading. Every JSON record the server reads (configuration, policy, tool
// arguments) must be one value with nothing but white space after it, and an object that names
// a key twice is refused: nlohmann-json keeps the last of two equal keys silently, so documents
// are parsed through its SAX interface with a handler that watches for repeated keys.
//
// `ObjectReader` then reads one object into a typed record: it refuses unknown keys and values
// of the wrong JSON type. All failures are `Error::Json`, whose description never reaches a
// client.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelkor::mcp {

// Parses `text` strictly: one value, no repeated keys, at most 256 levels of nesting. Throws
// Error::Json with the reader's description (line and column where the reader gives them).
nlohmann::json ParseStrictJson(std::string_view text);

// Reads the members of one JSON object. Construction checks that the value is an object and
// that every key is among `keys`. The typed getters apply the value kinds of the tool contract:
// "optional" getters take absence and null as not given; the others take absence as the
// default and refuse null.
class ObjectReader {
 public:
  ObjectReader(const nlohmann::json& value, std::string_view record, std::initializer_list<std::string_view> keys);

  // The member, or nullptr when absent.
  const nlohmann::json* find(std::string_view key) const;

  std::optional<std::string> optional_text(std::string_view key) const;
  std::string text(std::string_view key, std::string_view default_value) const;
  std::string required_text(std::string_view key) const;
  std::optional<std::vector<std::string>> optional_text_list(std::string_view key) const;
  std::vector<std::string> text_list(std::string_view key) const;  // absent: empty list
  // A non-negative integer that fits 64 unsigned bits.
  std::uint64_t count(std::string_view key, std::uint64_t default_value) const;
  // An integer in the signed 64-bit range; absent is an error.
  std::int64_t required_milliseconds(std::string_view key) const;
  bool boolean(std::string_view key, bool default_value) const;

  // Throws Error::Json naming the record and key.
  [[noreturn]] void Fail(std::string_view key, std::string_view expected) const;

 private:
  const nlohmann::json& object_;
  std::string record_;
};

// Helpers for single values, shared by the readers above and the lenient readers of stored data.
bool IsJsonInteger(const nlohmann::json& v);
// The value as a signed 64-bit integer when it is a JSON integer in that range.
std::optional<std::int64_t> JsonInt64(const nlohmann::json& v);
std::vector<std::string> TextList(const nlohmann::json& v, std::string_view what);

}  // namespace zelkor::mcp
