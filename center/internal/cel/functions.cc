#include "center/internal/cel/functions.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "go/format.h"

namespace norvik::cel {

namespace {

using K = Value::Kind;

Value NoOverload(const char* name) { return Value::Error(std::string("no matching overload for '") + name + "'"); }

bool IsObject(const Value& v) { return v.kind() == K::kMap; }

// The value under a dotted path; a step through anything but an object gives null.
Value ValueAtPath(const Value& v, const std::string& path) {
  Value cur = v;
  size_t start = 0;
  while (true) {
    const size_t dot = path.find('.', start);
    const std::string_view part = std::string_view(path).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    const Value* next = IsObject(cur) ? cur.map().FindString(part) : nullptr;
    cur = next ? *next : Value();
    if (dot == std::string::npos) return cur;
    start = dot + 1;
  }
}

// A JSON number or a CEL int as an integer, floating-point numbers truncated toward zero.
int64_t AsInteger(const Value* v) {
  if (v == nullptr) return 0;
  if (v->kind() == K::kInt) return v->int_value();
  if (v->kind() == K::kUint) return static_cast<int64_t>(v->uint_value());
  if (v->kind() == K::kDouble) {
    const double d = v->double_value();
    if (!(d > -9.2e18 && d < 9.2e18)) return d > 0 ? INT64_MAX : d < 0 ? INT64_MIN : 0;
    return static_cast<int64_t>(d);
  }
  return 0;
}

double AsDouble(const Value* v) {
  if (v == nullptr) return 0;
  if (v->kind() == K::kInt) return static_cast<double>(v->int_value());
  if (v->kind() == K::kUint) return static_cast<double>(v->uint_value());
  if (v->kind() == K::kDouble) return v->double_value();
  return 0;
}

void StartAndEnd(const Value& item, int64_t* start, int64_t* end) {
  *start = *end = 0;
  if (!IsObject(item)) return;
  *start = AsInteger(item.map().FindString("start"));
  *end = AsInteger(item.map().FindString("end"));
}

Value FlattenList(const Value& list, const std::string& key) {
  if (IsObject(list)) {
    const Value* v = list.map().FindString(key);
    return v ? *v : Value();
  }
  if (list.kind() != K::kList) return list;
  List out;
  for (const Value& item : list.list()) {
    if (!IsObject(item)) continue;
    const Value* v = item.map().FindString(key);
    if (v == nullptr) continue;
    if (v->kind() == K::kList) {
      out.insert(out.end(), v->list().begin(), v->list().end());
    } else {
      out.push_back(*v);
    }
  }
  return Value::ListOf(std::move(out));
}

Value NonEmpty(const Value& list, const std::string& key, bool first) {
  if (IsObject(list)) {
    const Value* v = list.map().FindString(key);
    return v ? *v : Value();
  }
  if (list.kind() != K::kList) return list;
  const List& items = list.list();
  for (size_t k = 0; k < items.size(); ++k) {
    Value v = ValueAtPath(items[first ? k : items.size() - 1 - k], key);
    if (v.is_null() || (v.kind() == K::kString && v.text().empty())) continue;
    return v;
  }
  return Value::String("");
}

Value ConcatStrings(const Value& list, const std::string& key, const std::string& sep) {
  if (IsObject(list)) {
    const Value* v = list.map().FindString(key);
    return Value::String(v ? TextForm(*v) : "");
  }
  if (list.kind() != K::kList) return Value::String("");
  std::string out;
  bool any = false;
  for (const Value& item : list.list()) {
    Value v = ValueAtPath(item, key);
    if (v.is_null()) continue;
    std::string text = TextForm(v);
    if (text.empty()) continue;
    if (any) out += sep;
    out += text;
    any = true;
  }
  return Value::String(std::move(out));
}

Value SelectLongestClips(const Value& list, int64_t limit) {
  if (list.is_null()) return Value::ListOf(List{});
  if (list.kind() != K::kList) return Value::ListOf(List{list});
  if (list.list().empty()) return Value::ListOf(List{});
  if (limit < 0) return Value::Error("select_longest_clips: negative limit " + std::to_string(limit));
  struct Clip {
    const Value* item;
    int64_t dur;
  };
  std::vector<Clip> clips;
  for (const Value& item : list.list()) {
    int64_t s, e;
    StartAndEnd(item, &s, &e);
    clips.push_back({&item, e - s});
  }
  std::stable_sort(clips.begin(), clips.end(), [](const Clip& a, const Clip& b) { return a.dur > b.dur; });
  List out;
  for (size_t k = 0; k < clips.size() && k < static_cast<uint64_t>(limit); ++k) out.push_back(*clips[k].item);
  return Value::ListOf(std::move(out));
}

Value PartitionAndSelectLongest(const Value& list, int64_t batches) {
  if (list.is_null()) return Value::ListOf(List{});
  if (list.kind() != K::kList) return Value::ListOf(List{list});
  const size_t n = list.list().size();
  if (n == 0) return Value::ListOf(List{});
  struct Clip {
    const Value* item;
    int64_t start, end, dur;
  };
  std::vector<Clip> clips;
  for (const Value& item : list.list()) {
    Clip c{&item, 0, 0, 0};
    StartAndEnd(item, &c.start, &c.end);
    c.dur = c.end - c.start;
    clips.push_back(c);
  }
  std::stable_sort(clips.begin(), clips.end(), [](const Clip& a, const Clip& b) { return a.start < b.start; });
  List out;
  if (batches <= 0 || static_cast<uint64_t>(batches) >= n) {
    for (const Clip& c : clips) out.push_back(*c.item);
    return Value::ListOf(std::move(out));
  }
  const size_t count = static_cast<size_t>(batches);
  size_t pos = 0;
  for (size_t k = 0; k < count; ++k) {
    const size_t len = n / count + (k < n % count ? 1 : 0);
    size_t best = pos;
    for (size_t j = pos + 1; j < pos + len; ++j) {
      if (clips[j].dur > clips[best].dur) best = j;
    }
    out.push_back(*clips[best].item);
    pos += len;
  }
  return Value::ListOf(std::move(out));
}

Value MergeMaps(const Value& a, const Value& b) {
  auto out = std::make_shared<Map>();
  for (const Value* v : {&a, &b}) {
    if (!IsObject(*v)) continue;
    for (const auto& [key, entry] : v->map().entries()) out->Put(entry.first, entry.second);
  }
  return Value::MapOf(std::move(out));
}

// Go's unicode.IsSpace.
bool IsUnicodeSpace(uint32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the code point at `i` (length in *len); invalid bytes decode as themselves, one long.
uint32_t DecodeAt(const std::string& s, size_t i, size_t* len) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  if (i + n > s.size()) n = 1;
  uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  *len = n;
  return cp;
}

Value TrimText(const Value& v) {
  if (v.is_null()) return Value::String("NULL_VALUE");
  const std::string text = TextForm(v);
  size_t begin = 0;
  while (begin < text.size()) {
    size_t len;
    if (!IsUnicodeSpace(DecodeAt(text, begin, &len))) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t len;
    if (!IsUnicodeSpace(DecodeAt(text, start, &len)) || start + len != end) break;
    end = start;
  }
  return Value::String(text.substr(begin, end - begin));
}

Value DistinctStrings(const Value& v) {
  List out;
  if (v.kind() != K::kList) return Value::ListOf(std::move(out));
  std::set<std::string> seen;
  for (const Value& item : v.list()) {
    std::string text = TextForm(item);
    if (text.empty() || !seen.insert(text).second) continue;
    out.push_back(Value::String(std::move(text)));
  }
  return Value::ListOf(std::move(out));
}

Value MergeEmbeddingRequests(const Value& requests, const std::string& file_hash_code, const std::string& asset_path,
                             int64_t source_type) {
  struct Clip {
    std::string content_type;
    Value clip;
    double start, pos;
    size_t ordinal;
  };
  std::vector<Clip> clips;
  if (requests.kind() == K::kList) {
    for (const Value& request : requests.list()) {
      if (!IsObject(request)) continue;
      const Value* content = request.map().FindString("content");
      if (content == nullptr || content->kind() != K::kList) continue;
      for (const Value& group : content->list()) {
        if (!IsObject(group)) continue;
        const Value* type = group.map().FindString("contentType");
        const std::string content_type = type ? TextForm(*type) : "<nil>";
        const Value* group_clips = group.map().FindString("clips");
        if (group_clips == nullptr || group_clips->kind() != K::kList) continue;
        for (const Value& clip : group_clips->list()) {
          const Value* start = IsObject(clip) ? clip.map().FindString("start") : nullptr;
          const Value* pos = IsObject(clip) ? clip.map().FindString("pos") : nullptr;
          clips.push_back({content_type, clip, AsDouble(start), AsDouble(pos), clips.size()});
        }
      }
    }
  }
  std::stable_sort(clips.begin(), clips.end(), [](const Clip& a, const Clip& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.pos != b.pos) return a.pos < b.pos;
    return a.ordinal < b.ordinal;
  });
  std::vector<std::pair<std::string, List>> groups;
  for (Clip& c : clips) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == c.content_type; });
    if (it == groups.end()) {
      groups.emplace_back(c.content_type, List{});
      it = groups.end() - 1;
    }
    it->second.push_back(std::move(c.clip));
  }
  if (groups.empty()) return Value::Error("merge_embedding_requests produced empty content");
  List content;
  for (auto& [type, list] : groups) {
    auto group = std::make_shared<Map>();
    group->Set("contentType", Value::String(type));
    group->Set("confidence", Value::Double(1.0));
    group->Set("clips", Value::ListOf(std::move(list)));
    content.push_back(Value::MapOf(std::move(group)));
  }
  auto out = std::make_shared<Map>();
  out->Set("fileHashCode", Value::String(file_hash_code));
  out->Set("assetPath", Value::String(asset_path));
  out->Set("sourceType", Value::Int(source_type));
  out->Set("content", Value::ListOf(std::move(content)));
  return Value::MapOf(std::move(out));
}

}  // namespace

const std::vector<CenterFunction>& CenterFunctions() {
  static const std::vector<CenterFunction> kFunctions = {
      {"flatten_list", Function::kFlattenList, 2},
      {"first_non_empty", Function::kFirstNonEmpty, 2},
      {"last_non_empty", Function::kLastNonEmpty, 2},
      {"concat_strings", Function::kConcatStrings, 3},
      {"select_longest_clips", Function::kSelectLongestClips, 2},
      {"partition_and_select_longest", Function::kPartitionAndSelectLongest, 2},
      {"merge_maps", Function::kMergeMaps, 2},
      {"trim_text", Function::kTrimText, 1},
      {"distinct_strings", Function::kDistinctStrings, 1},
      {"merge_embedding_requests", Function::kMergeEmbeddingRequests, 4},
  };
  return kFunctions;
}

Value CallCenterFunction(Function function, const std::vector<Value>& args) {
  auto is = [&](size_t i, K kind) { return args[i].kind() == kind; };
  switch (function) {
    case Function::kFlattenList:
      if (!is(1, K::kString)) return NoOverload("flatten_list");
      return FlattenList(args[0], args[1].text());
    case Function::kFirstNonEmpty:
    case Function::kLastNonEmpty:
      if (!is(1, K::kString)) return NoOverload(function == Function::kFirstNonEmpty ? "first_non_empty" : "last_non_empty");
      return NonEmpty(args[0], args[1].text(), function == Function::kFirstNonEmpty);
    case Function::kConcatStrings:
      if (!is(1, K::kString) || !is(2, K::kString)) return NoOverload("concat_strings");
      return ConcatStrings(args[0], args[1].text(), args[2].text());
    case Function::kSelectLongestClips:
      if (!is(1, K::kInt)) return NoOverload("select_longest_clips");
      return SelectLongestClips(args[0], args[1].int_value());
    case Function::kPartitionAndSelectLongest:
      if (!is(1, K::kInt)) return NoOverload("partition_and_select_longest");
      return PartitionAndSelectLongest(args[0], args[1].int_value());
    case Function::kMergeMaps: return MergeMaps(args[0], args[1]);
    case Function::kTrimText: return TrimText(args[0]);
    case Function::kDistinctStrings: return DistinctStrings(args[0]);
    case Function::kMergeEmbeddingRequests:
      if (!is(1, K::kString) || !is(2, K::kString) || !is(3, K::kInt)) return NoOverload("merge_embedding_requests");
      return MergeEmbeddingRequests(args[0], args[1].text(), args[2].text(), args[3].int_value());
    default: return Value::Error("unknown function");
  }
}

std::string TextForm(const Value& v) {
  switch (v.kind()) {
    case K::kNull: return "<nil>";
    case K::kBool: return v.bool_value() ? "true" : "false";
    case K::kInt: return std::to_string(v.int_value());
    case K::kUint: return std::to_string(v.uint_value());
    case K::kDouble: return go::FormatFloat(v.double_value());
    case K::kString: return v.text();
    case K::kError: return v.text();
    case K::kBytes: {
      std::string out = "[";
      for (size_t i = 0; i < v.text().size(); ++i) {
        if (i) out += ' ';
        out += std::to_string(static_cast<unsigned char>(v.text()[i]));
      }
      return out + "]";
    }
    case K::kList: {
      std::string out = "[";
      for (size_t i = 0; i < v.list().size(); ++i) {
        if (i) out += ' ';
        out += TextForm(v.list()[i]);
      }
      return out + "]";
    }
    case K::kMap: {
      std::vector<std::pair<std::string, std::string>> entries;
      for (const auto& [key, entry] : v.map().entries()) entries.emplace_back(TextForm(entry.first), TextForm(entry.second));
      std::sort(entries.begin(), entries.end());
      std::string out = "map[";
      for (size_t i = 0; i < entries.size(); ++i) {
        if (i) out += ' ';
        out += entries[i].first + ":" + entries[i].second;
      }
      return out + "]";
    }
  }
  return "";
}

}  // namespace norvik::cel
