// Loading the scoped catalog from the library database. Every table is read inside one deferred
// transaction, so a catalog never mixes two states of a library the desktop application writes
// while we read; each query's rows are JSON objects built by SQLite, so a column of an
// unexpected type becomes a JSON value of that type rather than a failed read.
#include <algorithm>
#include <map>

#include "mcp_server/catalog/catalog.h"
#include "mcp_server/catalog/library_rows.h"
#include "mcp_server/catalog/row_values.h"
#include "mcp_server/common/error.h"
#include "mcp_server/common/strict_json.h"
#include "mcp_server/common/text.h"
#include "mcp_server/config/config.h"
#include "mcp_server/content/metadata.h"
#include "mcp_server/execution/execution.h"
#include "mcp_server/policy/policy.h"
#include "mcp_server/state/sqlite_db.h"

namespace zelkor::mcp::catalog {
namespace {

using nlohmann::json;
using state::Database;
using state::Statement;
using row::Integer;
using row::IsNullOrMissing;
using row::OptionalInteger;
using row::Text;

constexpr const char* kBudgetMessage =
    "Narrow the library or scope; the source snapshot exceeds the current 50,000-row budget.";
constexpr const char* kInvalidMeta = "Stored media metadata is invalid; repair it in Zelkor and retry.";
constexpr const char* kAllowedMissing = "Update the access policy: an allowed collection is no longer available.";

// One statement whose single column is a JSON object, with at most one parameter (NULL or text),
// within the row budget.
std::vector<json> QueryJsonRows(Database& db, const std::string& sql,
                                const std::optional<std::optional<std::string>>& parameter = std::nullopt) {
  Statement statement = db.Prepare(sql);
  if (parameter) statement.Bind(1, *parameter);
  std::vector<json> rows;
  while (statement.Step()) {
    execution::checkpoint();
    if (rows.size() == kRowBudget) throw Error::Temporary(kBudgetMessage);
    if (!statement.IsText(0)) throw Error::Sqlite("library row is not text");
    rows.push_back(ParseStrictJson(statement.Text(0)));
  }
  return rows;
}

bool TableHasColumns(Database& db, const char* table, std::initializer_list<const char*> columns) {
  Statement statement = db.Prepare("SELECT name FROM pragma_table_info(?1)");
  statement.Bind(1, std::string_view(table));
  std::set<std::string> names;
  while (statement.Step()) names.insert(statement.Text(0));
  return std::all_of(columns.begin(), columns.end(), [&](const char* c) { return names.contains(c); });
}

std::string MediaType(const json& row) {
  auto it = row.is_object() ? row.find("type") : row.end();
  if (it == row.end() || !it->is_string()) return "unknown";
  const std::string& type = it->get_ref<const std::string&>();
  for (const char* document : {"pdf", "ppt", "word", "html", "excel"}) {
    if (type == document) return "document";
  }
  return type;
}

std::string JsonArrayOfTexts(const std::vector<std::string>& texts) { return json(texts).dump(); }

// Everything read inside the transaction, before any filtering.
struct LibraryRows {
  std::vector<json> files, folders, collections, memberships, appearances, persons, aliases;
  std::map<std::int64_t, std::set<std::string>> sources;  // file row id → source ids
  metadata::DownloadTitles titles;
  bool sources_supported = false;
};

LibraryRows ReadLibrary(Database& db, const PeopleScope& scope) {
  LibraryRows r;
  const bool file_folder = TableHasColumns(db, "file", {"folderId"});
  const bool folder_parent = TableHasColumns(db, "folder", {"parentId"});
  r.files = QueryJsonRows(
      db, std::string("SELECT json_object('folder_id',") + (file_folder ? "f.folderId" : "NULL") +
              ",'id',CAST(a.id AS TEXT),'file_id',f.id,'name',f.name,'path',f.path,'type',a.assetType,'duration',"
              "a.duration,'meta',a.meta,'added',f.created_at,'asr_task',f.asrTaskId) FROM file f JOIN asset a ON "
              "a.id=f.assetId WHERE f.deleted_at IS NULL AND a.deleted_at IS NULL ORDER BY f.path,f.id");

  if (TableHasColumns(db, "project", {"id", "fileId", "source", "deleted_at"})) {
    r.sources_supported = true;
    for (const json& row : QueryJsonRows(db,
                                         "SELECT json_object('file',fileId,'source',source) FROM project WHERE "
                                         "deleted_at IS NULL AND source IN ('recording','internet') ORDER BY id")) {
      auto file = OptionalInteger(row, "file");
      if (!file) continue;
      r.sources[*file].insert(Text(row, "source") == "recording" ? "source:meetings" : "source:downloads");
    }
    if (TableHasColumns(db, "project_download_item", {"project_id", "download_item_id", "deleted_at"}) &&
        TableHasColumns(db, "download_items", {"id", "title", "deleted_at"})) {
      for (const json& row : QueryJsonRows(
               db,
               "SELECT json_object('file',p.fileId,'title',d.title) FROM project p JOIN project_download_item j ON "
               "j.project_id=p.id JOIN download_items d ON d.id=j.download_item_id WHERE p.deleted_at IS NULL AND "
               "j.deleted_at IS NULL AND d.deleted_at IS NULL AND p.source='internet' ORDER BY p.id,d.id")) {
        auto file = OptionalInteger(row, "file");
        auto title = row.is_object() ? row.find("title") : row.end();
        if (!file || title == row.end() || !title->is_string()) continue;
        const std::string_view trimmed = TrimUnicodeWhitespace(title->get_ref<const std::string&>());
        if (!trimmed.empty()) r.titles[*file].emplace(trimmed);
      }
    }
  }

  r.folders = QueryJsonRows(db, std::string("SELECT json_object('parent_id',") + (folder_parent ? "parentId" : "NULL") +
                                    ",'id',id,'name',name,'path',path,'deleted',deleted_at) FROM folder ORDER BY id");
  r.collections = QueryJsonRows(
      db, TableHasColumns(db, "collection", {"type"})
              ? "SELECT json_object('id',id,'name',name) FROM collection WHERE deleted_at IS NULL AND type=4 ORDER BY id"
              : "SELECT json_object('id',id,'name',name) FROM collection WHERE deleted_at IS NULL ORDER BY id");
  r.memberships = QueryJsonRows(
      db,
      "SELECT json_object('asset',CAST(ci.assetId AS TEXT),'collection',ci.collectionId) FROM collection_item ci "
      "JOIN collection c ON c.id=ci.collectionId WHERE ci.deleted_at IS NULL AND c.deleted_at IS NULL");

  std::optional<std::string> asset_list;  // NULL: every asset
  if (scope.kind != PeopleScope::Kind::kAll) {
    const std::vector<std::string> ids = scope.kind == PeopleScope::Kind::kAssets
                                             ? scope.assets
                                             : metadata::matching_ids(r.files, r.titles, scope.matching);
    if (ids.empty()) return r;  // no clips, no people, no aliases
    asset_list = JsonArrayOfTexts(ids);
  }
  r.appearances = QueryJsonRows(
      db,
      "SELECT json_object('asset',CAST(c.asset_id AS TEXT),'person',v.person_id,'via','speaks','start',c.start,"
      "'end',c.end) FROM clip c JOIN voice v ON v.id=c.voice_id JOIN person p ON p.id=v.person_id WHERE "
      "c.deleted_at IS NULL AND v.deleted_at IS NULL AND p.deleted_at IS NULL AND c.clip_source=0 AND (?1 IS NULL "
      "OR c.asset_id IN (SELECT CAST(value AS INTEGER) FROM json_each(?1))) UNION ALL SELECT json_object('asset',"
      "CAST(c.asset_id AS TEXT),'person',f.person_id,'via','appears','start',c.start,'end',c.end) FROM clip c JOIN "
      "face f ON f.id=c.face_id JOIN person p ON p.id=f.person_id WHERE c.deleted_at IS NULL AND f.deleted_at IS "
      "NULL AND p.deleted_at IS NULL AND c.clip_source=0 AND (?1 IS NULL OR c.asset_id IN (SELECT CAST(value AS "
      "INTEGER) FROM json_each(?1)))",
      asset_list);
  std::set<std::int64_t> person_ids;
  for (const json& row : r.appearances) person_ids.insert(Integer(row, "person"));
  const std::optional<std::string> persons = json(std::vector<std::int64_t>(person_ids.begin(), person_ids.end())).dump();
  r.persons = QueryJsonRows(db,
                            "SELECT json_object('id',p.id,'legacy',p.person_id,'first',p.first_name,'last',"
                            "p.last_name) FROM person p WHERE p.deleted_at IS NULL AND p.id IN (SELECT value FROM "
                            "json_each(?1)) ORDER BY p.id",
                            persons);
  r.aliases = QueryJsonRows(db,
                            "SELECT json_object('person',a.person_id,'alias',a.alias) FROM person_alias a JOIN "
                            "person p ON p.person_id=a.person_id WHERE a.deleted_at IS NULL AND p.deleted_at IS NULL "
                            "AND p.id IN (SELECT value FROM json_each(?1)) ORDER BY a.alias",
                            persons);
  return r;
}

// Files of a removed folder stay hidden until the folder is added again (a new row with the
// same path) and the file points into the new row.
class DeletedFolders {
 public:
  explicit DeletedFolders(const std::vector<json>& folders) : removed_paths_(deleted_folder_paths(folders)) {
    for (const json& f : folders) {
      auto id = OptionalInteger(f, "id");
      if (id) by_id_.emplace(*id, &f);  // the first row of an id
    }
  }

  bool Passes(const json& file) const {
    const std::string path = Text(file, "path");
    for (std::string_view removed : removed_paths_) {
      if (!relative_under(removed, path)) continue;
      if (!LivesInReaddedFolder(file, removed)) return false;
    }
    return true;
  }

 private:
  bool LivesInReaddedFolder(const json& file, std::string_view removed) const {
    auto folder = OptionalInteger(file, "folder_id");
    if (!folder) return false;
    std::set<std::int64_t> visited;
    bool named = false;
    for (std::optional<std::int64_t> at = folder; at;) {
      auto it = by_id_.find(*at);
      if (it == by_id_.end() || !visited.insert(*at).second) return false;
      const json& row = *it->second;
      if (!IsNullOrMissing(row, "deleted")) return false;
      if (relative_under(removed, Text(row, "path")) == std::optional<std::string>("")) named = true;
      at = OptionalInteger(row, "parent_id");
    }
    return named;
  }

  std::map<std::int64_t, const json*> by_id_;
  std::vector<std::string_view> removed_paths_;
};

Catalog Build(LibraryRows rows, const config::ValidatedConfig& config, const policy::Policy& policy) {
  Catalog catalog;
  catalog.source_collections_supported = rows.sources_supported;

  std::set<std::int64_t> collection_ids;
  for (const json& row : rows.collections) collection_ids.insert(Integer(row, "id"));
  std::map<std::string, std::set<std::string>> asset_scopes;
  for (const json& row : rows.memberships) {
    const std::int64_t collection = Integer(row, "collection");
    if (collection_ids.contains(collection)) asset_scopes[Text(row, "asset")].insert("col_" + std::to_string(collection));
  }

  catalog.collections = parse_collection_row(std::move(rows.collections));
  for (const json& row : rows.folders) {
    if (!IsNullOrMissing(row, "deleted")) continue;
    catalog.collections.push_back({"fld_" + std::to_string(Integer(row, "id")), "folder", Text(row, "name"), Text(row, "path")});
  }
  if (rows.sources_supported) {
    catalog.collections.push_back({"source:meetings", "source", "Meetings", {}});
    catalog.collections.push_back({"source:downloads", "source", "Downloads", {}});
  }

  const auto& allowed = policy.allowed_collections;
  if (allowed) {
    for (const std::string& id : *allowed) {
      const bool known = std::any_of(catalog.collections.begin(), catalog.collections.end(),
                                     [&](const Collection& c) { return c.id == id; });
      if (!known) throw Error::Permission(kAllowedMissing);
    }
  }

  const std::set<std::string> hidden(policy.hidden_asset_ids.begin(), policy.hidden_asset_ids.end());
  const DeletedFolders deleted(rows.folders);
  const date::time_zone* utc = date::locate_zone("UTC");
  std::set<std::string> visible;
  catalog.files.reserve(rows.files.size());
  for (const json& row : rows.files) {
    FileRecord f;
    f.id = Text(row, "id");
    if (hidden.contains(f.id) || !deleted.Passes(row)) continue;
    f.file_id = Integer(row, "file_id");
    f.path = Text(row, "path");
    std::set<std::string> scopes = asset_scopes[f.id];
    if (auto it = rows.sources.find(f.file_id); it != rows.sources.end()) scopes.insert(it->second.begin(), it->second.end());
    for (const Collection& c : catalog.collections) {
      if (c.kind == "folder" && relative_under(*c.path, f.path)) scopes.insert(c.id);
    }
    if (allowed && std::none_of(scopes.begin(), scopes.end(), [&](const std::string& s) {
          return std::find(allowed->begin(), allowed->end(), s) != allowed->end();
        })) {
      continue;
    }
    f.collections.assign(scopes.begin(), scopes.end());
    f.name = Text(row, "name");
    f.title = metadata::download_title(rows.titles, f.file_id);
    f.media_type = MediaType(row);
    f.duration_ms = Integer(row, "duration");
    if (auto meta = row.find("meta"); meta != row.end() && meta->is_string()) {
      try {
        f.meta = ParseStrictJson(meta->get_ref<const std::string&>());
      } catch (const Error&) {
        throw Error::Temporary(kInvalidMeta);
      }
    }
    if (auto added = row.find("added"); added != row.end() && added->is_string()) {
      try {
        f.added = format_time(ParseTime(added->get_ref<const std::string&>(), utc), config.timezone);
      } catch (const Error&) {
        // An unreadable creation time is simply not shown.
      }
    }
    if (auto recorded = metadata::parse_recorded_time(f.meta, config.timezone)) {
      f.recorded = std::move(recorded->time);
      f.recorded_timezone = std::move(recorded->basis);
    }
    f.asr_task = OptionalInteger(row, "asr_task");
    visible.insert(f.id);
    catalog.files.push_back(std::move(f));
  }

  AppearanceReader links(rows.appearances, visible);
  while (auto link = links.Next()) catalog.links.push_back(std::move(*link));
  catalog.people = parse_person_rows(rows.persons, catalog.links, rows.aliases);

  if (allowed) {
    std::set<std::string> shown(allowed->begin(), allowed->end());
    for (const FileRecord& f : catalog.files) shown.insert(f.collections.begin(), f.collections.end());
    std::erase_if(catalog.collections, [&](const Collection& c) { return !shown.contains(c.id); });
  }
  return catalog;
}

}  // namespace

Catalog Catalog::load_scoped(const config::ValidatedConfig& config, const policy::Policy& policy,
                             const PeopleScope& scope) {
  Database db = Database::OpenReadOnly(config.library_db);
  LibraryRows rows;
  try {
    db.Exec("BEGIN DEFERRED");
    rows = ReadLibrary(db, scope);
    db.Exec("COMMIT");
  } catch (...) {
    db.RollbackQuietly();
    throw;
  }
  db.RollbackQuietly();  // only when COMMIT left a transaction open
  return Build(std::move(rows), config, policy);
}

}  // namespace zelkor::mcp::catalog
