#include "mcp_server/contract/schema.h"

#include <string>

#include "mcp_server/contract/arguments.h"

namespace zelkor::mcp::contract {
namespace {

using nlohmann::json;

constexpr const char* kMetaSchema = "https://json-schema.org/draft/2020-12/schema";

json OptionalText() { return {{"type", {"string", "null"}}}; }
json Text(const char* default_value) { return {{"type", "string"}, {"default", default_value}}; }
json OptionalList() { return {{"type", {"array", "null"}}, {"items", {{"type", "string"}}}}; }
json Count(std::uint64_t default_value) {
  return {{"type", "integer"}, {"format", "uint"}, {"minimum", 0}, {"default", default_value}};
}
json Milliseconds() { return {{"type", "integer"}, {"format", "int64"}}; }

json ObjectSchema(json properties) {
  return {{"type", "object"}, {"additionalProperties", false}, {"properties", std::move(properties)}};
}

// Collects the shared definitions that a record's properties refer to.
class Generator {
 public:
  json Ref(const std::string& name) {
    if (!defs_.contains(name)) defs_[name] = Definition(name);
    return {{"$ref", "#/$defs/" + name}};
  }
  json OptionalRef(const std::string& name) { return {{"anyOf", {Ref(name), {{"type", "null"}}}}}; }

  // Root assembly: title, meta-schema and the collected definitions.
  json Publish(const char* title, json schema) const {
    schema["title"] = title;
    schema["$schema"] = kMetaSchema;
    if (!defs_.empty()) schema["$defs"] = defs_;
    return schema;
  }

 private:
  static json Definition(const std::string& name) {
    if (name == "Scope") {
      return ObjectSchema({{"collections", OptionalList()}, {"folders", OptionalList()}, {"files", OptionalList()}});
    }
    if (name == "TimeFilter") {
      return ObjectSchema({{"field", Text("recorded")}, {"after", OptionalText()}, {"before", OptionalText()}});
    }
    json range = ObjectSchema({{"start_ms", Milliseconds()}, {"end_ms", Milliseconds()}});
    range["required"] = {"start_ms", "end_ms"};
    return range;
  }

  json defs_ = json::object();
};

json ScopeProperty(Generator& g) {
  json p = g.Ref("Scope");
  p["default"] = Scope{}.ToJson();
  return p;
}

json ListCollectionsSchema() {
  Generator g;
  json limit = Count(10);
  limit["minimum"] = 1;
  limit["maximum"] = 50;
  return g.Publish("ListCollections",
                   ObjectSchema({{"name", OptionalText()}, {"limit", limit}, {"cursor", OptionalText()}}));
}

json FindFilesSchema() {
  Generator g;
  json properties = {
      {"scope", ScopeProperty(g)},
      {"name", OptionalText()},
      {"media_types", OptionalList()},
      {"entities", OptionalList()},
      {"time", g.OptionalRef("TimeFilter")},
      {"sort", Text("path")},
      {"include", {{"type", "array"}, {"items", {{"type", "string"}}}, {"default", json::array()}}},
      {"limit", Count(50)},
      {"cursor", OptionalText()},
  };
  return g.Publish("FindFiles", ObjectSchema(std::move(properties)));
}

json FindEntitiesSchema() {
  Generator g;
  return g.Publish("FindEntities", ObjectSchema({{"query", OptionalText()},
                                                 {"refs", OptionalList()},
                                                 {"limit", Count(10)},
                                                 {"cursor", OptionalText()}}));
}

json ReadContentSchema() {
  Generator g;
  json range = g.OptionalRef("TimeRange");
  range["description"] = "Requires exactly one file_id. Omit for a batch of files or refs.";
  return g.Publish("ReadContent", ObjectSchema({{"file_ids", OptionalList()},
                                                {"refs", OptionalList()},
                                                {"layers", OptionalList()},
                                                {"format", Text("text")},
                                                {"time_range", range},
                                                {"cursor", OptionalText()}}));
}

json SearchMomentsSchema() {
  Generator g;
  json properties = {
      {"query", OptionalText()},       {"scope", ScopeProperty(g)},      {"time", g.OptionalRef("TimeFilter")},
      {"entities", OptionalList()},    {"layers", OptionalList()},       {"group_by", Text("none")},
      {"sort", OptionalText()},        {"limit", Count(50)},             {"cursor", OptionalText()},
  };
  return g.Publish("SearchMoments", ObjectSchema(std::move(properties)));
}

}  // namespace

json ToolInputSchema(std::string_view tool) {
  if (tool == "list_collections") return ListCollectionsSchema();
  if (tool == "find_files") return FindFilesSchema();
  if (tool == "find_entities") return FindEntitiesSchema();
  if (tool == "read_content") return ReadContentSchema();
  if (tool == "search_moments") return SearchMomentsSchema();
  return nullptr;
}

}  // namespace zelkor::mcp::contract
