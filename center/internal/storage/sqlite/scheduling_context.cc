#include "center/internal/storage/sqlite/scheduling_context.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "center/genpb/json_text.h"
#include "go/format.h"

namespace norvik::storage {

namespace {

using Context = center::WorkflowSchedulingContext;

// One field of the record: its two accepted member names and how to read and write it. Exactly
// one pair of accessors is set: text for "group_id", number for the orders. The writer, the
// strict reader and the lenient reader all go through this table.
struct Field {
  const char* name;
  const char* json_name;
  const std::string& (*text)(const Context&);
  void (*set_text)(Context&, std::string);
  int64_t (*number)(const Context&);
  void (*set_number)(Context&, int64_t);
};

const Field kFields[] = {
    {"group_id", "groupId", [](const Context& c) -> const std::string& { return c.group_id(); },
     [](Context& c, std::string v) { c.set_group_id(std::move(v)); }, nullptr, nullptr},
    {"order_major", "orderMajor", nullptr, nullptr, [](const Context& c) { return c.order_major(); },
     [](Context& c, int64_t v) { c.set_order_major(v); }},
    {"order_minor", "orderMinor", nullptr, nullptr, [](const Context& c) { return c.order_minor(); },
     [](Context& c, int64_t v) { c.set_order_minor(v); }},
    {"order_tiebreak", "orderTiebreak", nullptr, nullptr, [](const Context& c) { return c.order_tiebreak(); },
     [](Context& c, int64_t v) { c.set_order_tiebreak(v); }},
};

const Field* FindField(const std::string& member) {
  for (const Field& f : kFields) {
    if (member == f.name || member == f.json_name) return &f;
  }
  return nullptr;
}

// A JSON number that is a whole number within 64 bits; fractions, infinities and values out of
// range are refused rather than rounded or wrapped.
bool WholeNumber(const nlohmann::json& v, int64_t* out) {
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    *out = static_cast<int64_t>(u);
    return true;
  }
  if (v.is_number_integer()) {
    *out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // 2^63 is exactly representable; every double below it and at or above -2^63 fits.
    constexpr double kLimit = 9223372036854775808.0;
    if (!std::isfinite(d) || d != std::trunc(d) || d < -kLimit || d >= kLimit) return false;
    *out = static_cast<int64_t>(d);
    return true;
  }
  return false;
}

// An order member: a number, or a string holding exactly one JSON number.
bool OrderValue(const nlohmann::json& v, int64_t* out) {
  if (!v.is_string()) return WholeNumber(v, out);
  const std::string& s = v.get_ref<const std::string&>();
  if (s.empty() || std::isspace(static_cast<unsigned char>(s.front())) ||
      std::isspace(static_cast<unsigned char>(s.back()))) {
    return false;
  }
  const nlohmann::json n = nlohmann::json::parse(s, nullptr, /*allow_exceptions=*/false);
  return !n.is_discarded() && n.is_number() && WholeNumber(n, out);
}

}  // namespace

std::string SchedulingContextJson(const center::WorkflowSchedulingContext& context) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const Field& f : kFields) {
    if (f.text != nullptr) {
      if (!f.text(context).empty()) object[f.name] = f.text(context);
    } else if (f.number(context) != 0) {
      object[f.name] = f.number(context);
    }
  }
  return center::EncodeJson(object);
}

go::Error DecodeSchedulingContext(std::string_view text, center::WorkflowSchedulingContext* context) {
  // The parsed object keeps only the last of repeated members, so the top-level member names
  // are collected while parsing.
  std::vector<std::string> members;
  const nlohmann::json::parser_callback_t collect = [&](int depth, nlohmann::json::parse_event_t event,
                                                        nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1) members.push_back(parsed.get<std::string>());
    return true;
  };
  const nlohmann::json v = nlohmann::json::parse(text, collect, /*allow_exceptions=*/false);
  if (v.is_discarded()) return go::New("scheduling context is not valid JSON");
  if (!v.is_object()) return go::New("scheduling context is not a JSON object");

  std::vector<const Field*> seen;
  for (const std::string& member : members) {
    const Field* f = FindField(member);
    if (f == nullptr) return go::Errorf("scheduling context has unknown member %q", member);
    for (const Field* s : seen) {
      if (s == f) return go::Errorf("scheduling context sets field %q more than once", f->name);
    }
    seen.push_back(f);
  }

  Context decoded;
  for (const auto& [member, value] : v.items()) {
    if (value.is_null()) continue;
    const Field* f = FindField(member);
    if (f->set_text != nullptr) {
      if (!value.is_string()) return go::Errorf("scheduling context member %q is not a string", member);
      f->set_text(decoded, value.get<std::string>());
      continue;
    }
    int64_t n = 0;
    if (!OrderValue(value, &n)) return go::Errorf("scheduling context member %q is not a whole 64-bit number", member);
    f->set_number(decoded, n);
  }
  *context = std::move(decoded);
  return nullptr;
}

void ParseSchedulingContext(std::string_view text, center::Workflow* workflow) {
  Context decoded;
  if (DecodeSchedulingContext(text, &decoded)) return;
  *workflow->mutable_scheduling_context() = std::move(decoded);
}

}  // namespace norvik::storage
