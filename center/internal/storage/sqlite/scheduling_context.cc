#include "center/internal/storage/sqlite/scheduling_context.h"

#include <algorithm>
#include <charconv>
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

// The whole number that a JSON number text denotes, read from its digits so that nothing is
// rounded: 5.0 and 5e0 are 5, while 1.0000000000000001 (a fraction a double cannot hold) and
// -9223372036854775809 (beyond 64 bits) are refused. The text must be one JSON number and
// nothing else.
bool ExactWholeNumber(std::string_view s, int64_t* out) {
  size_t i = 0;
  const auto digits_at = [&](size_t from) {
    size_t end = from;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    return end;
  };
  const bool negative = i < s.size() && s[i] == '-';
  if (negative) ++i;
  size_t end = digits_at(i);
  if (end == i || (s[i] == '0' && end - i > 1)) return false;
  std::string digits(s.substr(i, end - i));
  i = end;
  int64_t exponent = 0;
  if (i < s.size() && s[i] == '.') {
    end = digits_at(++i);
    if (end == i) return false;
    digits.append(s.substr(i, end - i));
    exponent -= static_cast<int64_t>(end - i);
    i = end;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    const bool minus = i < s.size() && s[i] == '-';
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    end = digits_at(i);
    if (end == i) return false;
    // Saturated: any exponent this large already decides the outcome.
    int64_t e = 0;
    for (; i < end; ++i) e = std::min<int64_t>(e * 10 + (s[i] - '0'), int64_t{1} << 40);
    exponent += minus ? -e : e;
  }
  if (i != s.size()) return false;

  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  if (digits.empty()) {
    *out = 0;
    return true;
  }
  while (exponent < 0 && digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  if (exponent < 0) return false;  // a fraction remains
  // 19 digits hold every 64-bit magnitude and still fit an unsigned 64-bit value.
  if (static_cast<int64_t>(digits.size()) + exponent > 19) return false;
  digits.append(static_cast<size_t>(exponent), '0');
  uint64_t magnitude = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  if (magnitude > limit) return false;
  *out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

// One member of the top-level object as the parser met it. A number keeps the text it was
// written as, so that ExactWholeNumber can read it without passing through a double.
struct Member {
  enum Kind { kNull, kString, kNumber, kOther };
  std::string name;
  Kind kind = kOther;
  std::string text;  // the string's value or the number as written
};

// Collects the members of a top-level object, repeated names included (a parsed object would
// keep only the last of them).
class MemberCollector : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool is_object = false;
  std::vector<Member> members;

  bool null() override { return Value(Member::kNull, {}); }
  bool boolean(bool) override { return Value(Member::kOther, {}); }
  bool number_integer(number_integer_t v) override { return Value(Member::kNumber, std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Value(Member::kNumber, std::to_string(v)); }
  bool number_float(number_float_t, const string_t& text) override { return Value(Member::kNumber, text); }
  bool string(string_t& v) override { return Value(Member::kString, v); }
  bool binary(binary_t&) override { return Value(Member::kOther, {}); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) is_object = true;
    Value(Member::kOther, {});
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ == 1 && is_object) members.push_back(Member{name});
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    Value(Member::kOther, {});
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // Records the value of the member just named, when it is a member of the top-level object.
  bool Value(Member::Kind kind, std::string text) {
    if (depth_ == 1 && is_object && !members.empty()) {
      members.back().kind = kind;
      members.back().text = std::move(text);
    }
    return true;
  }

  int depth_ = 0;
};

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
  MemberCollector parsed;
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &parsed)) {
    return go::New("scheduling context is not valid JSON");
  }
  if (!parsed.is_object) return go::New("scheduling context is not a JSON object");

  std::vector<const Field*> fields;
  for (const Member& m : parsed.members) {
    const Field* f = FindField(m.name);
    if (f == nullptr) return go::Errorf("scheduling context has unknown member %q", m.name);
    for (const Field* seen : fields) {
      if (seen == f) return go::Errorf("scheduling context sets field %q more than once", f->name);
    }
    fields.push_back(f);
  }

  Context decoded;
  for (size_t i = 0; i < parsed.members.size(); ++i) {
    const Member& m = parsed.members[i];
    const Field* f = fields[i];
    if (m.kind == Member::kNull) continue;
    if (f->set_text != nullptr) {
      if (m.kind != Member::kString) return go::Errorf("scheduling context member %q is not a string", m.name);
      f->set_text(decoded, m.text);
      continue;
    }
    // An order is a number, or a string holding exactly one number.
    int64_t n = 0;
    if ((m.kind != Member::kNumber && m.kind != Member::kString) || !ExactWholeNumber(m.text, &n)) {
      return go::Errorf("scheduling context member %q is not a whole 64-bit number", m.name);
    }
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
