#include "engine/services/vectorstore/query.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include "engine/internal/directoryscope/scope.h"
#include "engine/model/directory_search.h"
#include "engine/model/vss_access.h"
#include "engine/services/vectorstore/opening.h"
#include "engine/tools/log/log.h"
#include "engine/utils/id_token.h"
#include "engine/utils/text.h"
#include "engine/utils/vectors.h"
#include "zrpc/errors/errors.h"

namespace engine::vectorstore {

namespace {

constexpr float kScoreBound = 1.2f;
constexpr int kTextSearchBreadth = 512;
constexpr int kMaxParallelShards = 10;

std::string Q(const std::string& name) { return "\"" + name + "\""; }

// A score bound as the double that the native functions' JSON writes for that float (9
// significant digits), so that a row whose score equals the bound compares equal in SQL.
double Bound(float v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
  return std::strtod(buf, nullptr);
}

std::string Marks(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

struct StoreQuery {
  const StoreKind* kind = nullptr;
  std::string path;
  std::vector<float> embedding;
  int32_t page_size = 0;
  float min = 0;
  float max = 0;
  float decay = 10;
  std::vector<std::string> asset_paths;
  std::vector<std::string> content_types;
  std::vector<int32_t> source_types;
  std::vector<std::string> folders;
  directoryscope::Cursor* cursor = nullptr;
};

struct ShardResult {
  int32_t shard_index = 0;
  std::vector<Clip> clips;
  go::Error err;
};

// A frame row from column `at`: created_at, file_hashcode, start, end, (text store)
// content_type and source_type, then the score and pos in the statement's order.
Clip ScanFrame(const model::Row& r, int at, bool text, bool score_first) {
  Clip c;
  c.CreatedAt = r.Text(at);
  c.FileHashcode = r.Text(at + 1);
  c.Start = static_cast<int32_t>(r.Int(at + 2));
  c.End = static_cast<int32_t>(r.Int(at + 3));
  at += 4;
  if (text) {
    c.ContentType = r.Text(at);
    c.SourceType = static_cast<int32_t>(r.Int(at + 1));
    at += 2;
  }
  c.Score = static_cast<float>(r.Double(score_first ? at : at + 1));
  c.Pos = static_cast<int32_t>(r.Int(score_first ? at + 1 : at));
  return c;
}

go::Error CheckEmbedding(const go::Context& ctx, const StoreKind& kind, const ShardRow& shard, int32_t limit,
                         const std::vector<float>& embedding) {
  const char* name = kind.text ? "text" : "image";
  if (!utils::IsIdentifier(shard.table_name) || !utils::IsIdentifier(shard.vector_table) || limit <= 0) {
    go::Error err = zrpc::errors::Newf(1000, std::string("invalid ") + name + " vector query: frame=%q vector=%q limit=%d",
                                       shard.table_name, shard.vector_table, limit);
    log::ErrorWithContextf(ctx, "%+v", err);
    return err;
  }
  go::Error err;
  if (embedding.empty()) err = zrpc::errors::New(1200, std::string("empty ") + name + " query embedding");
  for (size_t i = 0; !err && i < embedding.size(); ++i) {
    if (!std::isfinite(embedding[i])) {
      err = zrpc::errors::Newf(1200, std::string("non-finite ") + name + " query embedding at position %d", i);
    }
  }
  if (err) {
    log::ErrorWithContextf(ctx, kind.text ? "invalid text query embedding for %s: %+v" : "invalid image query embedding for %s: %v",
                           shard.vector_table, err);
  }
  return err;
}

// The nearest-neighbour statement of one shard, outside a folder scope.
go::Error QueryShard(const go::Context& ctx, model::Conn& conn, const StoreQuery& q, const ShardRow& shard, int32_t limit,
                     const std::string& filter, const model::Args& filter_args, std::vector<Clip>* out) {
  if (go::Error err = ctx.Err()) return err;
  if (go::Error err = CheckEmbedding(ctx, *q.kind, shard, limit, q.embedding)) return err;
  const bool text = q.kind->text;
  std::string packed(q.embedding.size() * sizeof(float), '\0');
  std::memcpy(packed.data(), q.embedding.data(), packed.size());
  std::string sql = "WITH nearest AS MATERIALIZED (\n"
                    "SELECT json_extract(value, '$.id') AS rowid, json_extract(value, '$.score') AS distance\n";
  sql += text ? "FROM json_each(brel_vector_search(?, ?, ?, ?))\n" : "FROM json_each(brel_image_search(?, ?, ?))\n";
  sql += ")\n";
  sql += text ? "SELECT vf.created_at, vf.file_hashcode, vf.start, vf.end,\nvf.content_type, vf.source_type, vss.distance, vf.pos\n"
              : "SELECT vf.created_at, vf.file_hashcode, vf.start, vf.end, vss.distance, vf.pos\n";
  sql += "FROM " + Q(shard.table_name) + " vf JOIN nearest vss ON vss.rowid = vf.id\n";
  sql += "WHERE " + (filter.empty() ? std::string("1=1") : filter) + " ORDER BY vss.distance DESC";
  model::Args args{shard.vector_table, model::Blob{packed}, int64_t{limit}};
  if (text) args.push_back(int64_t{kTextSearchBreadth});
  args.insert(args.end(), filter_args.begin(), filter_args.end());

  go::Error err = conn.Tx(ctx, [&](model::Conn& tx) -> go::Error {
    if (go::Error e = tx.Exec(ctx, "SELECT count(*) FROM sqlite_schema")) return e;
    return tx.Query(ctx, sql, args, [&](const model::Row& r) -> go::Error {
      out->push_back(ScanFrame(r, 0, text, true));
      return go::Error();
    });
  });
  if (!err) return go::Error();
  if (ctx.IsDone()) return ctx.Err();
  if (!text && zrpc::errors::ErrCode(err) == 1200) return err;
  if (err.Text().find("image vector search:") != std::string::npos) {
    err = zrpc::errors::Newf(1200, std::string(text ? "text" : "image") + " vector query failed for %s: %v",
                             shard.vector_table, err);
  }
  log::ErrorWithContextf(ctx, text ? "text shard %d (%s) query failed: %+v" : "image shard %d (%s) query failed: %+v",
                         shard.shard_index, shard.table_name, err);
  return err;
}

// The folder-scoped statement of one shard.
go::Error QueryDirectoryShard(const go::Context& ctx, model::Conn& conn, const StoreQuery& q, const ShardRow& shard,
                              int32_t limit, const std::string& filter, const model::Args& filter_args,
                              std::vector<Clip>* out) {
  model::DirectoryVectorQuery dq;
  dq.FrameTable = shard.table_name;
  dq.VectorTable = shard.vector_table;
  dq.Directories = q.folders;
  dq.Filter = filter;
  dq.FilterArgs = filter_args;
  dq.QueryVector = q.embedding;
  dq.Limit = limit;
  dq.MinScore = q.min;
  dq.MaxScore = q.max;
  dq.ExcludeMaxScore = !q.kind->text;
  dq.Cursor = q.cursor;
  dq.Shard = shard.shard_index;
  std::vector<model::DirectoryVectorMatch> matches;
  if (go::Error err = model::SearchDirectoryVectors(ctx, conn, dq, &matches)) return err;
  if (matches.empty()) return go::Error();
  nlohmann::json hits = nlohmann::json::array();
  for (const auto& m : matches) hits.push_back({{"id", m.ID}, {"score", m.Score}});
  const bool text = q.kind->text;
  std::string sql = text ? "SELECT vf.id AS directory_id,? AS directory_shard,vf.created_at,vf.file_hashcode,vf.start,"
                           "vf.end,vf.content_type,vf.source_type,vf.pos,"
                         : "SELECT vf.id AS directory_id,? AS directory_shard,vf.created_at,vf.file_hashcode,vf.start,"
                           "vf.end,vf.pos,";
  sql += "json_extract(h.value,'$.score') AS score FROM json_each(?) h JOIN " + Q(shard.table_name) +
         " vf ON vf.id=json_extract(h.value,'$.id')";
  go::Error err = conn.Query(ctx, sql, {int64_t{shard.shard_index}, hits.dump()}, [&](const model::Row& r) {
    Clip c = ScanFrame(r, 2, text, false);
    c.DirectoryID = r.Int(0);
    c.DirectoryShard = static_cast<int32_t>(r.Int(1));
    out->push_back(std::move(c));
    return go::Error();
  });
  if (err) {
    log::ErrorWithContextf(ctx, "failed to read directory clip metadata: frame=%s vector=%s hits=%d: %+v", shard.table_name,
                           shard.vector_table, matches.size(), err);
  }
  return err;
}

// Whether a failed shard fails the whole query.
bool Fatal(const StoreQuery& q, bool folder_mode, const ShardResult& r) {
  auto pack_rule = [&] {
    return go::Is(r.err, go::Canceled()) || go::Is(r.err, go::DeadlineExceeded()) || zrpc::errors::ErrCode(r.err) == 1000;
  };
  if (q.kind->text) {
    if (!folder_mode) return false;
    return r.shard_index < kPackShardBase || pack_rule();
  }
  if (r.shard_index == 0) return true;
  if (!folder_mode) return false;
  return r.shard_index < kPackShardBase || pack_rule();
}

go::Error queryWithReader(const go::Context& ctx, model::VSSReader& reader, StoreQuery& q, std::vector<Clip>* rows,
                          float* last) {
  rows->clear();
  *last = 0;
  auto started = std::chrono::steady_clock::now();
  directoryscope::Scope scope;
  if (go::Error err = directoryscope::Parse(ctx, "", q.folders, &scope)) return err;
  const bool folder_mode = !scope.empty();
  log::InfoWithContextf(ctx, "vlm query start with minThreshold %f maxThreshold %f", q.min, q.max);
  q.min = std::clamp(q.min, -kScoreBound, kScoreBound);
  q.max = std::clamp(q.max, -kScoreBound, kScoreBound);
  if (!(q.min < q.max)) return go::Error();

  std::vector<ShardRow> shards;
  go::Error err = reader.WithShard("", [&](model::Conn& c) {
    return folder_mode ? AllShards(ctx, c, *q.kind, &shards) : SearchableShards(ctx, c, *q.kind, kSearchableStatus, &shards);
  });
  if (err) return err;
  if (shards.empty()) {
    log::WarnWithContextf(ctx, q.kind->text ? "no shards found" : "no cross shards registered");
    return go::Error();
  }
  const int32_t page_limit = q.page_size < 1 ? 10000 : q.page_size;
  const int32_t shard_limit = static_cast<int32_t>(std::min<int64_t>(int64_t{page_limit} + 100, 2147483647));

  std::vector<std::string> filters = {"vf.deleted_at IS NULL", "vf.status = ?"};
  model::Args args{int64_t{kSearchableStatus}};
  if (!folder_mode) {
    filters.push_back("vss.distance >= ?");
    args.push_back(Bound(q.min));
    filters.push_back(q.kind->text ? "vss.distance <= ?" : "vss.distance < ?");
    args.push_back(Bound(q.max));
  }
  if (q.kind->text) {
    if (!q.source_types.empty()) {
      filters.push_back("vf.source_type IN (" + Marks(q.source_types.size()) + ")");
      for (int32_t t : q.source_types) args.push_back(int64_t{t});
    }
    std::vector<std::string> assets;
    for (const std::string& p : q.asset_paths) {
      std::string t = utils::TrimSpace(p);
      if (!t.empty()) assets.push_back(t);
    }
    if (!assets.empty()) {
      filters.push_back("vf.asset_path IN (" + Marks(assets.size()) + ")");
      for (const std::string& a : assets) args.push_back(a);
    }
    std::vector<std::string> types;
    for (const std::string& t : q.content_types) {
      std::string trimmed = utils::TrimSpace(t);
      if (!trimmed.empty()) types.push_back(trimmed);
    }
    if (q.content_types.size() == 1 && !types.empty()) {
      filters.push_back("vf.content_type = ?");
      args.push_back(types[0]);
    } else if (q.content_types.size() > 1 && !types.empty()) {
      filters.push_back("vf.content_type IN (" + Marks(types.size()) + ")");
      for (const std::string& t : types) args.push_back(t);
    }
  } else if (!q.asset_paths.empty()) {
    filters.push_back("vf.asset_path IN (" + Marks(q.asset_paths.size()) + ")");
    for (const std::string& a : q.asset_paths) args.push_back(a);
  }
  std::string filter;
  for (const std::string& f : filters) filter += (filter.empty() ? "" : " AND ") + f;

  // One task per shard, at most 10 running; results collected in arrival order.
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  std::vector<ShardResult> arrived;
  std::vector<std::thread> tasks;
  const int slots = std::min<int>(static_cast<int>(shards.size()), kMaxParallelShards);
  for (const ShardRow& shard : shards) {
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return running < slots; });
      ++running;
    }
    tasks.emplace_back([&, shard] {
      ShardResult result;
      result.shard_index = shard.shard_index;
      log::DebugWithContextf(ctx, "query from shard %d (table: %s, vector: %s), limit: %d", shard.shard_index,
                             shard.table_name, shard.vector_table, shard_limit);
      auto body = [&](model::Conn& c) {
        return folder_mode ? QueryDirectoryShard(ctx, c, q, shard, shard_limit, filter, args, &result.clips)
                           : QueryShard(ctx, c, q, shard, shard_limit, filter, args, &result.clips);
      };
      result.err = folder_mode ? reader.WithDirectoryShard(shard.vector_table, body) : reader.WithShard(shard.vector_table, body);
      std::lock_guard<std::mutex> lock(mu);
      arrived.push_back(std::move(result));
      --running;
      cv.notify_all();
    });
  }
  for (auto& t : tasks) t.join();

  go::Error fatal;
  std::vector<Clip> collected;
  for (ShardResult& r : arrived) {
    if (r.err) {
      if (Fatal(q, folder_mode, r)) {
        if (q.kind->text) {
          if (!fatal) fatal = r.err;
        } else {
          fatal = r.err;  // the last one wins
        }
      } else if (q.kind->text) {
        log::WarnWithContextf(ctx, "failed to query shard %d: %+v, skipping", r.shard_index, r.err);
      }
      continue;
    }
    collected.insert(collected.end(), r.clips.begin(), r.clips.end());
  }
  if (folder_mode && ctx.IsDone()) return ctx.Err();
  if (fatal) return fatal;
  log::DebugWithContextf(ctx, "vector query collected %d total results from %d shards before sorting", collected.size(),
                         shards.size());

  if (folder_mode) {
    std::stable_sort(collected.begin(), collected.end(), [](const Clip& a, const Clip& b) {
      if (a.Score != b.Score) return a.Score > b.Score;
      if (a.DirectoryShard != b.DirectoryShard) return a.DirectoryShard < b.DirectoryShard;
      return a.DirectoryID < b.DirectoryID;
    });
  } else {
    std::stable_sort(collected.begin(), collected.end(), [](const Clip& a, const Clip& b) { return a.Score > b.Score; });
  }

  // The decay cut: stop where the next score falls more than the gap below the last kept one.
  float gap = 0;
  bool cut = q.decay >= 0;
  if (cut) gap = std::max(static_cast<float>(std::log(static_cast<double>(q.decay))) * 0.1f, 1e-12f);
  float p = q.max < 1 ? q.max : -1;
  if (folder_mode && q.cursor && q.cursor->position.ID != 0) p = q.cursor->position.Score;
  for (const Clip& c : collected) {
    if (cut && p > 0 && c.Score + gap < p) break;
    rows->push_back(c);
    p = c.Score;
    if (static_cast<int32_t>(rows->size()) >= page_limit) break;
  }
  *last = p;
  log::DebugWithContextf(ctx, "vector query finished in %dms, returning %d results (collected %d from %d shards, applied decay filter)",
                         std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count(),
                         rows->size(), collected.size(), shards.size());
  return go::Error();
}

// The request as both stores read it.
struct Request {
  bool has_pagination = false;
  int32_t page_size = 0;
  std::string page_token;
  std::vector<float> embedding;
  float threshold = 0;
  std::optional<float> decay;
  std::vector<std::string> content_types;
  std::string asset_path;
  std::vector<int32_t> source_types;
  std::vector<std::string> parent_asset_paths;
  std::vector<std::string> folder_paths;
};

struct Response {
  std::vector<Clip> rows;
  std::vector<float> normalized;
  std::string next_token;
};

go::Error QueryClips(const go::Context& ctx, const StoreKind& kind, const std::string& path, const Request& req,
                     const google::protobuf::Message& hash_message, Response* out) {
  directoryscope::Scope scope;
  if (go::Error err = directoryscope::Parse(ctx, "", req.folder_paths, &scope)) return err;
  const bool folder_mode = !scope.empty();
  directoryscope::Cursor cursor;
  if (folder_mode) {
    if (go::Error err = directoryscope::parseCursor(ctx, req.page_token, 1000, {&hash_message}, &cursor)) return err;
  }
  if (!kind.text && req.embedding.empty()) {
    go::Error err = zrpc::errors::New(1000, "embedding is empty!");
    log::ErrorWithContextf(ctx, "%+v", err);
    return err;
  }
  StoreQuery q;
  q.kind = &kind;
  q.path = path;
  q.embedding = req.embedding;
  q.decay = req.decay.value_or(10.0f);
  q.max = std::numeric_limits<float>::max();
  q.page_size = 10000;
  if (req.has_pagination) {
    q.page_size = req.page_size;
    if (!folder_mode && !req.page_token.empty()) {
      if (go::Error err = utils::DecodeFloat32(ctx, req.page_token, utils::IDKey(), &q.max)) return err;
    }
  }
  q.asset_paths = utils::NormalizeStrings(req.asset_path, req.parent_asset_paths);
  q.content_types = req.content_types;
  q.source_types = req.source_types;
  q.folders = req.folder_paths;
  q.min = req.threshold;
  q.cursor = folder_mode ? &cursor : nullptr;

  float last = 0;
  go::Error err = model::WithVSSReader(ctx, path, [&](model::VSSReader& reader) {
    return model::WithDirectoryPage(reader, q.cursor, [&] { return queryWithReader(ctx, reader, q, &out->rows, &last); });
  });
  if (err) return err;

  std::vector<float> scores;
  for (const Clip& c : out->rows) scores.push_back(c.Score);
  utils::MinMaxNormalize(&scores, 1.0f);
  out->normalized = scores;
  if (folder_mode) {
    if (!out->rows.empty()) {
      const Clip& l = out->rows.back();
      cursor.position = {l.Score, l.DirectoryShard, l.DirectoryID};
      if (go::Error e = cursor.Encode(ctx, &out->next_token)) return e;
    }
  } else if (go::Error e = utils::EncodeFloat32(utils::IDKey(), last, &out->next_token)) {
    return e;
  }
  return go::Error();
}

// The request fields both stores read.
template <typename Data>
Request CommonRequest(const Data& d) {
  Request req;
  req.has_pagination = d.has_pagination();
  req.page_size = d.pagination().pagesize();
  req.page_token = d.pagination().pagetoken();
  req.embedding.assign(d.embedding().begin(), d.embedding().end());
  req.threshold = d.threshold();
  if (d.has_decay()) req.decay = d.decay();
  req.asset_path = d.assetpath();
  req.parent_asset_paths.assign(d.parentassetpaths().begin(), d.parentassetpaths().end());
  req.folder_paths.assign(d.folder_paths().begin(), d.folder_paths().end());
  return req;
}

// The answer's page token and clips; `fill` adds what only one store answers.
template <typename Data, typename Fill>
void CommonResponse(const Response& out, Data* response, const Fill& fill) {
  response->mutable_pagination()->set_nextpagetoken(out.next_token);
  for (size_t i = 0; i < out.rows.size(); ++i) {
    const Clip& c = out.rows[i];
    auto* clip = response->add_clip();
    clip->set_start(c.Start);
    clip->set_end(c.End);
    clip->set_score(out.normalized[i]);
    clip->set_raw_score(c.Score);
    clip->set_createdat(UnixMillis(c.CreatedAt));
    clip->set_filehashcode(c.FileHashcode);
    clip->set_pos(c.Pos);
    fill(c, clip);
  }
}

}  // namespace
}  // namespace engine::vectorstore

namespace engine::vlm {

go::Error queryClips(const go::Context& ctx, const ::vlm::QueryClipsRequest::Data& request,
                     ::vlm::SearchTextResponse::Data* response) {
  using namespace engine::vectorstore;
  Request req = CommonRequest(request);
  req.content_types.assign(request.contenttype().begin(), request.contenttype().end());
  for (int t : request.sourcetypes()) req.source_types.push_back(t);
  ::vlm::QueryClipsRequest::Data hashed = request;
  hashed.clear_pagination();
  Response out;
  if (go::Error err = QueryClips(ctx, kTextStore, kTextStorePath, req, hashed, &out)) return err;
  CommonResponse(out, response, [](const Clip& c, ::vlm::SearchTextResponse::Clip* clip) {
    clip->set_contenttype(c.ContentType);
    clip->set_sourcetype(static_cast<::vlm::SourceType>(c.SourceType));
  });
  return go::Error();
}

}  // namespace engine::vlm

namespace engine::clip {

go::Error queryClips(const go::Context& ctx, const ::clip::QueryClipsRequest::Data& request,
                     ::clip::SearchTextResponse::Data* response) {
  using namespace engine::vectorstore;
  Request req = CommonRequest(request);
  ::clip::QueryClipsRequest::Data hashed = request;
  hashed.clear_pagination();
  Response out;
  if (go::Error err = QueryClips(ctx, kImageStore, ImageStorePath(), req, hashed, &out)) return err;
  CommonResponse(out, response, [](const Clip&, ::clip::SearchTextResponse::Clip*) {});
  return go::Error();
}

}  // namespace engine::clip
