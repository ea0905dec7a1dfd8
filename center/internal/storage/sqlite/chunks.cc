#include "center/internal/storage/sqlite/chunks.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "center/genpb/node_type.h"
#include "center/genpb/json_text.h"

namespace norvik::storage {

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

go::Error ReadChunks(Conn& db, const std::string& task_id, std::vector<TaskChunkMetadata>* chunks) {
  chunks->clear();
  go::Error err;
  Stmt stmt = db.Prepare(
      "SELECT seq, payload, is_final, bytes_size FROM io.tasks_io_chunks WHERE task_id = ? ORDER BY seq ASC", &err);
  if (err) return err;
  stmt.Bind(1, task_id);
  while (stmt.Step(&err)) {
    chunks->push_back({static_cast<int32_t>(stmt.Int(0)), stmt.Text(1), stmt.Int(2) == 1,
                       static_cast<int32_t>(stmt.Int(3))});
  }
  return err;
}

bool IsCompleteStream(const std::vector<TaskChunkMetadata>& chunks) {
  if (chunks.empty()) return false;
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (chunks[i].seq != static_cast<int32_t>(i)) return false;
    if (chunks[i].is_final != (i + 1 == chunks.size())) return false;
  }
  return true;
}

}  // namespace

go::Error SaveTaskChunkWithValidationTx(Tx& tx, const std::string& task_id, int32_t seq, const std::string& payload,
                                        bool is_final, int32_t bytes_size, center::ChunkAck* ack) {
  *ack = center::CHUNK_ACK_UNSPECIFIED;
  {
    go::Error err;
    Stmt stmt =
        tx.Prepare("SELECT status FROM tasks WHERE task_id = ? AND " + NotRebuildSource("tasks.workflow_id"), &err);
    if (err) return err;
    stmt.Bind(1, task_id);
    if (go::Error row_err = stmt.StepRow()) {
      if (go::Is(row_err, ErrNoRows())) {
        *ack = center::CHUNK_ACK_TASK_NOT_FOUND;
        return nullptr;
      }
      return row_err;
    }
    const int64_t status = stmt.Int(0);
    if (status != center::TASK_STATUS_DISPATCHED && status != center::TASK_STATUS_RUNNING) {
      *ack = center::CHUNK_ACK_TASK_NOT_FOUND;
      return nullptr;
    }
  }
  {
    go::Error err;
    Stmt stmt = tx.Prepare("SELECT payload, is_final FROM io.tasks_io_chunks WHERE task_id = ? AND seq = ?", &err);
    if (err) return err;
    stmt.Bind(1, task_id).Bind(2, seq);
    go::Error row_err = stmt.StepRow();
    if (!row_err) {
      const bool same = stmt.Text(0) == payload && (stmt.Int(1) == 1) == is_final;
      *ack = same ? center::CHUNK_ACK_DUPLICATE : center::CHUNK_ACK_OUT_OF_ORDER;
      return nullptr;
    }
    if (!go::Is(row_err, ErrNoRows())) return row_err;
  }
  bool in_order;
  {
    go::Error err;
    Stmt stmt = tx.Prepare("SELECT MAX(seq) FROM io.tasks_io_chunks WHERE task_id = ?", &err);
    if (err) return err;
    stmt.Bind(1, task_id);
    if (go::Error row_err = stmt.StepRow()) return row_err;
    if (stmt.IsNull(0)) {
      in_order = seq == 0;
    } else {
      // Compared as 32-bit numbers, as the worker counts them.
      in_order = seq == static_cast<int32_t>(static_cast<int32_t>(stmt.Int(0)) + 1u);
    }
  }
  if (!in_order) {
    *ack = center::CHUNK_ACK_OUT_OF_ORDER;
    return nullptr;
  }
  if (go::Error err = SaveTaskChunkTx(tx, task_id, seq, payload, is_final, bytes_size)) return err;
  *ack = center::CHUNK_ACK_ACCEPTED;
  return nullptr;
}

go::Error SaveTaskChunkTx(Tx& tx, const std::string& task_id, int32_t seq, const std::string& payload, bool is_final,
                          int32_t bytes_size) {
  const int64_t now = NowMs();
  if (go::Error err = tx.Exec(
          "INSERT OR REPLACE INTO io.tasks_io_chunks (task_id, seq, payload, is_final, bytes_size, created_at) "
          "VALUES (?, ?, ?, ?, ?, ?)",
          task_id, seq, payload, is_final ? 1 : 0, bytes_size, now)) {
    return err;
  }
  return tx.Exec(
      "INSERT INTO io.tasks_io_summary (task_id, total_chunks, total_bytes, is_complete, first_chunk_at, "
      "last_chunk_at) VALUES (?, 1, ?, ?, ?, ?) ON CONFLICT(task_id) DO UPDATE SET "
      "total_chunks = total_chunks + 1, total_bytes  = total_bytes + excluded.total_bytes, "
      "is_complete  = is_complete OR excluded.is_complete, last_chunk_at = excluded.last_chunk_at",
      task_id, bytes_size, is_final ? 1 : 0, now, now);
}

go::Error SaveTaskChunk(Storage& store, const go::Context& ctx, const std::string& task_id, int32_t seq,
                        const std::string& payload, bool is_final, int32_t bytes_size) {
  return store.ExecuteWrite(
      ctx, [&](Tx& tx) { return SaveTaskChunkTx(tx, task_id, seq, payload, is_final, bytes_size); });
}

go::Error DeleteTaskChunksTx(Tx& tx, const std::string& task_id) {
  if (go::Error err = tx.Exec("DELETE FROM io.tasks_io_chunks WHERE task_id = ?", task_id)) return err;
  return tx.Exec("DELETE FROM io.tasks_io_summary WHERE task_id = ?", task_id);
}

go::Error DeleteTaskChunks(Storage& store, const go::Context& ctx, const std::string& task_id) {
  return store.ExecuteWrite(ctx, [&](Tx& tx) { return DeleteTaskChunksTx(tx, task_id); });
}

go::Error GetTaskChunks(Storage& store, const go::Context& ctx, const std::string& task_id,
                        std::vector<std::string>* payloads) {
  payloads->clear();
  return store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error err;
    Stmt stmt = db.Prepare("SELECT payload FROM io.tasks_io_chunks WHERE task_id = ? ORDER BY seq ASC", &err);
    if (err) return err;
    stmt.Bind(1, task_id);
    while (stmt.Step(&err)) payloads->push_back(stmt.Text(0));
    return err;
  });
}

go::Error GetTaskChunksWithMetadata(Storage& store, const go::Context& ctx, const std::string& task_id,
                                    std::vector<TaskChunkMetadata>* chunks) {
  return store.Read(ctx, [&](Conn& db) { return ReadChunks(db, task_id, chunks); });
}

go::Error MergeTaskChunks(center::NodeType node_type, center::ExecutorType executor,
                          const std::vector<TaskChunkMetadata>& chunks, std::string* output) {
  output->clear();
  if (chunks.empty()) return nullptr;
  if (node_type == center::NODE_TYPE_TRANSCODE) {
    for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) {
      if (it->is_final) {
        *output = it->payload;
        break;
      }
    }
    return nullptr;
  }
  const bool streaming = executor == center::EXECUTOR_TYPE_BREL && center::IsStreamingNodeType(node_type);
  std::vector<nlohmann::json> objects;
  bool all_objects = true;
  for (const auto& chunk : chunks) {
    nlohmann::json value = nlohmann::json::parse(chunk.payload, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || !(value.is_object() || value.is_null())) {
      all_objects = false;
      break;
    }
    objects.push_back(std::move(value));
  }
  if (streaming && all_objects) {
    size_t start = 0;
    if (node_type == center::NODE_TYPE_ASR) {
      for (size_t i = objects.size(); i-- > 0;) {
        const auto& o = objects[i];
        if (o.is_object()) {
          auto it = o.find("replacePrevious");
          if (it != o.end() && it->is_boolean() && it->get<bool>()) {
            start = i;
            break;
          }
        }
      }
    }
    nlohmann::json array = nlohmann::json::array();
    for (size_t i = start; i < objects.size(); ++i) {
      nlohmann::json o = std::move(objects[i]);
      if (node_type == center::NODE_TYPE_ASR && o.is_object()) o.erase("replacePrevious");
      array.push_back(std::move(o));
    }
    *output = center::EncodeJson(array);
    return nullptr;
  }
  std::string joined;
  for (const auto& chunk : chunks) joined += chunk.payload;
  if (streaming) {
    nlohmann::json whole = nlohmann::json::parse(joined, nullptr, /*allow_exceptions=*/false);
    if (!whole.is_discarded() && (whole.is_object() || whole.is_null())) {
      *output = center::EncodeJson(nlohmann::json::array({whole}));
      return nullptr;
    }
  }
  *output = std::move(joined);
  return nullptr;
}

go::Error ConcatTaskChunks(Storage& store, const go::Context& ctx, const std::string& task_id, std::string* output) {
  center::NodeType node_type = center::NODE_TYPE_UNSPECIFIED;
  center::ExecutorType executor = center::EXECUTOR_TYPE_UNSPECIFIED;
  go::Error err = store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error e;
    Stmt stmt = db.Prepare("SELECT executor, node_type FROM tasks WHERE task_id = ?", &e);
    if (e) return e;
    stmt.Bind(1, task_id);
    if (go::Error row_err = stmt.StepRow()) return row_err;
    executor = static_cast<center::ExecutorType>(stmt.Int(0));
    node_type = center::ParseNodeType(stmt.Text(1));
    return nullptr;
  });
  if (err) return err;
  std::vector<TaskChunkMetadata> chunks;
  if (go::Error e = GetTaskChunksWithMetadata(store, ctx, task_id, &chunks)) return e;
  return MergeTaskChunks(node_type, executor, chunks, output);
}

go::Error GetCompletedActiveTaskIDs(Storage& store, const go::Context& ctx, std::vector<std::string>* task_ids) {
  task_ids->clear();
  std::vector<std::string> candidates;
  go::Error err = store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error e;
    Stmt stmt = db.Prepare(
        "SELECT t.task_id FROM tasks t JOIN nodes n ON n.workflow_id = t.workflow_id AND n.node_id = t.node_id "
        "JOIN io.tasks_io_summary s ON s.task_id = t.task_id "
        "WHERE t.status IN (1, 2) AND n.status IN (3, 4) AND n.current_task_id = t.task_id AND s.is_complete = 1 "
        "AND " + NotRebuildSource("t.workflow_id"),
        &e);
    if (e) return e;
    while (stmt.Step(&e)) candidates.push_back(stmt.Text(0));
    return e;
  });
  if (err) return err;
  std::vector<std::string> kept;
  for (const auto& id : candidates) {
    std::vector<TaskChunkMetadata> chunks;
    if (go::Error e = GetTaskChunksWithMetadata(store, ctx, id, &chunks)) return e;
    if (IsCompleteStream(chunks)) kept.push_back(id);
  }
  *task_ids = std::move(kept);
  return nullptr;
}

}  // namespace norvik::storage
