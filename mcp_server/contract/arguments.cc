#include "mcp_server/contract/arguments.h"

#include "mcp_server/common/strict_json.h"

namespace zelkor::mcp::contract {

using nlohmann::json;

namespace {

// A nested record that may be absent or null (time, time_range).
template <typename Record>
std::optional<Record> OptionalRecord(const ObjectReader& reader, std::string_view key) {
  const json* v = reader.find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return Record::Deserialize(*v);
}

// A nested record that defaults when absent and refuses null (scope).
Scope ScopeField(const ObjectReader& reader) {
  const json* v = reader.find("scope");
  if (v == nullptr) return Scope{};
  return Scope::Deserialize(*v);
}

json Optional(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
json Optional(const std::optional<TextList>& v) { return v ? json(*v) : json(nullptr); }
template <typename Record>
json Optional(const std::optional<Record>& v) {
  return v ? v->ToJson() : json(nullptr);
}

}  // namespace

std::string group_none() { return "none"; }
std::string path_sort() { return "path"; }

Scope Scope::Deserialize(const json& value) {
  ObjectReader r(value, "Scope", {"collections", "folders", "files"});
  return Scope{r.optional_text_list("collections"), r.optional_text_list("folders"), r.optional_text_list("files")};
}

json Scope::ToJson() const {
  return json{{"collections", Optional(collections)}, {"folders", Optional(folders)}, {"files", Optional(files)}};
}

json TimeFilter::ToJson() const {
  return json{{"field", field}, {"after", Optional(after)}, {"before", Optional(before)}};
}

json TimeRange::ToJson() const { return json{{"start_ms", start_ms}, {"end_ms", end_ms}}; }

json ListCollections::ToJson() const {
  return json{{"name", Optional(name)}, {"limit", limit}, {"cursor", Optional(cursor)}};
}

json FindFiles::ToJson() const {
  return json{{"scope", scope.ToJson()},   {"name", Optional(name)}, {"media_types", Optional(media_types)},
              {"entities", Optional(entities)}, {"time", Optional(time)}, {"sort", sort},
              {"include", include},        {"limit", limit},         {"cursor", Optional(cursor)}};
}

json FindEntities::ToJson() const {
  return json{{"query", Optional(query)}, {"refs", Optional(refs)}, {"limit", limit}, {"cursor", Optional(cursor)}};
}

json ReadContent::ToJson() const {
  return json{{"time_range", Optional(time_range)}, {"format", format},         {"file_ids", Optional(file_ids)},
              {"refs", Optional(refs)},             {"layers", Optional(layers)}, {"cursor", Optional(cursor)}};
}

json SearchMoments::ToJson() const {
  return json{{"query", Optional(query)},   {"scope", scope.ToJson()},   {"time", Optional(time)},
              {"entities", Optional(entities)}, {"layers", Optional(layers)}, {"group_by", group_by},
              {"sort", Optional(sort)},     {"limit", limit},            {"cursor", Optional(cursor)}};
}

TimeFilter TimeFilter::Deserialize(const json& value) {
  ObjectReader r(value, "TimeFilter", {"field", "after", "before"});
  return TimeFilter{r.text("field", "recorded"), r.optional_text("after"), r.optional_text("before")};
}

TimeRange TimeRange::Deserialize(const json& value) {
  ObjectReader r(value, "TimeRange", {"start_ms", "end_ms"});
  return TimeRange{r.required_milliseconds("start_ms"), r.required_milliseconds("end_ms")};
}

ListCollections ListCollections::Deserialize(const json& value) {
  ObjectReader r(value, "ListCollections", {"name", "limit", "cursor"});
  return ListCollections{r.optional_text("name"), r.count("limit", 10), r.optional_text("cursor")};
}

FindFiles FindFiles::Deserialize(const json& value) {
  ObjectReader r(value, "FindFiles",
                 {"scope", "name", "media_types", "entities", "time", "sort", "include", "limit", "cursor"});
  FindFiles f;
  f.scope = ScopeField(r);
  f.name = r.optional_text("name");
  f.media_types = r.optional_text_list("media_types");
  f.entities = r.optional_text_list("entities");
  f.time = OptionalRecord<TimeFilter>(r, "time");
  f.sort = r.text("sort", path_sort());
  f.include = r.text_list("include");
  f.limit = r.count("limit", 50);
  f.cursor = r.optional_text("cursor");
  return f;
}

FindEntities FindEntities::Deserialize(const json& value) {
  ObjectReader r(value, "FindEntities", {"query", "refs", "limit", "cursor"});
  return FindEntities{r.optional_text("query"), r.optional_text_list("refs"), r.count("limit", 10),
                      r.optional_text("cursor")};
}

ReadContent ReadContent::Deserialize(const json& value) {
  ObjectReader r(value, "ReadContent", {"file_ids", "refs", "layers", "format", "time_range", "cursor"});
  ReadContent c;
  c.file_ids = r.optional_text_list("file_ids");
  c.refs = r.optional_text_list("refs");
  c.layers = r.optional_text_list("layers");
  c.format = r.text("format", "text");
  c.time_range = OptionalRecord<TimeRange>(r, "time_range");
  c.cursor = r.optional_text("cursor");
  return c;
}

SearchMoments SearchMoments::Deserialize(const json& value) {
  ObjectReader r(value, "SearchMoments",
                 {"query", "scope", "time", "entities", "layers", "group_by", "sort", "limit", "cursor"});
  SearchMoments s;
  s.query = r.optional_text("query");
  s.scope = ScopeField(r);
  s.time = OptionalRecord<TimeFilter>(r, "time");
  s.entities = r.optional_text_list("entities");
  s.layers = r.optional_text_list("layers");
  s.group_by = r.text("group_by", group_none());
  s.sort = r.optional_text("sort");
  s.limit = r.count("limit", 50);
  s.cursor = r.optional_text("cursor");
  return s;
}

}  // namespace zelkor::mcp::contract
