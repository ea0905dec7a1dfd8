#include "engine/services/vectorstore/write.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "engine/functions/zudivi/embedding.h"
#include "engine/internal/directoryscope/scope.h"
#include "engine/model/vss_access.h"
#include "engine/proxy/proxy.h"
#include "engine/services/vectorstore/opening.h"
#include "engine/services/vectorstore/schema.h"
#include "engine/tools/log/log.h"
#include "engine/utils/id_token.h"
#include "zrpc/errors/errors.h"

namespace engine::vectorstore {

namespace {

using Clock = std::chrono::steady_clock;

std::string Q(const std::string& name) { return "\"" + name + "\""; }

int64_t Micros(Clock::duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }
int64_t Millis(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

UpgradeHooks& TextUpgradeHooks() {
  static UpgradeHooks hooks;
  return hooks;
}
UpgradeHooks& ImageUpgradeHooks() {
  static UpgradeHooks hooks;
  return hooks;
}

go::Error CheckClipVector(const go::Context& ctx, size_t index, const float* values, size_t size, int dimension) {
  go::Error err;
  if (size == 0 || (dimension > 0 && size != static_cast<size_t>(dimension))) {
    err = zrpc::errors::Newf(1000, "clip %d has a vector of %d dimensions, the store holds %d", index, size, dimension);
  }
  for (size_t i = 0; !err && i < size; ++i) {
    if (!std::isfinite(values[i])) err = zrpc::errors::Newf(1000, "clip %d has a non-finite vector value at %d", index, i);
  }
  if (err) log::ErrorWithContextf(ctx, "%+v", err);
  return err;
}

namespace {

// The dimension the store's vector tables declare (0 when they disagree or there is none).
go::Error StoreDimension(const go::Context& ctx, const std::string& path, int* dimension) {
  *dimension = 0;
  return model::WithVSSReader(ctx, path, [&](model::VSSReader& reader) {
    return reader.WithShard("", [&](model::Conn& conn) { return model::ReadVectorDimension(ctx, conn, "main", dimension); });
  });
}

// A vector as the JSON array the vector table takes.
void AppendVector(std::string* out, const float* values, size_t size) {
  out->push_back('[');
  char buf[32];
  for (size_t i = 0; i < size; ++i) {
    if (i) out->push_back(',');
    const int n = std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(values[i]));
    out->append(buf, static_cast<size_t>(n));
  }
  out->push_back(']');
}

// Inserts the frames in one statement and gives their new ids in row order.
go::Error InsertFrames(const go::Context& ctx, model::Conn& conn, const std::string& table,
                       const std::vector<std::string>& columns, const std::vector<model::Args>& rows,
                       std::vector<int64_t>* ids) {
  std::string sql = "INSERT INTO " + Q(table) + " (";
  for (size_t i = 0; i < columns.size(); ++i) sql += (i ? ", " : "") + Q(columns[i]);
  sql += ") VALUES ";
  model::Args args;
  for (size_t r = 0; r < rows.size(); ++r) {
    sql += r ? ", (" : "(";
    for (size_t i = 0; i < columns.size(); ++i) sql += i ? ", ?" : "?";
    sql += ")";
    args.insert(args.end(), rows[r].begin(), rows[r].end());
  }
  sql += " RETURNING id";
  ids->clear();
  go::Error err = conn.Query(ctx, sql, args, [&](const model::Row& row) {
    ids->push_back(row.Int(0));
    return go::Error();
  });
  // Rows of one insert take increasing ids in their order; RETURNING does not promise an order.
  std::sort(ids->begin(), ids->end());
  return err;
}

template <typename Clip>
go::Error InsertVectors(const go::Context& ctx, model::Conn& conn, const std::string& table, const std::vector<int64_t>& ids,
                        const std::vector<const Clip*>& clips, bool image, std::string* statement) {
  std::string& sql = *statement;
  sql = "INSERT INTO " + table + "(rowid, headline_embedding) VALUES ";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) sql += ", \n";
    sql += "(" + std::to_string(ids[i]) + ", '";
    if constexpr (std::is_same_v<Clip, ::clip::AddClipsRequest::Clip>) {
      AppendVector(&sql, clips[i]->embedding().data(), clips[i]->embedding_size());
    } else {
      AppendVector(&sql, clips[i]->contentembedding().data(), clips[i]->contentembedding_size());
    }
    sql += "')";
  }
  if (image) sql += ";";
  return conn.Exec(ctx, sql);
}

// Whether the frame table holds a live frame of status 2.
go::Error HasSearchable(const go::Context& ctx, model::Conn& conn, const std::string& table, bool* found) {
  *found = false;
  go::Error err = conn.QueryRow(ctx, "SELECT 1 FROM " + Q(table) + " WHERE deleted_at IS NULL AND status = ? LIMIT 1",
                                {int64_t{kSearchableStatus}}, [&](const model::Row&) { *found = true; });
  if (go::Is(err, model::ErrNoRows())) return go::Error();
  return err;
}

std::string ShardTable(const char* base, int32_t index) {
  return index == 0 ? std::string(base) : std::string(base) + "_" + std::to_string(index);
}

std::string Token(int64_t id) {
  std::string token;
  utils::EncodeID(id, utils::IDKey(), &token);
  return token;
}

// The (file hash code, asset path) pairs of a status batch grouped by status, the later entry
// of a pair winning.
template <typename Data>
std::map<int32_t, std::string> StatusGroups(const std::vector<std::shared_ptr<Data>>& entries) {
  std::map<std::pair<std::string, std::string>, int32_t> latest;
  for (const auto& e : entries) latest[{e->filehashcode(), e->assetpath()}] = e->status();
  std::map<int32_t, nlohmann::json> groups;
  for (const auto& [pair, status] : latest) groups[status].push_back({pair.first, pair.second});
  std::map<int32_t, std::string> out;
  for (auto& [status, list] : groups) out[status] = list.dump();
  return out;
}

const char* kPairMatch =
    "(file_hashcode, asset_path) IN (SELECT json_extract(value, '$[0]'), json_extract(value, '$[1]') FROM json_each(?))";

void AddChanged(model::ChangedTables* changed, const std::string& table) {
  if (!*changed) *changed = std::vector<std::string>();
  if (std::find((*changed)->begin(), (*changed)->end(), table) == (*changed)->end()) (*changed)->push_back(table);
}

}  // namespace

void TextWALMaintenance::run(const go::Context& ctx, const std::string& db_path, TimePoint now,
                             std::chrono::seconds interval, int64_t threshold) {
  if (lastCheck && now - *lastCheck < interval) return;
  lastCheck = now;
  const std::string wal = db_path + "-wal";
  struct stat st {};
  if (::stat(wal.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    log::ErrorWithContextf(ctx, "text WAL stat failed: db=%s: %+v", db_path, go::Errorf("stat %s: %s", wal, std::strerror(errno)));
    return;
  }
  const int64_t wal_bytes = st.st_size;
  if (wal_bytes < threshold) return;
  const auto start = Clock::now();
  sqlite3* db = nullptr;
  const std::string uri = "file:" + db_path + "?mode=rw";
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
    log::ErrorWithContextf(ctx, "text WAL maintenance connection failed: db=%s: %+v", db_path,
                           go::New(db ? sqlite3_errmsg(db) : "out of memory"));
    sqlite3_close(db);
    return;
  }
  sqlite3_busy_timeout(db, 0);
  model::Conn conn(db);
  int64_t busy = 0, frames = 0, checkpointed = 0;
  go::Error err = conn.QueryRow(ctx, "PRAGMA wal_checkpoint(TRUNCATE)", {}, [&](const model::Row& r) {
    busy = r.Int(0);
    frames = r.Int(1);
    checkpointed = r.Int(2);
  });
  const int64_t elapsed = Millis(Clock::now() - start);
  if (err) {
    log::ErrorWithContextf(ctx, "text WAL checkpoint failed: db=%s wal_bytes=%d: %+v", db_path, wal_bytes, err);
  } else if (busy != 0) {
    log::WarnWithContextf(ctx,
                          "text WAL checkpoint blocked; retry after interval: db=%s wal_bytes=%d frames=%d checkpointed=%d "
                          "elapsed_ms=%d",
                          db_path, wal_bytes, frames, checkpointed, elapsed);
  } else {
    log::InfoWithContextf(ctx, "text WAL truncated: db=%s previous_bytes=%d elapsed_ms=%d", db_path, wal_bytes, elapsed);
  }
  if (sqlite3_close(db) != SQLITE_OK) {
    log::ErrorWithContextf(ctx, "text WAL maintenance close failed: db=%s: %+v", db_path, go::New(sqlite3_errmsg(db)));
  }
}

// The add, status and remove requests of both stores share their validation and queueing.
namespace {

template <typename Queue, typename Write, typename Data>
go::Error AddChunks(const go::Context& ctx, Queue& queue, const std::string& path, const Data& data, bool text,
                    std::vector<std::string>* tokens) {
  constexpr size_t kChunk = 100;
  const std::string key = path + "/insert";
  for (size_t begin = 0; begin < static_cast<size_t>(data.clip_size()); begin += kChunk) {
    const size_t end = std::min(begin + kChunk, static_cast<size_t>(data.clip_size()));
    std::vector<writequeue::Future> futures;
    go::Error first;
    for (size_t i = begin; i < end; ++i) {
      auto one = std::make_shared<Data>();
      one->set_filehashcode(data.filehashcode());
      one->set_assetpath(data.assetpath());
      *one->add_clip() = data.clip(static_cast<int>(i));
      int64_t bytes = static_cast<int64_t>(data.filehashcode().size() + data.assetpath().size()) + 256;
      if constexpr (std::is_same_v<Data, ::vlm::AddClipsRequest::Data>) {
        one->set_status(data.status());
        one->set_sourcetype(data.sourcetype());
        bytes += 4 * static_cast<int64_t>(one->clip(0).contentembedding_size()) +
                 static_cast<int64_t>(one->clip(0).contenttype().size());
      } else {
        bytes += 4 * static_cast<int64_t>(one->clip(0).embedding_size());
      }
      (void)text;
      Write w;
      w.path = path;
      w.insert = std::move(one);
      writequeue::Future f;
      if ((first = queue.Submit(ctx, key, std::move(w), bytes, &f))) break;
      futures.push_back(f);
    }
    for (const auto& f : futures) {
      std::string token;
      go::Error err = f.Wait(&token);
      if (err && !first) first = err;
      if (!err) tokens->push_back(std::move(token));
    }
    if (first) return first;
  }
  return go::Error();
}

// Validates the clips of an add request before anything is queued.
template <typename Data>
go::Error CheckAdd(const go::Context& ctx, const std::string& path, const Data* data) {
  if (data == nullptr || data->filehashcode().empty() || data->clip_size() == 0) {
    return zrpc::errors::New(1000, "file hash code and clips are required");
  }
  int dimension = 0;
  if (go::Error err = StoreDimension(ctx, path, &dimension)) {
    log::WarnWithContextf(ctx, "failed to read the vector dimension of %s: %+v", path, err);
  }
  for (int i = 0; i < data->clip_size(); ++i) {
    const auto& clip = data->clip(i);
    if constexpr (std::is_same_v<Data, ::vlm::AddClipsRequest::Data>) {
      if (go::Error err = CheckClipVector(ctx, i, clip.contentembedding().data(), clip.contentembedding_size(), dimension)) {
        return err;
      }
    } else {
      if (go::Error err = CheckClipVector(ctx, i, clip.embedding().data(), clip.embedding_size(), dimension)) return err;
    }
  }
  return go::Error();
}

template <typename Queue, typename Write>
go::Error SubmitOne(const go::Context& ctx, Queue& queue, const std::string& key, Write w, int64_t bytes) {
  writequeue::Future f;
  if (go::Error err = queue.Submit(ctx, key, std::move(w), bytes, &f)) return err;
  return f.Wait(nullptr);
}

}  // namespace

}  // namespace engine::vectorstore

namespace engine::vlm {

using namespace engine::vectorstore;

Controller::Controller() = default;

Controller& TextController() {
  static Controller* controller = new Controller();
  return *controller;
}

go::Error Controller::addClips(const go::Context& ctx, const ::vlm::AddClipsRequest* req, ::vlm::AddClipsResponse::Data* out) {
  const ::vlm::AddClipsRequest::Data* data = req && req->has_data() ? &req->data() : nullptr;
  if (go::Error err = CheckAdd(ctx, kTextStorePath, data)) return err;
  std::vector<std::string> tokens;
  if (go::Error err = AddChunks<writequeue::Queue<queuedWrite>, queuedWrite>(ctx, writer(), kTextStorePath, *data, true, &tokens)) {
    return err;
  }
  for (auto& t : tokens) out->add_clipid(std::move(t));
  return go::Error();
}

go::Error Controller::UpdateClipsStatus(const go::Context& ctx, const ::vlm::UpdateClipsStatusRequest* req) {
  if (!req || !req->has_data() || req->data().filehashcode().empty() || req->data().assetpath().empty()) {
    return zrpc::errors::New(1000, "file hash code and asset path are required");
  }
  queuedWrite w;
  w.path = kTextStorePath;
  w.status = std::make_shared<::vlm::UpdateClipsStatusRequest::Data>(req->data());
  const int64_t bytes = static_cast<int64_t>(req->data().filehashcode().size() + req->data().assetpath().size()) + 256;
  return SubmitOne(ctx, writer(), std::string(kTextStorePath) + "/status", std::move(w), bytes);
}

go::Error Controller::remove(const go::Context& ctx, const ::vlm::RemoveRequest* req) {
  if (!req || !req->has_data() || req->data().assetpath().empty()) return zrpc::errors::New(1000, "asset path is required");
  queuedWrite w;
  w.path = kTextStorePath;
  w.remove = req;
  const int64_t bytes = static_cast<int64_t>(req->data().assetpath().size()) + 256;
  return SubmitOne(ctx, writer(), std::string(kTextStorePath) + "/remove", std::move(w), bytes);
}

go::Error Controller::writeClips(const go::Context& ctx, const std::string& path, const std::vector<queuedWrite>& batch,
                                 std::vector<std::string>* tokens) {
  const auto t0 = Clock::now();
  std::vector<const ::vlm::AddClipsRequest::Clip*> clips;
  std::vector<model::Args> rows;
  const std::string now = Now();
  for (const auto& w : batch) {
    const auto& d = *w.insert;
    const auto& c = d.clip(0);
    clips.push_back(&c);
    rows.push_back({now, now, d.filehashcode(), d.assetpath(), int64_t{c.start()}, int64_t{c.end()}, c.contenttype(),
                    int64_t{d.status()}, static_cast<double>(c.confidence()), int64_t{d.sourcetype()}, int64_t{c.pos()}});
  }
  const std::string first_hash = batch.front().insert->filehashcode();
  std::unique_lock<std::mutex> lock(textMutex);
  const auto t_locked = Clock::now();
  Clock::duration conn_d{}, begin_d{}, shard_d{}, body_d{}, commit_d{}, maint_d{};
  Clock::time_point tx_start;
  std::vector<int64_t> ids;
  go::Error err = model::WithVSSWriteConn(ctx, path, [&](model::Conn& conn, model::ChangedTables* changed) -> go::Error {
    conn_d = Clock::now() - t_locked;
    tx_start = Clock::now();
    *changed = std::vector<std::string>();
    Clock::time_point body_end;
    go::Error txerr = conn.Tx(ctx, [&](model::Conn& tx) -> go::Error {
      const auto b0 = Clock::now();
      begin_d = b0 - tx_start;
      go::Error e;
      const int32_t shard = getOrCreateActiveShardIndex(ctx, tx, &e);
      shard_d = Clock::now() - b0;
      if (shard < 0) {
        log::ErrorWithContextf(ctx, "failed to get active shard index: %+v", e);
        return e;
      }
      const std::string frames = ShardTable(kTextStore.frame0, shard);
      const std::string vectors = ShardTable(kTextStore.vector0, shard);
      AddChanged(changed, vectors);
      log::InfoWithContextf(ctx, "inserting %d clips into shard %d (table: %s)", clips.size(), shard, frames);
      const auto i0 = Clock::now();
      if ((e = InsertFrames(ctx, tx, frames,
                            {"created_at", "updated_at", "file_hashcode", "asset_path", "start", "end", "content_type",
                             "status", "confidence", "source_type", "pos"},
                            rows, &ids))) {
        log::ErrorWithContextf(ctx, "failed to create videoFrames in batch size %d for file %s in shard %d: %+v",
                               clips.size(), first_hash, shard, e);
        return e;
      }
      std::string statement;
      if ((e = InsertVectors(ctx, tx, vectors, ids, clips, false, &statement))) {
        log::ErrorWithContextf(ctx, "failed to insert embeddings into %s: %+v", vectors, e);
        return e;
      }
      if ((e = incrementShardRecordCount(ctx, tx, shard, static_cast<int64_t>(clips.size())))) {
        log::ErrorWithContextf(ctx, "failed to increment shard record count: %+v", e);
        return e;
      }
      body_d = Clock::now() - i0;
      body_end = Clock::now();
      return go::Error();
    });
    if (txerr) {
      log::ErrorWithContextf(ctx, "AddClips transaction failed: file=%s clips=%d: %+v", first_hash, clips.size(), txerr);
      *changed = std::nullopt;
      return txerr;
    }
    commit_d = Clock::now() - body_end;
    const auto m0 = Clock::now();
    const char* file = sqlite3_db_filename(conn.raw(), "main");
    if (file && *file) walMaintenance.run(ctx, file, clock(), std::chrono::seconds(30), walThreshold);
    maint_d = Clock::now() - m0;
    return go::Error();
  });
  const auto tx_d = Clock::now() - t_locked;
  lock.unlock();
  log::InfoWithContextf(ctx, "vlm addClips timing: clips=%d lock_wait_ms=%d tx_ms=%d write_ms=%d commit_ms=%d total_ms=%d",
                        clips.size(), Millis(t_locked - t0), Millis(tx_d), Millis(body_d), Millis(commit_d),
                        Millis(Clock::now() - t0));
  log::InfoWithContextf(ctx,
                        "vlm addClips detail: lock_us=%d conn_us=%d begin_us=%d shard_us=%d insert_us=%d commit_us=%d "
                        "maintenance_us=%d",
                        Micros(t_locked - t0), Micros(conn_d), Micros(begin_d), Micros(shard_d), Micros(body_d),
                        Micros(commit_d), Micros(maint_d));
  if (err) {
    log::ErrorWithContextf(ctx, "AddClips database write failed: file=%s: %+v", first_hash, err);
    return err;
  }
  UpgradeHooks& hooks = TextUpgradeHooks();
  if (hooks.Active() && hooks.on_clip_added) {
    for (const auto& w : batch) {
      const auto& d = *w.insert;
      const auto& c = d.clip(0);
      hooks.on_clip_added(ctx, FrameKey{d.filehashcode(), c.start(), c.end(), c.contenttype(), d.sourcetype(), c.pos()});
    }
  }
  tokens->clear();
  for (int64_t id : ids) tokens->push_back(Token(id));
  return go::Error();
}

go::Error Controller::writeStatuses(const go::Context& ctx, const std::vector<queuedWrite>& batch) {
  std::vector<std::shared_ptr<::vlm::UpdateClipsStatusRequest::Data>> entries;
  for (const auto& w : batch) entries.push_back(w.status);
  const auto groups = StatusGroups(entries);
  std::lock_guard<std::mutex> lock(textMutex);
  return model::WithVSSWriteConn(ctx, batch.front().path, [&](model::Conn& conn, model::ChangedTables* changed) {
    *changed = std::vector<std::string>();
    std::vector<std::string> found;
    go::Error err = conn.Tx(ctx, [&](model::Conn& tx) -> go::Error {
      std::vector<ShardRow> shards;
      if (go::Error e = AllShards(ctx, tx, kTextStore, &shards)) return e;
      for (const ShardRow& shard : shards) {
        bool lowered = false;
        for (const auto& [status, pairs] : groups) {
          if (go::Error e = tx.Exec(ctx,
                                    "UPDATE " + Q(shard.table_name) + " SET status = ?, updated_at = ? WHERE 1 = 0 OR " +
                                        kPairMatch,
                                    {int64_t{status}, Now(), pairs})) {
            return e;
          }
          if (status != kSearchableStatus && sqlite3_changes(tx.raw()) > 0) lowered = true;
        }
        if (!lowered) continue;
        bool searchable = false;
        if (go::Error e = HasSearchable(ctx, tx, shard.table_name, &searchable)) return e;
        if (!searchable) found.push_back(shard.vector_table);
      }
      return go::Error();
    });
    for (const auto& t : found) AddChanged(changed, t);
    return err;
  });
}

go::Error Controller::removeDirect(const go::Context& ctx, const ::vlm::RemoveRequest& req) {
  if (req.data().assetpath().empty()) {
    go::Error err = zrpc::errors::New(1000, "asset path is empty");
    log::ErrorWithContextf(ctx, "%+v", err);
    return err;
  }
  ::clip::RemoveRequest image;
  *image.mutable_head() = req.head();
  image.mutable_data()->set_assetpath(req.data().assetpath());
  if (go::Error err = proxy::clip::Remove(ctx, &image)) return err;
  return removeClips(ctx, req.data().assetpath());
}

go::Error Controller::removeClips(const go::Context& ctx, const std::string& asset_path) {
  std::lock_guard<std::mutex> lock(textMutex);
  std::string cond;
  model::Args cond_args;
  directoryscope::EqualPathSQL("asset_path", asset_path, &cond, &cond_args);
  return model::WithVSSWriteConn(ctx, kTextStorePath, [&](model::Conn& conn, model::ChangedTables* changed) -> go::Error {
    *changed = std::vector<std::string>();
    std::vector<ShardRow> shards;
    if (go::Error err = AllShards(ctx, conn, kTextStore, &shards)) return err;
    UpgradeHooks& hooks = TextUpgradeHooks();
    const bool job = hooks.Active();
    int64_t total = 0;
    for (const ShardRow& shard : shards) {
      std::vector<FrameKey> keys;
      if (job) {
        go::Error err = conn.Query(ctx,
                                   "SELECT file_hashcode, start, \"end\", content_type, source_type, pos FROM " +
                                       Q(shard.table_name) + " WHERE " + cond + " AND deleted_at IS NULL",
                                   cond_args, [&](const model::Row& r) {
                                     keys.push_back(FrameKey{r.Text(0), static_cast<int32_t>(r.Int(1)),
                                                             static_cast<int32_t>(r.Int(2)), r.Text(3),
                                                             static_cast<int32_t>(r.Int(4)), static_cast<int32_t>(r.Int(5))});
                                     return go::Error();
                                   });
        if (err) log::ErrorWithContextf(ctx, "failed to read frame keys before delete from shard %d: %+v", shard.shard_index, err);
      }
      model::Args args = {Now()};
      args.insert(args.end(), cond_args.begin(), cond_args.end());
      if (go::Error err = conn.Exec(ctx,
                                    "UPDATE " + Q(shard.table_name) + " SET deleted_at = ? WHERE " + cond +
                                        " AND deleted_at IS NULL",
                                    args)) {
        log::ErrorWithContextf(ctx, "failed to soft delete from shard %d: %+v", shard.shard_index, err);
        continue;
      }
      const int64_t rows = sqlite3_changes(conn.raw());
      if (rows == 0) continue;
      total += rows;
      log::InfoWithContextf(ctx, "soft deleted %d clips from shard %d", rows, shard.shard_index);
      if (go::Error err = incrementShardRecordCount(ctx, conn, shard.shard_index, -rows)) {
        log::WarnWithContextf(ctx, "failed to decrement shard record count: %+v", err);
      }
      bool searchable = false;
      if (go::Error err = HasSearchable(ctx, conn, shard.table_name, &searchable)) return err;
      if (!searchable) AddChanged(changed, shard.vector_table);
      if (hooks.on_clips_removed && !keys.empty()) hooks.on_clips_removed(ctx, keys);
    }
    log::InfoWithContextf(ctx, "soft deleted total %d clips for asset_path=%s from %d shards", total, asset_path,
                          shards.size());
    return go::Error();
  });
}

}  // namespace engine::vlm

namespace engine::clip {

using namespace engine::vectorstore;

Controller& ImageController() {
  static Controller* controller = new Controller();
  return *controller;
}

go::Error Controller::addClips(const go::Context& ctx, const ::clip::AddClipsRequest* req, ::clip::AddClipsResponse::Data* out) {
  const ::clip::AddClipsRequest::Data* data = req && req->has_data() ? &req->data() : nullptr;
  const std::string path = ImageStorePath();
  if (go::Error err = CheckAdd(ctx, path, data)) return err;
  std::vector<std::string> tokens;
  if (go::Error err = AddChunks<writequeue::Queue<queuedWrite>, queuedWrite>(ctx, writer(), path, *data, false, &tokens)) {
    return err;
  }
  for (auto& t : tokens) out->add_clipid(std::move(t));
  return go::Error();
}

go::Error Controller::UpdateImageClipsStatus(const go::Context& ctx, const ::clip::UpdateImageClipsStatusRequest* req) {
  if (!req || !req->has_data() || req->data().filehashcode().empty() || req->data().assetpath().empty()) {
    return zrpc::errors::New(1000, "file hash code and asset path are required");
  }
  queuedWrite w;
  w.path = ImageStorePath();
  w.status = std::make_shared<::clip::UpdateImageClipsStatusRequest::Data>(req->data());
  const int64_t bytes = static_cast<int64_t>(req->data().filehashcode().size() + req->data().assetpath().size()) + 256;
  return SubmitOne(ctx, writer(), w.path + "/status", std::move(w), bytes);
}

go::Error Controller::remove(const go::Context& ctx, const ::clip::RemoveRequest* req) {
  if (!req || !req->has_data() || req->data().assetpath().empty()) return zrpc::errors::New(1000, "asset path is required");
  queuedWrite w;
  w.path = ImageStorePath();
  w.remove = req;
  const int64_t bytes = static_cast<int64_t>(req->data().assetpath().size()) + 256;
  return SubmitOne(ctx, writer(), w.path + "/remove", std::move(w), bytes);
}

go::Error Controller::add(const go::Context& ctx) {
  go::Error err = zrpc::errors::New(1003, "not supported");
  log::ErrorWithContextf(ctx, "%+v", err);
  return err;
}

go::Error Controller::writeClips(const go::Context& ctx, const std::string& path, const std::vector<queuedWrite>& batch,
                                 std::vector<std::string>* tokens) {
  const auto t0 = Clock::now();
  std::vector<const ::clip::AddClipsRequest::Clip*> clips;
  std::vector<model::Args> rows;
  const std::string now = Now();
  for (const auto& w : batch) {
    const auto& d = *w.insert;
    const auto& c = d.clip(0);
    clips.push_back(&c);
    rows.push_back({now, now, d.filehashcode(), d.assetpath(), int64_t{c.start()}, int64_t{c.end()}, int64_t{0},
                    int64_t{c.pos()}});
  }
  const std::string first_hash = batch.front().insert->filehashcode();
  std::lock_guard<std::mutex> lock(crossMutex);
  std::vector<int64_t> ids;
  go::Error err = model::WithVSSWriteConn(ctx, path, [&](model::Conn& conn, model::ChangedTables* changed) -> go::Error {
    go::Error txerr = conn.Tx(ctx, [&](model::Conn& tx) -> go::Error {
      if (go::Error e = InsertFrames(ctx, tx, kImageStore.frame0,
                                     {"created_at", "updated_at", "file_hashcode", "asset_path", "start", "end", "status", "pos"},
                                     rows, &ids)) {
        log::ErrorWithContextf(ctx, "failed to create videoFrames in batch size %d for file %s: %+v", clips.size(), first_hash, e);
        return e;
      }
      std::string statement;
      go::Error e = InsertVectors(ctx, tx, kImageStore.vector0, ids, clips, true, &statement);
      log::DebugWithContextf(ctx, "addClips sqlStmt: %s", statement);
      if (e) log::ErrorWithContextf(ctx, "exec %s: %+v", statement, e);
      return e;
    });
    if (txerr) {
      std::string records;
      for (const auto& w : batch) records += (records.empty() ? "" : " ") + w.insert->ShortDebugString();
      log::ErrorWithContextf(ctx, "failed to add video frames [%s]: %+v", records, txerr);
      *changed = std::nullopt;
      return txerr;
    }
    if (go::Error e = conn.Exec(ctx, "PRAGMA wal_checkpoint(PASSIVE);")) {
      log::WarnWithContextf(ctx, "failed to wal checkpoint: %+v", e);
    }
    *changed = std::vector<std::string>{kImageStore.vector0};
    return go::Error();
  });
  log::DebugWithContextf(ctx, "cost %dms to exec cross db's addClips", Millis(Clock::now() - t0));
  if (err) return err;
  UpgradeHooks& hooks = ImageUpgradeHooks();
  if (hooks.Active() && hooks.on_clip_added) {
    for (const auto& w : batch) {
      const auto& d = *w.insert;
      const auto& c = d.clip(0);
      hooks.on_clip_added(ctx, FrameKey{d.filehashcode(), c.start(), c.end(), "", 0, c.pos()});
    }
  }
  tokens->clear();
  for (int64_t id : ids) tokens->push_back(Token(id));
  return go::Error();
}

go::Error Controller::writeStatuses(const go::Context& ctx, const std::vector<queuedWrite>& batch) {
  std::vector<std::shared_ptr<::clip::UpdateImageClipsStatusRequest::Data>> entries;
  for (const auto& w : batch) entries.push_back(w.status);
  const auto groups = StatusGroups(entries);
  std::lock_guard<std::mutex> lock(crossMutex);
  return model::WithVSSWriteConn(ctx, batch.front().path, [&](model::Conn& conn, model::ChangedTables* changed) {
    *changed = std::vector<std::string>();
    bool report = false;
    go::Error err = conn.Tx(ctx, [&](model::Conn& tx) -> go::Error {
      bool lowered = false;
      for (const auto& [status, pairs] : groups) {
        if (go::Error e = tx.Exec(ctx,
                                  std::string("UPDATE ") + Q(kImageStore.frame0) +
                                      " SET status = ? WHERE deleted_at IS NULL AND (1 = 0 OR " + kPairMatch + ")",
                                  {int64_t{status}, pairs})) {
          return e;
        }
        if (status != kSearchableStatus && sqlite3_changes(tx.raw()) > 0) lowered = true;
      }
      if (!lowered) return go::Error();
      bool searchable = false;
      if (go::Error e = HasSearchable(ctx, tx, kImageStore.frame0, &searchable)) return e;
      report = !searchable;
      return go::Error();
    });
    if (report) AddChanged(changed, kImageStore.vector0);
    return err;
  });
}

go::Error Controller::removeDirect(const go::Context& ctx, const ::clip::RemoveRequest& req) {
  const std::string& asset_path = req.data().assetpath();
  if (asset_path.empty()) {
    go::Error err = zrpc::errors::New(1000, "videoURL is empty");
    log::ErrorWithContextf(ctx, "%+v", err);
    return err;
  }
  std::lock_guard<std::mutex> lock(crossMutex);
  std::string cond;
  model::Args cond_args;
  directoryscope::EqualPathSQL("asset_path", asset_path, &cond, &cond_args);
  UpgradeHooks& hooks = ImageUpgradeHooks();
  std::vector<FrameKey> keys;
  const std::string path = ImageStorePath();
  go::Error err = model::WithVSSWriteConn(ctx, path, [&](model::Conn& conn, model::ChangedTables* changed) -> go::Error {
    *changed = std::vector<std::string>();
    if (hooks.Active()) {
      go::Error e = conn.Query(ctx,
                               std::string("SELECT file_hashcode, start, \"end\", pos FROM ") + Q(kImageStore.frame0) +
                                   " WHERE " + cond + " AND deleted_at IS NULL",
                               cond_args, [&](const model::Row& r) {
                                 keys.push_back(FrameKey{r.Text(0), static_cast<int32_t>(r.Int(1)),
                                                         static_cast<int32_t>(r.Int(2)), "", 0,
                                                         static_cast<int32_t>(r.Int(3))});
                                 return go::Error();
                               });
      if (e) log::WarnWithContextf(ctx, "failed to read frame keys before delete for asset_path=%s: %+v", asset_path, e);
    }
    model::Args args = {Now()};
    args.insert(args.end(), cond_args.begin(), cond_args.end());
    if (go::Error e = conn.Exec(ctx,
                                std::string("UPDATE ") + Q(kImageStore.frame0) + " SET deleted_at = ? WHERE " + cond +
                                    " AND deleted_at IS NULL",
                                args)) {
      log::ErrorWithContextf(ctx, "failed to soft delete clips: %+v", e);
      return e;
    }
    const int64_t rows = sqlite3_changes(conn.raw());
    log::InfoWithContextf(ctx,
                          "soft deleted %d clips for asset_path=%s. Corresponding vectors are now orphaned but will be "
                          "excluded from queries.",
                          rows, asset_path);
    if (rows == 0) return go::Error();
    bool searchable = false;
    if (go::Error e = HasSearchable(ctx, conn, kImageStore.frame0, &searchable)) return e;
    if (!searchable) AddChanged(changed, kImageStore.vector0);
    return go::Error();
  });
  if (err) return err;
  if (hooks.on_clip_removed) {
    for (const FrameKey& key : keys) hooks.on_clip_removed(ctx, key);
  }
  return go::Error();
}

go::Error Controller::addImageClip(const go::Context& ctx, const ::clip::AddImageClipRequest* req) {
  if (!req || !req->has_data() || req->data().imageurl().empty()) {
    go::Error err = zrpc::errors::New(1000, "image url is empty");
    log::ErrorWithContextf(ctx, "%+v", err);
    return err;
  }
  const auto& d = req->data();
  log::DebugWithContextf(ctx, "req.Data.ImageURL: %+v", d.imageurl());
  zudivi::Vector vector;
  int64_t in = 0, out = 0;
  if (go::Error err = zudivi::SendImageEmbedding(ctx, d.imageurl(), &vector, &in, &out)) return err;
  proxy::clip::ClipVisualClip clip{d.start(), d.end(), std::move(vector), d.pos()};
  std::vector<std::string> ids;
  if (go::Error err = proxy::clip::AddClipsEx(ctx, d.filehashcode(), d.assetpath(), {clip}, &ids)) {
    log::WarnWithContextf(ctx, "failed to addclips: %+v", err);
  }
  return go::Error();
}

}  // namespace engine::clip
