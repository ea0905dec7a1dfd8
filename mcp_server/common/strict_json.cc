#include "mcp_server/common/strict_json.h"

#include <limits>
#include <set>

#include "mcp_server/common/error.h"

namespace zelkor::mcp {
namespace {

using nlohmann::json;

constexpr int kMaxJsonDepth = 256;

// Builds the DOM like nlohmann's own SAX DOM builder, refusing a key that its object already
// holds. The position of the duplicate is not known to SAX handlers, so the message names the
// key only.
class StrictDomBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  explicit StrictDomBuilder(json& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) {
    if (!Enter()) return false;
    keys_.emplace_back();
    return dom_.start_object(n);
  }
  bool key(string_t& k) {
    if (!keys_.back().insert(k).second) {
      error_ = "duplicate key `" + k + "`";
      return false;
    }
    return dom_.key(k);
  }
  bool end_object() {
    keys_.pop_back();
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return Enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " tag; keep its line and column text.
    if (auto pos = what.find("] "); what.rfind("[json.exception", 0) == 0 && pos != std::string::npos) {
      what = what.substr(pos + 2);
    }
    error_ = what;
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // Parsing itself is iterative, but comparing, copying and writing a value recurse: a document
  // nested deeper than any record the server reads is refused rather than allowed to exhaust
  // the stack later.
  bool Enter() {
    if (++depth_ > kMaxJsonDepth) {
      error_ = "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::vector<std::set<std::string>> keys_;
  std::string error_;
  int depth_ = 0;
};

std::string TypeName(const json& v) {
  if (v.is_number_float()) return "floating-point number";
  if (v.is_number_unsigned() || v.is_number_integer()) return "integer";
  return v.type_name();
}

}  // namespace

json ParseStrictJson(std::string_view text) {
  json root;
  StrictDomBuilder builder(root);
  bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true);
  if (!ok) throw Error::Json(builder.error().empty() ? "invalid JSON" : builder.error());
  return root;
}

bool IsJsonInteger(const json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

std::optional<std::int64_t> JsonInt64(const json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::vector<std::string> TextList(const json& v, std::string_view what) {
  if (!v.is_array()) throw Error::Json("invalid type: " + TypeName(v) + ", expected a sequence for " + std::string(what));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) throw Error::Json("invalid type: " + TypeName(e) + ", expected a string in " + std::string(what));
    out.push_back(e.get<std::string>());
  }
  return out;
}

ObjectReader::ObjectReader(const json& value, std::string_view record, std::initializer_list<std::string_view> keys)
    : object_(value), record_(record) {
  if (!value.is_object()) throw Error::Json("invalid type: " + TypeName(value) + ", expected struct " + record_);
  for (const auto& [k, v] : value.items()) {
    bool known = false;
    for (auto key : keys) known = known || key == k;
    if (!known) throw Error::Json("unknown field `" + k + "` in " + record_);
  }
}

void ObjectReader::Fail(std::string_view key, std::string_view expected) const {
  const json* v = find(key);
  std::string got = v == nullptr ? "missing field" : "invalid type: " + TypeName(*v);
  throw Error::Json(got + ", expected " + std::string(expected) + " for `" + std::string(key) + "` in " + record_);
}

const json* ObjectReader::find(std::string_view key) const {
  auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

std::optional<std::string> ObjectReader::optional_text(std::string_view key) const {
  const json* v = find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) Fail(key, "a string");
  return v->get<std::string>();
}

std::string ObjectReader::text(std::string_view key, std::string_view default_value) const {
  const json* v = find(key);
  if (v == nullptr) return std::string(default_value);
  if (!v->is_string()) Fail(key, "a string");
  return v->get<std::string>();
}

std::string ObjectReader::required_text(std::string_view key) const {
  const json* v = find(key);
  if (v == nullptr || !v->is_string()) Fail(key, "a string");
  return v->get<std::string>();
}

std::optional<std::vector<std::string>> ObjectReader::optional_text_list(std::string_view key) const {
  const json* v = find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_array()) Fail(key, "a sequence of strings");
  return TextList(*v, "`" + std::string(key) + "` in " + record_);
}

std::vector<std::string> ObjectReader::text_list(std::string_view key) const {
  const json* v = find(key);
  if (v == nullptr) return {};
  if (!v->is_array()) Fail(key, "a sequence of strings");
  return TextList(*v, "`" + std::string(key) + "` in " + record_);
}

std::uint64_t ObjectReader::count(std::string_view key, std::uint64_t default_value) const {
  const json* v = find(key);
  if (v == nullptr) return default_value;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  Fail(key, "a non-negative integer");
}

std::int64_t ObjectReader::required_milliseconds(std::string_view key) const {
  const json* v = find(key);
  if (v == nullptr) Fail(key, "an integer");
  auto i = JsonInt64(*v);
  if (!i) Fail(key, "a signed 64-bit integer");
  return *i;
}

bool ObjectReader::boolean(std::string_view key, bool default_value) const {
  const json* v = find(key);
  if (v == nullptr) return default_value;
  if (!v->is_boolean()) Fail(key, "a boolean");
  return v->get<bool>();
}

}  // namespace zelkor::mcp
