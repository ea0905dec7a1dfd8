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

}  // namespace

std::string group_none() { return "none"; }
std::string path_sort() { return "path"; }

Scope Scope::Deserialize(const json& value) {
  ObjectReader r(value, "Scope", {"collections", "folders", "files"});
  return Scope{r.optional_text_list("collections"), r.optional_text_list("folders"), r.optional_text_list("files")};
}

json Scope::ToJson() const {
  auto list = [](const std::optional<TextList>& l) { return l ? json(*l) : json(nullptr); };
  return json{{"collections", list(collections)}, {"folders", list(folders)}, {"files", list(files)}};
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
