// The read side of the text and image stores: a query embedding searched over every shard in
// parallel (with the native search functions, or inside a folder scope with the
// folder-restricted search), filtered, merged into one ranking, cut where the scores fall off
// ("decay"), normalised over the page, and paged with a score token (or, in a folder scope, a
// "dir2:" cursor).
//
// Store differences: the text store filters source and content types, searches with breadth
// 512 and keeps rows equal to the previous page's last score (upper bound "<="); the image
// store refuses an empty embedding, filters asset paths only and excludes that score ("<").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "clip.pb.h"
#include "engine/services/vectorstore/schema.h"
#include "go/context.h"
#include "go/error.h"
#include "vlm.pb.h"

namespace engine::vectorstore {

// One result row of a shard query.
struct Clip {
  int64_t DirectoryID = 0;     // folder queries only
  int32_t DirectoryShard = 0;  // folder queries only
  std::string FileHashcode;
  int32_t Start = 0;
  int32_t End = 0;
  float Score = 0;
  std::string CreatedAt;
  std::string ContentType;
  int32_t SourceType = 0;
  int32_t Pos = 0;
};

}  // namespace engine::vectorstore

namespace engine::vlm {
// QueryClips of the text store ("sqlite/text.db").
go::Error queryClips(const go::Context& ctx, const ::vlm::QueryClipsRequest::Data& request,
                     ::vlm::SearchTextResponse::Data* response);
}  // namespace engine::vlm

namespace engine::clip {
// QueryClips of the image store.
go::Error queryClips(const go::Context& ctx, const ::clip::QueryClipsRequest::Data& request,
                     ::clip::SearchTextResponse::Data* response);
}  // namespace engine::clip
