// The catalog's signature and its restriction to the files of one result. The signature text
// keeps every record's fields in their declared order (it is not canonical JSON): only stored
// metadata, whose key order means nothing, is written with sorted keys.
#include <algorithm>

#include "mcp_server/catalog/catalog.h"
#include "mcp_server/common/ordered_object_writer.h"
#include "mcp_server/common/random_token.h"
#include "mcp_server/common/sha256.h"

namespace zelkor::mcp::catalog {

std::string Catalog::signature() const {
  std::string text;
  {
    OrderedObjectWriter top(text);
    top.Raw("files", OrderedArray(files, [](std::string& out, const FileRecord& f) {
      OrderedObjectWriter(out)
          .Text("id", f.id)
          .Integer("file_id", f.file_id)
          .Text("name", f.name)
          .Text("title", f.title)
          .Text("path", f.path)
          .Text("media_type", f.media_type)
          .Integer("duration_ms", f.duration_ms)
          .Json("meta", f.meta)
          .Text("added", f.added)
          .Text("recorded", f.recorded)
          .Text("recorded_timezone", f.recorded_timezone)
          .Integer("asr_task", f.asr_task)
          .Texts("collections", f.collections);
    }));
    top.Raw("collections", OrderedArray(collections, [](std::string& out, const Collection& c) {
      OrderedObjectWriter(out).Text("id", c.id).Text("kind", c.kind).Text("name", c.name).Text("path", c.path);
    }));
    top.Raw("people", OrderedArray(people, [](std::string& out, const Person& p) {
      OrderedObjectWriter(out).Integer("id", p.id).Text("legacy_id", p.legacy_id).Text("name", p.name).Texts("aliases", p.aliases);
    }));
    top.Raw("links", OrderedArray(links, [](std::string& out, const Appearance& a) {
      OrderedObjectWriter(out)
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
