#include "engine/services/vectorstore/backfill.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "clip.pb.h"
#include "engine/config/config.h"
#include "engine/model/connector.h"
#include "engine/proxy/proxy.h"
#include "engine/services/vectorstore/frames.h"
#include "engine/services/vectorstore/opening.h"
#include "engine/services/vectorstore/schema.h"
#include "engine/services/vectorstore/write.h"
#include "engine/tools/log/log.h"
#include "engine/utils/media.h"
#include "engine/utils/paths.h"
#include "engine/utils/text.h"
#include "go/duration.h"

namespace fs = std::filesystem;

namespace engine::clip {

namespace {

constexpr const char* kControlPath = "sqlite/cross.upgrade.db";

std::string Q(const std::string& name) { return "\"" + name + "\""; }

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

void writeBackfillState(const go::Context& ctx, const model::DBPtr& control, const std::string& state, int64_t total,
                        int64_t processed, int64_t skipped) {
  go::Error err = control->With(go::WithoutCancel(ctx), [&](model::Conn& conn) {
    return conn.Exec(go::WithoutCancel(ctx),
                     "INSERT INTO image_backfill_state (id, state, total_frames, processed_frames, skipped_frames, "
                     "updated_at) VALUES (1, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET state = excluded.state, "
                     "total_frames = excluded.total_frames, processed_frames = excluded.processed_frames, "
                     "skipped_frames = excluded.skipped_frames, updated_at = excluded.updated_at",
                     {state, total, processed, skipped, vectorstore::Now()});
  });
  if (err) log::ErrorWithContextf(ctx, "image backfill: failed to write state row: %+v", err);
}

// Waits while an image-store rebuild runs; false when the context ended.
bool waitForCrossRebuild(const go::Context& ctx) {
  while (vectorstore::ImageUpgradeHooks().Active()) {
    if (ctx.WaitFor(go::Duration(std::chrono::seconds(5)))) return false;
  }
  return !ctx.IsDone();
}

// Whether the segment's frame was indexed; an error only when the context ended.
go::Error backfillSegment(const go::Context& ctx, const std::string& folder, const std::string& hash,
                          const std::string& asset, int32_t start, int32_t end, bool* indexed) {
  *indexed = false;
  const int32_t at = static_cast<int32_t>((static_cast<int64_t>(start) + end) / 2);
  const std::string image = folder + "/" + hash + "_" + std::to_string(start) + "_" + std::to_string(end) + ".jpg";
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  } cleanup{image};
  if (go::Error err = utils::ExtractFrameMillisWithTiming(ctx, asset, at, {}, {}, image)) {
    log::WarnWithContextf(ctx, "image backfill: failed to extract frame %s [%d,%d]: %+v", asset, start, end, err);
    return ctx.Err();
  }
  std::error_code ec;
  if (!fs::exists(image, ec) || fs::file_size(image, ec) == 0) {
    log::WarnWithContextf(ctx, "image backfill: no frame produced for %s [%d,%d]; skipping", asset, start, end);
    return go::Error();
  }
  while (true) {
    ::clip::AddImageClipRequest req;
    req.mutable_head();
    auto* d = req.mutable_data();
    d->set_imageurl(image);
    d->set_filehashcode(hash);
    d->set_assetpath(asset);
    d->set_start(start);
    d->set_end(end);
    zrpc::common::EmptyResponse resp;
    go::Error err = proxy::clip::AddImageClip(ctx, &req, &resp);
    if (!err) {
      *indexed = true;
      return go::Error();
    }
    if (ctx.IsDone()) return ctx.Err();
    if (!isTransientBackfillError(err)) {
      log::WarnWithContextf(ctx, "image backfill: failed to index frame %s [%d,%d]: %+v", asset, start, end, err);
      return go::Error();
    }
    const auto wait = BackfillRetryInterval();
    log::WarnWithContextf(ctx, "image backfill: embedding service unavailable, retrying in %s: %+v",
                          go::FormatDuration(wait), err);
    if (ctx.WaitFor(go::Duration(wait))) return ctx.Err();
  }
}

void markImageClipsDone(const go::Context& ctx, const std::string& hash, const std::string& asset) {
  ::clip::UpdateImageClipsStatusRequest req;
  req.mutable_head();
  req.mutable_data()->set_filehashcode(hash);
  req.mutable_data()->set_assetpath(asset);
  req.mutable_data()->set_status(2);
  zrpc::common::EmptyResponse resp;
  if (go::Error err = proxy::clip::UpdateImageClipsStatus(ctx, &req, &resp)) {
    log::ErrorWithContextf(ctx, "image backfill: failed to mark image clips done for %s: %+v", hash, err);
  }
}

}  // namespace

std::chrono::milliseconds BackfillRetryInterval() {
  static const std::chrono::milliseconds interval = [] {
    const char* env = std::getenv("ZELKOR_IMAGE_BACKFILL_RETRY_MS");
    const long long ms = env ? std::atoll(env) : 0;
    return ms > 0 ? std::chrono::milliseconds(ms) : std::chrono::milliseconds(30000);
  }();
  return interval;
}

bool isTransientBackfillError(const go::Error& err) {
  const std::string text = Lower(err.Text());
  for (const char* word : {"unavailable", "connection refused", "connection reset", "broken pipe", "dial", "timeout",
                           "timed out", "deadline exceeded", "eof"}) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

go::Error DescriptionWorklist(const go::Context& ctx, std::vector<DescriptionAsset>* assets) {
  assets->clear();
  model::DBPtr db;
  if (go::Error err = model::GetConnWithCache(ctx, vectorstore::kTextStorePath, true, &db)) return err;
  return db->With(ctx, [&](model::Conn& conn) -> go::Error {
    std::vector<vectorstore::ShardRow> shards;
    if (go::Error err = vectorstore::AllShards(ctx, conn, vectorstore::kTextStore, &shards)) return err;
    std::map<std::string, size_t> at;
    for (const auto& shard : shards) {
      if (!utils::IsIdentifier(shard.table_name)) continue;
      go::Error err = conn.Query(ctx,
                                 "SELECT DISTINCT file_hashcode, asset_path, start, \"end\" FROM " + Q(shard.table_name) +
                                     " WHERE content_type = 'Description' AND deleted_at IS NULL ORDER BY file_hashcode "
                                     "ASC, start ASC",
                                 {}, [&](const model::Row& r) {
                                   const std::string hash = r.Text(0);
                                   auto it = at.find(hash);
                                   if (it == at.end()) {
                                     it = at.emplace(hash, assets->size()).first;
                                     assets->push_back(DescriptionAsset{hash, r.Text(1), {}});
                                   }
                                   (*assets)[it->second].Segments.push_back(
                                       DescriptionSegment{static_cast<int32_t>(r.Int(2)), static_cast<int32_t>(r.Int(3))});
                                   return go::Error();
                                 });
      if (err) {
        log::ErrorWithContextf(ctx, "failed to read Description worklist from shard %d: %+v", shard.shard_index, err);
        return err;
      }
    }
    return go::Error();
  });
}

go::Error crossIndexedHashes(const go::Context& ctx, const std::string& live_path, std::set<std::string>* hashes) {
  hashes->clear();
  std::string root;
  config::ResourcePath(ctx, &root);
  const std::string file = (fs::path(root) / live_path).string();
  bool exists = false;
  if (go::Error err = utils::PathExists(file, &exists)) {
    log::ErrorWithContextf(ctx, "cross backfill: failed to stat live store %s: %+v", file, err);
    return err;
  }
  if (!exists) return go::Error();
  model::DBPtr db;
  if (go::Error err = model::GetConnWithCache(ctx, live_path, true, &db)) return err;
  go::Error err = db->With(ctx, [&](model::Conn& conn) {
    return conn.Query(ctx, "SELECT DISTINCT file_hashcode FROM video_frames WHERE deleted_at IS NULL", {},
                      [&](const model::Row& r) {
                        hashes->insert(r.Text(0));
                        return go::Error();
                      });
  });
  if (err && err.Text().find("no such table") != std::string::npos) {
    hashes->clear();
    return go::Error();
  }
  return err;
}

void startImageBackfill(const go::Context& ctx) {
  model::DBPtr control;
  if (go::Error err = model::GetConnWithCache(ctx, kControlPath, true, &control)) {
    log::ErrorWithContextf(ctx, "image backfill: failed to open control db %s: %+v", kControlPath, err);
    return;
  }
  if (go::Error err = control->With(ctx, [&](model::Conn& conn) {
        return conn.Exec(ctx,
                         "CREATE TABLE IF NOT EXISTS image_backfill_state (\n    id               INTEGER PRIMARY KEY "
                         "CHECK (id = 1),\n    state            TEXT NOT NULL,\n    total_frames     INTEGER NOT NULL,\n "
                         "   processed_frames INTEGER NOT NULL,\n    skipped_frames   INTEGER NOT NULL,\n    updated_at    "
                         "   DATETIME NOT NULL\n);");
      })) {
    log::ErrorWithContextf(ctx, "image backfill: failed to ensure state table: %+v", err);
    return;
  }
  if (!waitForCrossRebuild(ctx)) return;
  std::vector<DescriptionAsset> assets;
  if (go::Error err = DescriptionWorklist(ctx, &assets)) {
    log::ErrorWithContextf(ctx, "image backfill: failed to read Description worklist: %+v", err);
    return;
  }
  if (assets.empty()) {
    writeBackfillState(ctx, control, "not_needed", 0, 0, 0);
    return;
  }
  std::set<std::string> indexed;
  if (go::Error err = crossIndexedHashes(ctx, vectorstore::ImageStorePath(), &indexed)) {
    log::ErrorWithContextf(ctx, "image backfill: failed to read cross store hashes: %+v", err);
    return;
  }
  int64_t total = 0, processed = 0, skipped = 0;
  std::vector<const DescriptionAsset*> pending;
  for (const auto& a : assets) {
    total += static_cast<int64_t>(a.Segments.size());
    if (indexed.count(a.FileHashCode)) {
      processed += static_cast<int64_t>(a.Segments.size());
    } else {
      pending.push_back(&a);
    }
  }
  if (pending.empty()) {
    writeBackfillState(ctx, control, "completed", total, processed, 0);
    return;
  }
  log::InfoWithContextf(ctx, "image backfill: %d asset(s) / %d frame(s) missing from the image index; backfilling",
                        pending.size(), total - processed);
  writeBackfillState(ctx, control, "running", total, processed, skipped);
  const std::string folder = vlm::TempFolder() + "/" + utils::GetExecName() + "/image_backfill";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    log::ErrorWithContextf(ctx, "image backfill: failed to create temp dir %s: %+v", folder, go::New(ec.message()));
    return;
  }
  ::chmod(folder.c_str(), 0744);
  struct RemoveFolder {
    std::string path;
    ~RemoveFolder() {
      std::error_code e;
      fs::remove_all(path, e);
    }
  } remove_folder{folder};
  for (const DescriptionAsset* asset : pending) {
    if (ctx.IsDone()) return;
    struct stat st {};
    if (::stat(asset->AssetPath.c_str(), &st) != 0) {
      log::WarnWithContextf(ctx, "image backfill: asset unavailable, skipping %s (%d segments): %+v", asset->AssetPath,
                            asset->Segments.size(), go::Errorf("stat %s: %s", asset->AssetPath, std::strerror(errno)));
      skipped += static_cast<int64_t>(asset->Segments.size());
    } else {
      int done = 0;
      for (const DescriptionSegment& seg : asset->Segments) {
        if (ctx.IsDone()) return;
        bool ok = false;
        if (backfillSegment(ctx, folder, asset->FileHashCode, asset->AssetPath, seg.Start, seg.End, &ok)) return;
        (ok ? processed : skipped) += 1;
        if (++done % 50 == 0) writeBackfillState(ctx, control, "running", total, processed, skipped);
      }
      markImageClipsDone(ctx, asset->FileHashCode, asset->AssetPath);
    }
    writeBackfillState(ctx, control, "running", total, processed, skipped);
  }
  writeBackfillState(ctx, control, "completed", total, processed, skipped);
  log::InfoWithContextf(ctx, "image backfill: completed, processed=%d skipped=%d total=%d", processed, skipped, total);
}

}  // namespace engine::clip
