// ImportPack and RemovePack of the two stores: the controllers' side of vector packs
// (tools/packmerge), under the store's mutex so that they never overlap a write batch.
#pragma once

#include "clip.pb.h"
#include "go/context.h"
#include "go/error.h"
#include "vlm.pb.h"

namespace engine::vlm {
go::Error importPack(const go::Context& ctx, const ::vlm::ImportPackRequest& req, ::vlm::ImportPackResponse::Data* out);
go::Error removePack(const go::Context& ctx, const ::vlm::RemovePackRequest& req);
}  // namespace engine::vlm

namespace engine::clip {
go::Error importPack(const go::Context& ctx, const ::clip::ImportPackRequest& req, ::clip::ImportPackResponse::Data* out);
go::Error removePack(const go::Context& ctx, const ::clip::RemovePackRequest& req);
}  // namespace engine::clip
