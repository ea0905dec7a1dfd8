#include "center/internal/storage/sqlite/payloads.h"

#include <zlib.h>

#include <nlohmann/json.hpp>

#include "center/genpb/node_type.h"
#include "center/internal/storage/sqlite/chunks.h"
#include "go/format.h"

namespace norvik::storage {

#define NORVIK_STORE_ERROR(name, text)   \
  const go::Error& name() {              \
    static const go::Error err = go::New(text); \
    return err;                          \
  }
NORVIK_STORE_ERROR(ErrNodeOutputGCed, "node output was garbage collected")
NORVIK_STORE_ERROR(ErrNodeOutputNotSucceeded, "node has not succeeded")
NORVIK_STORE_ERROR(ErrArchiveTaskMissing, "archive task is missing")
NORVIK_STORE_ERROR(ErrArchiveChunksMissing, "archive chunks are missing")
NORVIK_STORE_ERROR(ErrArchiveChunksIncomplete, "archive chunks are incomplete")
NORVIK_STORE_ERROR(ErrArchiveChunksInvalid, "archive chunks are invalid")
#undef NORVIK_STORE_ERROR

namespace {

// One gzip stream at the default level, with no name, comment or time in its header.
go::Error GzipCompress(const std::string& in, std::string* out) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return go::New("gzip: cannot start stream");
  }
  out->resize(deflateBound(&zs, in.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out->data());
  zs.avail_out = static_cast<uInt>(out->size());
  const int rc = deflate(&zs, Z_FINISH);
  out->resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return go::New("gzip: stream not completed");
  return nullptr;
}

go::Error GzipDecompress(const std::string& in, std::string* out) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return go::New("gzip: cannot start stream");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  out->clear();
  char buf[64 * 1024];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return go::New(rc == Z_BUF_ERROR ? "unexpected EOF" : "gzip: invalid header");
    }
    out->append(buf, sizeof buf - zs.avail_out);
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  return nullptr;
}

}  // namespace

go::Error SaveNodePayloadTx(Tx& tx, const std::string& workflow_id, const std::string& node_id,
                            const std::string& payload_type, const std::string& payload_json) {
  std::string stored = payload_json;
  int compressed = 0;
  if (payload_json.size() >= kPayloadCompressionThreshold) {
    if (go::Error err = GzipCompress(payload_json, &stored)) return go::Errorf("failed to compress payload: %w", err);
    compressed = 1;
  }
  {
    go::Error err;
    Stmt stmt = tx.Prepare(
        "INSERT OR REPLACE INTO io.node_payload (workflow_id, node_id, payload_type, is_compressed, payload) "
        "VALUES (?, ?, ?, ?, ?)",
        &err);
    if (!err) {
      stmt.BindAll(workflow_id, node_id, payload_type, compressed);
      stmt.BindBlob(5, stored);
      err = stmt.Exec();
    }
    if (err) return go::Errorf("failed to save node payload to sqlite: %w", err);
  }
  if (go::Error err = tx.Exec(
          "DELETE FROM io.node_io_gc WHERE workflow_id = ? AND node_id = ? AND payload_type = ?", workflow_id, node_id,
          payload_type)) {
    return go::Errorf("failed to clear node payload GC marker: %w", err);
  }
  return nullptr;
}

go::Error SaveNodePayload(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                          const std::string& node_id, const std::string& payload_type, const std::string& payload_json) {
  return store.ExecuteWrite(
      ctx, [&](Tx& tx) { return SaveNodePayloadTx(tx, workflow_id, node_id, payload_type, payload_json); });
}

go::Error GetNodePayload(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                         const std::string& node_id, const std::string& payload_type, std::string* payload) {
  int64_t compressed = 0;
  std::string bytes;
  go::Error err = store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error e;
    Stmt stmt = db.Prepare(
        "SELECT is_compressed, payload FROM io.node_payload WHERE workflow_id = ? AND node_id = ? AND payload_type = ?",
        &e);
    if (e) return e;
    stmt.BindAll(workflow_id, node_id, payload_type);
    if (go::Error row = stmt.StepRow()) return row;
    compressed = stmt.Int(0);
    bytes = stmt.Text(1);
    return nullptr;
  });
  if (err) return err;
  if (compressed != 1) {
    *payload = std::move(bytes);
    return nullptr;
  }
  if (go::Error e = GzipDecompress(bytes, payload)) return go::Errorf("failed to decompress node payload: %w", e);
  return nullptr;
}

go::Error DeleteNodePayloadsTx(Tx& tx, const std::string& workflow_id, const std::string& node_id) {
  return tx.Exec("DELETE FROM io.node_payload WHERE workflow_id = ? AND node_id = ?", workflow_id, node_id);
}

go::Error DeleteWorkflowPayloadsTx(Tx& tx, const std::string& workflow_id) {
  return tx.Exec("DELETE FROM io.node_payload WHERE workflow_id = ?", workflow_id);
}

go::Error GetNodeIOGC(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                      const std::string& node_id, const std::string& payload_type, NodeIOGCInfo* info) {
  return store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error e;
    Stmt stmt = db.Prepare(
        "SELECT gc_on, gc_at, original_bytes FROM io.node_io_gc WHERE workflow_id = ? AND node_id = ? AND "
        "payload_type = ?",
        &e);
    if (e) return e;
    stmt.BindAll(workflow_id, node_id, payload_type);
    if (go::Error row = stmt.StepRow()) return row;
    info->gc_on = static_cast<center::IOGCOn>(stmt.Int(0));
    info->gc_at = std::chrono::system_clock::time_point(std::chrono::milliseconds(stmt.Int(1)));
    info->original_bytes = stmt.Int(2);
    return nullptr;
  });
}

namespace {

// Prepares `select` (a query over `tasks t`, up to its WHERE) for one task of a node: the task
// named `preferred_task_id`, with `preferred_condition` added when not empty, or, when no task
// is named, the node's succeeded task of the highest attempt.
Stmt PrepareNodeTask(Conn& db, const std::string& select, const std::string& workflow_id, const std::string& node_id,
                     const std::string& preferred_task_id, const std::string& preferred_condition, go::Error* err) {
  if (preferred_task_id.empty()) {
    Stmt stmt = db.Prepare(
        select + " WHERE t.workflow_id = ? AND t.node_id = ? AND t.status = 3 ORDER BY t.attempt_index DESC LIMIT 1",
        err);
    if (!*err) stmt.BindAll(workflow_id, node_id);
    return stmt;
  }
  Stmt stmt = db.Prepare(select + " WHERE t.task_id = ? AND t.workflow_id = ? AND t.node_id = ?" +
                             (preferred_condition.empty() ? "" : " AND " + preferred_condition),
                         err);
  if (!*err) stmt.BindAll(preferred_task_id, workflow_id, node_id);
  return stmt;
}

}  // namespace

go::Error ResolveSucceededTaskID(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                                 const std::string& node_id, const std::string& preferred_task_id,
                                 std::string* task_id) {
  go::Error err = store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error e;
    Stmt stmt = PrepareNodeTask(db, "SELECT t.task_id FROM tasks t", workflow_id, node_id, preferred_task_id,
                                "t.status = 3", &e);
    if (e) return e;
    if (go::Error row = stmt.StepRow()) return row;
    *task_id = stmt.Text(0);
    return nullptr;
  });
  if (go::Is(err, ErrNoRows())) return go::Errorf("%w for node %s/%s", ErrArchiveTaskMissing(), workflow_id, node_id);
  return err;
}

go::Error ReconstructSucceededTaskOutput(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                                         const std::string& node_id, const std::string& preferred_task_id,
                                         ReconstructedTaskOutput* out) {
  std::string task_id, node_type;
  int64_t status = 0, executor = 0;
  bool has_summary = false;
  int64_t complete = 0;
  go::Error err = store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error e;
    Stmt stmt = PrepareNodeTask(db,
                                "SELECT t.task_id, t.node_type, t.status, t.executor, s.is_complete, s.task_id IS NOT "
                                "NULL FROM tasks t LEFT JOIN io.tasks_io_summary s ON s.task_id = t.task_id",
                                workflow_id, node_id, preferred_task_id, "", &e);
    if (e) return e;
    if (go::Error row = stmt.StepRow()) return row;
    task_id = stmt.Text(0);
    node_type = stmt.Text(1);
    status = stmt.Int(2);
    executor = stmt.Int(3);
    complete = stmt.Int(4);
    has_summary = stmt.Int(5) == 1;
    return nullptr;
  });
  if (go::Is(err, ErrNoRows())) return go::Errorf("%w for node %s/%s", ErrArchiveTaskMissing(), workflow_id, node_id);
  if (err) return err;
  if (status != center::TASK_STATUS_SUCCEEDED) {
    return go::Errorf("%w: task %s status=%d", ErrArchiveTaskMissing(), task_id, status);
  }
  if (!has_summary) return go::Errorf("%w for task %s", ErrArchiveChunksMissing(), task_id);
  if (complete != 1) return go::Errorf("%w for task %s", ErrArchiveChunksIncomplete(), task_id);
  std::vector<TaskChunkMetadata> chunks;
  if (go::Error e = GetTaskChunksWithMetadata(store, ctx, task_id, &chunks)) return e;
  if (chunks.empty()) return go::Errorf("%w for task %s", ErrArchiveChunksMissing(), task_id);
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (chunks[i].seq != static_cast<int32_t>(i) || chunks[i].is_final != (i + 1 == chunks.size())) {
      return go::Errorf("%w for task %s at seq %d", ErrArchiveChunksIncomplete(), task_id, chunks[i].seq);
    }
  }
  const center::NodeType type = center::ParseNodeType(node_type);
  const auto exec = static_cast<center::ExecutorType>(executor);
  std::string merged;
  if (go::Error e = MergeTaskChunks(type, exec, chunks, &merged)) {
    return go::Errorf("%w for task %s: %v", ErrArchiveChunksInvalid(), task_id, e.Text());
  }
  const bool streaming = exec == center::EXECUTOR_TYPE_BREL && center::IsStreamingNodeType(type);
  if (merged.empty() || (!streaming && !nlohmann::json::accept(merged))) {
    return go::Errorf("%w for task %s", ErrArchiveChunksInvalid(), task_id);
  }
  out->task_id = task_id;
  out->output = std::move(merged);
  out->chunk_count = static_cast<int>(chunks.size());
  return nullptr;
}

go::Error LoadSucceededNodeOutput(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                                  const std::string& node_id, std::string* output, std::string* source) {
  int64_t status = 0, archive_status = 0;
  std::string archived_task_id;
  go::Error err = store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error e;
    Stmt stmt = db.Prepare(
        "SELECT status, archive_status, COALESCE(archived_task_id, '') FROM nodes WHERE workflow_id = ? AND node_id = ?",
        &e);
    if (e) return e;
    stmt.BindAll(workflow_id, node_id);
    if (go::Error row = stmt.StepRow()) return row;
    status = stmt.Int(0);
    archive_status = stmt.Int(1);
    archived_task_id = stmt.Text(2);
    return nullptr;
  });
  if (err) return err;
  if (status != center::NODE_STATUS_SUCCEEDED) return ErrNodeOutputNotSucceeded();
  NodeIOGCInfo marker;
  err = GetNodeIOGC(store, ctx, workflow_id, node_id, "output", &marker);
  if (!err) return ErrNodeOutputGCed();
  if (!go::Is(err, ErrNoRows())) return err;
  if (archive_status == center::ARCHIVE_STATUS_ARCHIVED) {
    err = GetNodePayload(store, ctx, workflow_id, node_id, "output", output);
    if (!err) {
      *source = "archive";
      return nullptr;
    }
    if (!go::Is(err, ErrNoRows())) return err;
  }
  ReconstructedTaskOutput rebuilt;
  if (go::Error e = ReconstructSucceededTaskOutput(store, ctx, workflow_id, node_id, archived_task_id, &rebuilt)) {
    return e;
  }
  *output = std::move(rebuilt.output);
  *source = "chunks_complete";
  return nullptr;
}

bool IsPermanentArchiveSourceError(const go::Error& err) {
  return go::Is(err, ErrArchiveTaskMissing()) || go::Is(err, ErrArchiveChunksMissing()) ||
         go::Is(err, ErrArchiveChunksIncomplete()) || go::Is(err, ErrArchiveChunksInvalid()) ||
         go::Is(err, ErrNodeOutputGCed());
}

}  // namespace norvik::storage
