// The image backfill: once per engine start, every described segment of the text store whose
// media file has no frame in the image store gets one, the frame in the middle of the segment
// embedded and stored through this engine's own AddImageClip. Progress is kept in the single
// row of "image_backfill_state" in the image store's upgrade control file ("not_needed",
// "running", "completed"). Indexing errors that look transient (the embedding service away)
// are retried until they succeed or the engine stops.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "go/context.h"
#include "go/error.h"

namespace engine::clip {

struct DescriptionSegment {
  int32_t Start = 0;
  int32_t End = 0;
};
struct DescriptionAsset {
  std::string FileHashCode;
  std::string AssetPath;
  std::vector<DescriptionSegment> Segments;
};

// Runs the whole backfill; every failure is logged.
void startImageBackfill(const go::Context& ctx);

go::Error DescriptionWorklist(const go::Context& ctx, std::vector<DescriptionAsset>* assets);
go::Error crossIndexedHashes(const go::Context& ctx, const std::string& live_path, std::set<std::string>* hashes);
bool isTransientBackfillError(const go::Error& err);

// The wait between attempts of a transient failure: 30 s, or the milliseconds of the
// environment variable ZELKOR_IMAGE_BACKFILL_RETRY_MS (read once; for tests).
std::chrono::milliseconds BackfillRetryInterval();

}  // namespace engine::clip
