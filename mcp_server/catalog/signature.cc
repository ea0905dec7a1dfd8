// The catalog's signature and its restriction to the files of one result. The signature text
// keeps every record's fields in their declared order (it is not canonical JSON): only stored
// metadata, whose key order means nothing, is written with sorted keys.
#include <algorithm>

#include "mcp_server/catalog/catalog.h"
#include "mcp_server/common/canonical_json.h"
#include "mcp_server/common/random_token.h"
#include "mcp_server/common/sha256.h"

namespace zelkor::mcp::catalog {
namespace {

// Writes one object member by member, in the order they are added.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ~ObjectWriter() { out_ += '}'; }

  ObjectWriter& Text(const char* key, const std::string& value) { return Raw(key, Quoted(value)); }
  ObjectWriter& Text(const char* key, const std::optional<std::string>& value) {
    return Raw(key, value ? Quoted(*value) : "null");
  }
  ObjectWriter& Integer(const char* key, std::int64_t value) { return Raw(key, std::to_string(value)); }
  ObjectWriter& Integer(const char* key, const std::optional<std::int64_t>& value) {
    return Raw(key, value ? std::to_string(*value) : "null");
  }
  ObjectWriter& Texts(const char* key, const std::vector<std::string>& values) {
    std::string list = "[";
    for (size_t i = 0; i < values.size(); ++i) list += (i ? "," : "") + Quoted(values[i]);
    return Raw(key, list + "]");
  }
  ObjectWriter& Raw(const char* key, const std::string& json_text) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += Quoted(key) + ':' + json_text;
    return *this;
  }

 private:
  static std::string Quoted(const std::string& text) { return CanonicalJson(nlohmann::json(text)); }
  std::string& out_;
  bool first_ = true;
};

template <typename T, typename Write>
std::string Array(const std::vector<T>& records, Write write) {
  std::string out = "[";
  for (size_t i = 0; i < records.size(); ++i) {
    if (i) out += ',';
    write(out, records[i]);
  }
  return out + "]";
}

}  // namespace

std::string Catalog::signature() const {
  std::string text;
  {
    ObjectWriter top(text);
    top.Raw("files", Array(files, [](std::string& out, const FileRecord& f) {
      ObjectWriter(out)
          .Text("id", f.id)
          .Integer("file_id", f.file_id)
          .Text("name", f.name)
          .Text("title", f.title)
          .Text("path", f.path)
          .Text("media_type", f.media_type)
          .Integer("duration_ms", f.duration_ms)
          .Raw("meta", CanonicalJson(f.meta))
          .Text("added", f.added)
          .Text("recorded", f.recorded)
          .Text("recorded_timezone", f.recorded_timezone)
          .Integer("asr_task", f.asr_task)
          .Texts("collections", f.collections);
    }));
    top.Raw("collections", Array(collections, [](std::string& out, const Collection& c) {
      ObjectWriter(out).Text("id", c.id).Text("kind", c.kind).Text("name", c.name).Text("path", c.path);
    }));
    top.Raw("people", Array(people, [](std::string& out, const Person& p) {
      ObjectWriter(out).Integer("id", p.id).Text("legacy_id", p.legacy_id).Text("name", p.name).Texts("aliases", p.aliases);
    }));
    top.Raw("links", Array(links, [](std::string& out, const Appearance& a) {
      ObjectWriter(out)
          .Text("asset_id", a.asset)
          .Integer("person_id", a.person)
          .Text("via", a.via)
          .Integer("start", a.start)
          .Integer("end", a.end);
    }));
    top.Raw("source_collections_supported", source_collections_supported ? "true" : "false");
  }
  const auto digest = Sha256(text);
  return HexLower(digest.data(), digest.size());
}

Catalog Catalog::restricted(const std::set<std::int64_t>& file_ids) && {
  Catalog out;
  std::set<std::string> kept_assets;
  for (FileRecord& f : files) {
    if (!file_ids.contains(f.file_id)) continue;
    kept_assets.insert(f.id);
    out.files.push_back(std::move(f));
  }
  std::set<std::int64_t> linked;
  for (Appearance& a : links) {
    if (!kept_assets.contains(a.asset)) continue;
    linked.insert(a.person);
    out.links.push_back(std::move(a));
  }
  for (Person& p : people) {
    if (linked.contains(p.id)) out.people.push_back(std::move(p));
  }
  out.collections = std::move(collections);
  out.source_collections_supported = source_collections_supported;
  return out;
}

}  // namespace zelkor::mcp::catalog
