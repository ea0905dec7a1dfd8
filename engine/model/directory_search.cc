#include "engine/model/directory_search.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>

#include "engine/tools/log/log.h"
#include "engine/utils/text.h"
#include "zrpc/errors/errors.h"

namespace engine::model {

namespace {

constexpr int kMaxCandidates = 10000;

std::string Quote(const std::string& name) { return "\"" + name + "\""; }

}  // namespace

go::Error EnsureDirectoryIndex(const go::Context& ctx, Conn& conn, const std::string& table) {
  if (!utils::IsIdentifier(table)) {
    go::Error err = zrpc::errors::Newf(1000, "invalid directory index table %q", table);
    log::ErrorWithContextf(ctx, "cannot create directory index: %v", err);
    return err;
  }
  const std::string index = "idx_directory_" + table;
  const std::string expression = directoryscope::PathExpression("asset_path");
  std::string definition;
  go::Error err = conn.QueryRow(ctx, "SELECT sql FROM sqlite_master WHERE type='index' AND name=?", {index},
                                [&](const Row& r) { definition = r.Text(0); });
  if (!err && definition.find(expression) != std::string::npos) return go::Error();
  if (!err || go::Is(err, ErrNoRows())) {
    err = conn.Tx(ctx, [&](Conn& tx) -> go::Error {
      if (go::Error e = tx.Exec(ctx, "DROP INDEX IF EXISTS " + Quote(index))) return e;
      return tx.Exec(ctx, "CREATE INDEX " + Quote(index) + " ON " + Quote(table) + "(" + expression + " COLLATE BINARY)");
    });
  }
  if (err) {
    if (ctx.IsDone()) return ctx.Err();
    log::ErrorWithContextf(ctx, "failed to ensure directory index for %s: %v", table, err);
  }
  return err;
}

go::Error SearchDirectoryVectors(const go::Context& ctx, Conn& conn, const DirectoryVectorQuery& q,
                                 std::vector<DirectoryVectorMatch>* matches) {
  matches->clear();
  if (go::Error err = ctx.Err()) return err;
  if (!utils::IsIdentifier(q.FrameTable) || !utils::IsIdentifier(q.VectorTable) || q.Limit < 1) {
    go::Error err = zrpc::errors::New(1000, "invalid directory vector query tables or limit");
    log::ErrorWithContextf(ctx, "invalid directory vector query: frame=%q vector=%q limit=%d: %v", q.FrameTable,
                           q.VectorTable, q.Limit, err);
    return err;
  }
  directoryscope::Scope scope;
  if (go::Error err = directoryscope::Parse(ctx, "", q.Directories, &scope)) return err;
  if (scope.empty() || conn.directory_owner == nullptr) {
    go::Error err = zrpc::errors::New(1000, "directory vector query requires a directory read scope");
    log::ErrorWithContextf(ctx, "missing directory read scope for %s: %v", q.VectorTable, err);
    return err;
  }
  if (q.QueryVector.empty()) {
    go::Error err = zrpc::errors::New(1200, "empty directory query embedding");
    log::ErrorWithContextf(ctx, "invalid directory query embedding for %s: %v", q.VectorTable, err);
    return err;
  }
  for (size_t i = 0; i < q.QueryVector.size(); ++i) {
    if (!std::isfinite(q.QueryVector[i])) {
      go::Error err = zrpc::errors::New(1200, "non-finite directory query embedding");
      log::ErrorWithContextf(ctx, "invalid directory query embedding for %s at %d: %v", q.VectorTable, i, err);
      return err;
    }
  }
  if ((q.MinScore && !std::isfinite(*q.MinScore)) || (q.MaxScore && !std::isfinite(*q.MaxScore))) {
    go::Error err = zrpc::errors::New(1000, "non-finite directory score bound");
    log::ErrorWithContextf(ctx, "invalid directory score bound for %s: %v", q.VectorTable, err);
    return err;
  }
  std::string scope_sql;
  Args scope_args;
  scope.SQL("vf.asset_path", &scope_sql, &scope_args);
  const std::string filter = q.Filter.empty() ? "1=1" : q.Filter;
  Args args = q.FilterArgs;
  args.insert(args.end(), scope_args.begin(), scope_args.end());

  bool any = false;
  go::Error err = conn.QueryRow(ctx,
                                "SELECT EXISTS(SELECT 1 FROM " + Quote(q.FrameTable) + " vf WHERE CASE WHEN (" + filter +
                                    ") THEN 1 ELSE 0 END AND " + scope_sql + ")",
                                args, [&](const Row& r) { any = r.Int(0) != 0; });
  if (err) return directoryReadError(ctx, q.VectorTable, "check directory membership", err);
  if (!any) return go::Error();

  const std::string sql = "WITH candidates AS MATERIALIZED (\n  SELECT rowid,distance FROM " + Quote(q.VectorTable) +
                          "\n  WHERE vss_search(headline_embedding,vss_search_params(?,?))\n)\n"
                          "SELECT v.rowid AS id,v.distance AS score FROM candidates v\nJOIN " +
                          Quote(q.FrameTable) + " vf ON vf.id=v.rowid WHERE (" + filter + ") AND " + scope_sql;
  const std::string embedding = nlohmann::json(q.QueryVector).dump();
  int64_t k = std::clamp<int64_t>(int64_t{4} * q.Limit, 200, kMaxCandidates);
  if (q.Cursor) k = kMaxCandidates;
  std::map<int64_t, float> hits;
  while (true) {
    if (go::Error e = ctx.Err()) return e;
    Args call{embedding, k};
    call.insert(call.end(), args.begin(), args.end());
    go::Error bad;
    err = conn.Query(ctx, sql, call, [&](const Row& r) -> go::Error {
      int64_t id = r.Int(0);
      float score = static_cast<float>(r.Double(1));
      if (!std::isfinite(score)) {
        bad = zrpc::errors::New(1200, "non-finite directory vector score");
        log::ErrorWithContextf(ctx, "invalid directory vector: table=%s id=%d: %v", q.VectorTable, id, bad);
        return bad;
      }
      if (q.MinScore && score < *q.MinScore) return go::Error();
      if (q.MaxScore && (score > *q.MaxScore || (q.ExcludeMaxScore && score == *q.MaxScore))) return go::Error();
      if (q.Cursor && q.Cursor->position.ID != 0 && !q.Cursor->Before({score, q.Shard, id})) return go::Error();
      hits[id] = score;
      return go::Error();
    });
    if (bad) return bad;
    if (err) return directoryReadError(ctx, q.VectorTable, "query directory candidates", err);
    if (static_cast<int64_t>(hits.size()) >= q.Limit || k >= kMaxCandidates) break;
    k = std::min<int64_t>(k * 4, kMaxCandidates);
  }
  if (go::Error e = ctx.Err()) return e;
  for (const auto& [id, score] : hits) matches->push_back({id, score});
  std::stable_sort(matches->begin(), matches->end(), [](const DirectoryVectorMatch& a, const DirectoryVectorMatch& b) {
    return a.Score != b.Score ? a.Score > b.Score : a.ID < b.ID;
  });
  log::DebugWithContextf(ctx, "directory candidate search: vector=%s candidates=%d matched=%d limit=%d", q.VectorTable, k,
                         matches->size(), q.Limit);
  if (static_cast<int64_t>(matches->size()) > q.Limit) matches->resize(static_cast<size_t>(q.Limit));
  return go::Error();
}

go::Error WithDirectoryPage(VSSReader& reader, directoryscope::Cursor* cursor, const std::function<go::Error()>& page) {
  if (!cursor) return page();
  if (go::Error err = reader.ctx().Err()) return err;
  if (go::Error err = cursor->CheckVersion(reader.ctx(), reader.DirectoryEpoch())) return err;
  go::Error err = page();
  if (!err && reader.ctx().IsDone()) return reader.ctx().Err();
  return err;
}

}  // namespace engine::model
