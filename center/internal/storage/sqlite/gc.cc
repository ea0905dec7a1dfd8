#include "center/internal/storage/sqlite/gc.h"

#include "center/internal/storage/sqlite/archive_retry_state.h"
#include "go/format.h"

namespace norvik::storage {
namespace {

int64_t Millis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// One integer from a query that always answers one row.
go::Error QueryInt64Tx(Tx& tx, std::string_view sql, const std::string& a, const std::string& b, int64_t* out) {
  go::Error err;
  Stmt s = tx.Prepare(sql, &err);
  if (err) return err;
  s.BindAll(a, b);
  if (go::Error row = s.StepRow()) return row;
  *out = s.Int(0);
  return nullptr;
}

struct NodePolicies {
  std::string workflow_id;
  std::string node_id;
  center::IOGCOn input = center::IO_GC_ON_NEVER;
  center::IOGCOn output = center::IO_GC_ON_NEVER;
  center::IOGCOn chunks = center::IO_GC_ON_NEVER;
  bool awaiting_archive = false;  // read only when the query has a sixth column
};

// Reads every row of `sql` (workflow id, node id, input, output and chunks policy, optionally
// whether the node awaits its archive, bound to `key`) before anything is deleted, so no
// statement is left open over the rows it changes.
go::Error ReadNodePoliciesTx(Tx& tx, std::string_view sql, const std::string& key, std::vector<NodePolicies>* out) {
  go::Error err;
  Stmt s = tx.Prepare(sql, &err);
  if (err) return err;
  s.Bind(1, key);
  while (s.Step(&err)) {
    out->push_back({s.Text(0), s.Text(1), EffectiveIOGCOn(s.Int(2)), EffectiveIOGCOn(s.Int(3)),
                    EffectiveIOGCOn(s.Int(4)), s.column_count() > 5 && s.Int(5) != 0});
  }
  return err;
}

// Collects the node's input, output and chunks, each when `collect` says its policy lets it go,
// with the marker recording that policy.
template <typename Pred>
go::Error CollectNodeTx(Tx& tx, const NodePolicies& n, Pred collect) {
  if (collect(n.input)) {
    if (go::Error err = GCNodePayloadTx(tx, n.workflow_id, n.node_id, "input", n.input)) return err;
  }
  if (collect(n.output)) {
    if (go::Error err = GCNodePayloadTx(tx, n.workflow_id, n.node_id, "output", n.output)) return err;
  }
  if (collect(n.chunks)) {
    if (go::Error err = GCNodeChunksTx(tx, n.workflow_id, n.node_id, n.chunks)) return err;
  }
  return nullptr;
}

// Superseded workflows in the middle of a replacement chain (they replaced one workflow and were
// replaced in turn) whose history may go, with the chain followed to its current workflow.
// ?1 = olderThan (ms); `one` adds ?2 = the one workflow id to check.
std::string IntermediateWorkflowsSQL(bool one) {
  std::string sql =
      "WITH RECURSIVE lineage(intermediate, current_id, depth) AS ("
      " SELECT w.workflow_id, w.superseded_by_workflow_id, 1 FROM workflows w"
      " WHERE w.status = 8 AND COALESCE(w.supersedes_workflow_id, '') <> ''"
      " AND COALESCE(w.superseded_by_workflow_id, '') <> ''"
      " AND COALESCE(w.finished_at, 0) > 0 AND w.finished_at < ?1"
      " AND NOT EXISTS (SELECT 1 FROM tasks t WHERE t.workflow_id = w.workflow_id AND t.status IN (1, 2))"
      " AND " + kWorkflowNoOpenModeChange + " AND " + kWorkflowNotRebuildSource;
  if (one) sql += " AND w.workflow_id = ?2";
  sql +=
      " UNION ALL"
      " SELECT lineage.intermediate, next.superseded_by_workflow_id, lineage.depth + 1"
      " FROM lineage JOIN workflows next ON next.workflow_id = lineage.current_id"
      " WHERE COALESCE(next.superseded_by_workflow_id, '') <> '' AND lineage.depth<256)"
      " SELECT DISTINCT lineage.intermediate FROM lineage JOIN workflows cur ON cur.workflow_id = lineage.current_id"
      " WHERE COALESCE(cur.superseded_by_workflow_id, '') = '' AND cur.status = 4"
      " AND (EXISTS (SELECT 1 FROM nodes n WHERE n.workflow_id = lineage.intermediate)"
      " OR EXISTS (SELECT 1 FROM tasks t WHERE t.workflow_id = lineage.intermediate)"
      " OR EXISTS (SELECT 1 FROM io.workflows_io io WHERE io.workflow_id = lineage.intermediate))"
      " ORDER BY lineage.intermediate";
  if (!one) sql += " LIMIT ?2";
  return sql;
}

// Deletes the whole history of an intermediate workflow when it is still one; `deleted` says
// whether it was.
go::Error CompactWorkflowTx(Tx& tx, const std::string& workflow_id, int64_t older_than_ms, bool* deleted) {
  *deleted = false;
  {
    go::Error err;
    Stmt s = tx.Prepare(IntermediateWorkflowsSQL(true), &err);
    if (err) return err;
    s.Bind(1, older_than_ms).Bind(2, workflow_id);
    const bool eligible = s.Step(&err);
    if (err) return err;
    if (!eligible) return nullptr;
  }
  static const char* const kDeletes[] = {
      "DELETE FROM io.tasks_io_chunks WHERE task_id IN (SELECT task_id FROM tasks WHERE workflow_id=?)",
      "DELETE FROM io.tasks_io_summary WHERE task_id IN (SELECT task_id FROM tasks WHERE workflow_id=?)",
      "DELETE FROM io.node_io_gc WHERE workflow_id=?",
      "DELETE FROM io.node_payload WHERE workflow_id=?",
      "DELETE FROM io.nodes_io WHERE workflow_id=?",
      "DELETE FROM io.workflows_io WHERE workflow_id=?",
      "DELETE FROM tasks WHERE workflow_id=?",
      "DELETE FROM nodes WHERE workflow_id=?",
      "DELETE FROM analysis_mode_templates WHERE workflow_id=?",
  };
  for (const char* sql : kDeletes) {
    if (go::Error err = tx.Exec(sql, workflow_id)) return err;
  }
  *deleted = true;
  return nullptr;
}

}  // namespace

center::IOGCOn EffectiveIOGCOn(int64_t stored) {
  if (stored == center::IO_GC_ON_UNSPECIFIED) return center::IO_GC_ON_NEVER;
  return static_cast<center::IOGCOn>(stored);
}

go::Error RecordNodeIOGCTx(Tx& tx, const std::string& workflow_id, const std::string& node_id,
                           const std::string& payload_type, center::IOGCOn gc_on, int64_t original_bytes) {
  return tx.Exec(
      "INSERT INTO io.node_io_gc (workflow_id, node_id, payload_type, gc_on, gc_at, original_bytes) "
      "VALUES (?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(workflow_id, node_id, payload_type) DO UPDATE SET gc_on = excluded.gc_on, gc_at = excluded.gc_at, "
      "original_bytes = MAX(node_io_gc.original_bytes, excluded.original_bytes)",
      workflow_id, node_id, payload_type, static_cast<int64_t>(gc_on), Millis(std::chrono::system_clock::now()),
      original_bytes);
}

go::Error GCNodePayloadTx(Tx& tx, const std::string& workflow_id, const std::string& node_id,
                          const std::string& payload_type, center::IOGCOn gc_on) {
  int64_t size = 0;
  if (payload_type == "input") {
    if (go::Error err = QueryInt64Tx(
            tx,
            "SELECT COALESCE((SELECT length(input_json) FROM io.nodes_io WHERE workflow_id = ?1 AND node_id = ?2), 0) + "
            "COALESCE((SELECT length(payload) FROM io.node_payload WHERE workflow_id = ?1 AND node_id = ?2 AND "
            "payload_type = 'input'), 0)",
            workflow_id, node_id, &size)) {
      return err;
    }
    if (go::Error err = tx.Exec("DELETE FROM io.nodes_io WHERE workflow_id = ? AND node_id = ?", workflow_id, node_id)) {
      return err;
    }
  } else if (payload_type == "output") {
    if (go::Error err = QueryInt64Tx(
            tx,
            "SELECT COALESCE((SELECT length(payload) FROM io.node_payload WHERE workflow_id = ?1 AND node_id = ?2 AND "
            "payload_type = 'output'), 0)",
            workflow_id, node_id, &size)) {
      return err;
    }
  } else {
    return go::Errorf("unsupported node payload GC type %q", payload_type);
  }
  if (go::Error err = tx.Exec("DELETE FROM io.node_payload WHERE workflow_id = ? AND node_id = ? AND payload_type = ?",
                              workflow_id, node_id, payload_type)) {
    return err;
  }
  return RecordNodeIOGCTx(tx, workflow_id, node_id, payload_type, gc_on, size);
}

go::Error GCNodeChunksTx(Tx& tx, const std::string& workflow_id, const std::string& node_id, center::IOGCOn gc_on) {
  static constexpr const char* kNodeTasks = "(SELECT task_id FROM tasks WHERE workflow_id = ?1 AND node_id = ?2)";
  int64_t size = 0;
  if (go::Error err = QueryInt64Tx(
          tx, std::string("SELECT COALESCE(SUM(bytes_size), 0) FROM io.tasks_io_chunks WHERE task_id IN ") + kNodeTasks,
          workflow_id, node_id, &size)) {
    return err;
  }
  if (go::Error err = tx.Exec(std::string("DELETE FROM io.tasks_io_chunks WHERE task_id IN ") + kNodeTasks,
                              workflow_id, node_id)) {
    return err;
  }
  if (go::Error err = tx.Exec(std::string("DELETE FROM io.tasks_io_summary WHERE task_id IN ") + kNodeTasks,
                              workflow_id, node_id)) {
    return err;
  }
  return RecordNodeIOGCTx(tx, workflow_id, node_id, "chunks", gc_on, size);
}

go::Error ApplyArchiveGCTx(Tx& tx, const std::string& workflow_id, const std::string& node_id,
                           center::WorkflowStatus workflow_status, center::IOGCOn input_gc_on,
                           center::IOGCOn output_gc_on, center::IOGCOn chunks_gc_on) {
  const auto due = [&](center::IOGCOn policy) {
    return policy == center::IO_GC_ON_ARCHIVED ||
           (policy == center::IO_GC_ON_WORKFLOW_SUCCEEDED && workflow_status == center::WORKFLOW_STATUS_SUCCEEDED);
  };
  if (due(chunks_gc_on)) {
    if (go::Error err = GCNodeChunksTx(tx, workflow_id, node_id, chunks_gc_on)) return err;
  }
  if (due(input_gc_on)) {
    if (go::Error err = GCNodePayloadTx(tx, workflow_id, node_id, "input", input_gc_on)) return err;
  }
  if (due(output_gc_on)) {
    if (go::Error err = GCNodePayloadTx(tx, workflow_id, node_id, "output", output_gc_on)) return err;
  }
  return nullptr;
}

go::Error IncrementalVacuumIOTx(Tx& tx) { return tx.Exec("PRAGMA io.incremental_vacuum(256)"); }

go::Error ListSucceededWorkflowIOGCIDs(Storage& store, const go::Context& ctx, std::vector<std::string>* ids) {
  std::vector<std::string> found;
  go::Error err = store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error e;
    Stmt s = db.Prepare(
        "SELECT DISTINCT w.workflow_id FROM workflows w JOIN nodes n ON n.workflow_id = w.workflow_id "
        "WHERE w.status = 4 AND (n.input_gc_on = 3 OR n.output_gc_on = 3 OR n.chunks_gc_on = 3) "
        "ORDER BY w.workflow_id",
        &e);
    if (e) return e;
    while (s.Step(&e)) found.push_back(s.Text(0));
    return e;
  });
  if (err) return err;
  *ids = std::move(found);
  return nullptr;
}

go::Error GarbageCollectSucceededWorkflowIOTx(Tx& tx, const std::string& workflow_id) {
  // A node the archive queue will still hand out (PENDING, or FAILED with a valid retry state)
  // has its output only in its chunks; they go when the archive commits.
  std::vector<NodePolicies> nodes;
  if (go::Error err = ReadNodePoliciesTx(
          tx,
          "SELECT n.workflow_id, n.node_id, n.input_gc_on, n.output_gc_on, n.chunks_gc_on, n.status = 6 AND "
          "(n.archive_status = 2 OR (n.archive_status = 4 AND " +
              ArchiveRetryStateTestSQL() + ")) FROM nodes n WHERE n.workflow_id = ?",
          workflow_id, &nodes)) {
    return err;
  }
  for (NodePolicies& n : nodes) {
    if (n.awaiting_archive) n.chunks = center::IO_GC_ON_NEVER;
    if (go::Error err = CollectNodeTx(tx, n, [](center::IOGCOn p) { return p == center::IO_GC_ON_WORKFLOW_SUCCEEDED; })) {
      return err;
    }
  }
  return IncrementalVacuumIOTx(tx);
}

go::Error GarbageCollectSucceededWorkflowIO(Storage& store, const go::Context& ctx, const std::string& workflow_id) {
  return store.ExecuteWrite(ctx, [&](Tx& tx) { return GarbageCollectSucceededWorkflowIOTx(tx, workflow_id); });
}

go::Error GarbageCollectAssetIO(Storage& store, const go::Context& ctx, const std::string& asset_id,
                                AssetIOGCStats* stats) {
  AssetIOGCStats result;
  go::Error err = store.ExecuteWrite(ctx, [&](Tx& tx) -> go::Error {
    std::vector<NodePolicies> nodes;
    if (go::Error e = ReadNodePoliciesTx(
            tx,
            "SELECT n.workflow_id, n.node_id, n.input_gc_on, n.output_gc_on, n.chunks_gc_on FROM nodes n "
            "JOIN workflows w ON w.workflow_id = n.workflow_id WHERE w.asset_id = ?",
            asset_id, &nodes)) {
      return e;
    }
    for (const NodePolicies& n : nodes) {
      if (go::Error e = CollectNodeTx(tx, n, [](center::IOGCOn p) { return p != center::IO_GC_ON_NEVER; })) return e;
    }
    if (go::Error e = tx.Exec(
            "DELETE FROM io.workflows_io WHERE workflow_id IN (SELECT workflow_id FROM workflows WHERE asset_id = ?)",
            asset_id)) {
      return e;
    }
    {
      go::Error e;
      Stmt s = tx.Prepare(
          "SELECT COUNT(*), COALESCE(SUM(g.original_bytes), 0) FROM io.node_io_gc g "
          "WHERE g.workflow_id IN (SELECT workflow_id FROM workflows WHERE asset_id = ?)",
          &e);
      if (e) return e;
      s.Bind(1, asset_id);
      if (go::Error row = s.StepRow()) return row;
      result.payloads_gced = static_cast<int32_t>(s.Int(0));
      result.original_bytes_gced = s.Int(1);
    }
    return IncrementalVacuumIOTx(tx);
  });
  if (err) return err;
  *stats = result;
  return nullptr;
}

go::Error CompactSupersededWorkflowHistory(Storage& store, const go::Context& ctx, int limit, TimePoint older_than,
                                           int* compacted) {
  *compacted = 0;
  if (limit <= 0) return nullptr;
  const int64_t older_than_ms = Millis(older_than);
  std::vector<std::string> ids;
  go::Error err = store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error e;
    Stmt s = db.Prepare(IntermediateWorkflowsSQL(false), &e);
    if (e) return e;
    s.Bind(1, older_than_ms).Bind(2, static_cast<int64_t>(limit));
    while (s.Step(&e)) ids.push_back(s.Text(0));
    return e;
  });
  if (err) return err;
  for (const std::string& id : ids) {
    bool deleted = false;
    err = store.ExecuteWrite(ctx, [&](Tx& tx) { return CompactWorkflowTx(tx, id, older_than_ms, &deleted); });
    if (err) return err;
    if (deleted) ++*compacted;
  }
  return nullptr;
}

}  // namespace norvik::storage
