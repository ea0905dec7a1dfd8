// Query snapshots and their cursors: a result stored once and handed out page by page, each
// page honoured only for the same library, owner, tool and access-policy revision, and only
// until the snapshot expires.
#include <algorithm>

#include "mcp_server/common/canonical_json.h"
#include "mcp_server/common/error.h"
#include "mcp_server/common/random_token.h"
#include "mcp_server/common/strict_json.h"
#include "mcp_server/state/state_store.h"

namespace zelkor::mcp::state {
namespace {

using nlohmann::json;

constexpr std::uint64_t kMaxPageSize = 200;
constexpr std::size_t kMaxSnapshotBytes = 4194304;    // 4 MiB
constexpr std::int64_t kMaxTotalBytes = 67108864;     // 64 MiB
constexpr std::int64_t kMaxSnapshots = 256;

constexpr const char* kCursorConditions =
    "c.token=?1 AND q.library_id=?2 AND q.owner=?3 AND q.tool=?4 AND q.policy_revision=?5 AND q.expires_at>?6";

void BindCursorQuery(Statement& s, const CursorQuery& q) {
  s.Bind(1, std::string_view(q.token))
      .Bind(2, std::string_view(q.library_id))
      .Bind(3, std::string_view(q.owner))
      .Bind(4, std::string_view(q.tool))
      .Bind(5, q.policy_revision)
      .Bind(6, q.now);
}

}  // namespace

std::string StateStore::create_snapshot(const NewSnapshot& s) {
  if (s.page_size == 0 || s.page_size > kMaxPageSize) throw Error::InvalidArgument("page_size must be 1..200");
  if (!s.arguments.is_object() || s.owner.empty() || s.tool.empty()) {
    throw Error::InvalidArgument("snapshot requires an owner, tool and argument object");
  }
  std::string items = "[";
  for (std::size_t i = 0; i < s.items.size(); ++i) {
    if (i > 0) items += ",";
    items += CanonicalJson(s.items[i]);
  }
  items += "]";
  std::string arguments = CanonicalJson(s.arguments);
  std::size_t bytes = items.size() + arguments.size();
  if (bytes > kMaxSnapshotBytes) throw Error::InvalidArgument("foundation snapshot exceeds 4 MiB budget");

  ImmediateTransaction transaction(db_);
  db_.Prepare("DELETE FROM query_snapshots WHERE expires_at<=?1").Bind(1, UnixNow()).Run();
  {
    Statement usage = db_.Prepare(
        "SELECT count(*),coalesce(sum(length(CAST(items AS BLOB))+length(CAST(arguments AS BLOB))),0) FROM "
        "query_snapshots");
    usage.Step();
    if (usage.Int64(0) >= kMaxSnapshots || usage.Int64(1) + static_cast<std::int64_t>(bytes) > kMaxTotalBytes) {
      throw Error::Temporary("The cursor cache is full. Wait for old cursors to expire or narrow the query.");
    }
  }
  std::string query_id = RandomUuidHyphenated();
  std::string token = "c_" + RandomUuidHex();
  db_.Prepare("INSERT INTO query_snapshots VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)")
      .Bind(1, std::string_view(query_id))
      .Bind(2, std::string_view(s.library_id))
      .Bind(3, std::string_view(s.owner))
      .Bind(4, std::string_view(s.tool))
      .Bind(5, std::string_view(arguments))
      .Bind(6, s.policy_revision)
      .Bind(7, std::string_view(items))
      .Bind(8, s.expires_at)
      .Bind(9, static_cast<std::int64_t>(s.page_size))
      .Run();
  db_.Prepare("INSERT INTO cursors VALUES (?1,?2,0)")
      .Bind(1, std::string_view(token))
      .Bind(2, std::string_view(query_id))
      .Run();
  transaction.Commit();
  return token;
}

Page StateStore::read_page(const CursorQuery& query) {
  ImmediateTransaction transaction(db_);
  std::string query_id, stored_arguments, stored_items;
  std::int64_t offset = 0, page_size = 0;
  {
    Statement row = db_.Prepare(
        std::string("SELECT q.query_id,c.offset,q.arguments,q.items,q.page_size FROM cursors c JOIN query_snapshots "
                    "q ON q.query_id=c.query_id WHERE ") +
        kCursorConditions);
    BindCursorQuery(row, query);
    if (!row.Step()) throw Error::ScopeChanged();
    query_id = row.Text(0);
    offset = row.Int64(1);
    stored_arguments = row.Text(2);
    stored_items = row.Text(3);
    page_size = row.Int64(4);
  }
  if (page_size < 1 || page_size > static_cast<std::int64_t>(kMaxPageSize)) throw Error::ScopeChanged();

  json stored = ParseStrictJson(stored_arguments);
  if (query.arguments) {
    if (!query.arguments->is_object()) throw Error::InvalidArgument("arguments must be an object");
    // A follow-up call may leave parameters out but not change or add any.
    for (const auto& [key, value] : query.arguments->items()) {
      auto it = stored.is_object() ? stored.find(key) : stored.end();
      if (!stored.is_object() || it == stored.end() || !StrictJsonEqual(*it, value)) {
        throw Error::InvalidArgument("cursor parameters differ from original query");
      }
    }
  }
  json items = ParseStrictJson(stored_items);
  if (!items.is_array()) throw Error::Json("stored items are not an array");
  auto count = static_cast<std::int64_t>(items.size());
  if (offset < 0 || offset > count) throw Error::ScopeChanged();

  Page page;
  std::int64_t end = offset + page_size;
  if (end < count) {
    db_.Prepare("INSERT OR IGNORE INTO cursors VALUES (?1,?2,?3)")
        .Bind(1, std::string_view("c_" + RandomUuidHex()))
        .Bind(2, std::string_view(query_id))
        .Bind(3, end)
        .Run();
    Statement next = db_.Prepare("SELECT token FROM cursors WHERE query_id=?1 AND offset=?2");
    next.Bind(1, std::string_view(query_id)).Bind(2, end);
    if (next.Step()) page.next_cursor = next.Text(0);
  }
  transaction.Commit();
  for (std::int64_t i = offset; i < std::min(end, count); ++i) page.items.push_back(items[static_cast<std::size_t>(i)]);
  return page;
}

json StateStore::snapshot_arguments(const CursorQuery& query) {
  Statement row = db_.Prepare(
      std::string("SELECT q.arguments FROM query_snapshots q JOIN cursors c ON c.query_id=q.query_id WHERE ") +
      kCursorConditions);
  BindCursorQuery(row, query);
  if (!row.Step()) throw Error::ScopeChanged();
  return ParseStrictJson(row.Text(0));
}

}  // namespace zelkor::mcp::state
