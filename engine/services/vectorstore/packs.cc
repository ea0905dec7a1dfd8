#include "engine/services/vectorstore/packs.h"

#include <mutex>

#include "engine/services/vectorstore/opening.h"
#include "engine/services/vectorstore/write.h"
#include "engine/tools/log/log.h"
#include "engine/tools/packmerge/packmerge.h"
#include "engine/utils/text.h"
#include "zrpc/errors/errors.h"

namespace engine::vectorstore {

namespace {

// The texts that tell the two stores apart in logs and errors.
struct PackTexts {
  const char* failed;    // "failed to import pack %s: %+v"
  const char* error;     // "import pack %s: %+v"
  const char* imported;  // success line
  const char* removed;
  const char* remove_failed;
  const char* remove_error;
};
const PackTexts kTextPack = {"failed to import pack %s: %+v", "import pack %s: %+v",
                             "imported pack %s into shards %v: %d frames (%d suppressed) in %dms", "removed pack shards %v",
                             "failed to remove pack shards %v: %+v", "remove pack shards %v: %+v"};
const PackTexts kImagePack = {"failed to import cross pack %s: %+v", "import cross pack %s: %+v",
                              "imported cross pack %s into shards %v: %d frames (%d suppressed) in %dms",
                              "removed cross pack shards %v", "failed to remove cross pack shards %v: %+v",
                              "remove cross pack shards %v: %+v"};

template <typename Data, typename Out>
go::Error ImportPack(const go::Context& ctx, const StoreKind& kind, const PackTexts& texts, const std::string& store,
                     std::mutex& mu, const Data* data, Out* out) {
  if (data == nullptr || utils::TrimSpace(data->packpath()).empty()) return zrpc::errors::New(1000, "packPath is empty");
  std::lock_guard<std::mutex> lock(mu);
  packmerge::Result result;
  go::Error err = packmerge::mergePackFile(ctx, kind, store, data->packpath(), data->pathprefixfrom(), data->pathprefixto(),
                                           data->skipduplicates(), &result);
  if (err) {
    if (packmerge::IsDirectoryImportError(err)) return err;
    log::ErrorWithContextf(ctx, texts.failed, data->packpath(), err);
    const int64_t code = go::Is(err, packmerge::ErrDimensionMismatch()) ? 1008 : 999;
    return zrpc::errors::Newf(code, texts.error, data->packpath(), err);
  }
  log::InfoWithContextf(ctx, texts.imported, data->packpath(), result.ShardIndices, result.FramesImported,
                        result.FramesSuppressed, result.Duration.count());
  for (int32_t n : result.ShardIndices) out->add_shardindices(n);
  out->set_framesimported(result.FramesImported);
  out->set_framessuppressed(result.FramesSuppressed);
  return go::Error();
}

template <typename Data>
go::Error RemovePack(const go::Context& ctx, const StoreKind& kind, const PackTexts& texts, const std::string& store,
                     std::mutex& mu, const Data* data) {
  if (data == nullptr || data->shardindices_size() == 0) return zrpc::errors::New(1000, "shardIndices is empty");
  std::vector<int32_t> indices(data->shardindices().begin(), data->shardindices().end());
  std::lock_guard<std::mutex> lock(mu);
  if (go::Error err = packmerge::UninstallPackFile(ctx, kind, store, indices)) {
    log::ErrorWithContextf(ctx, texts.remove_failed, indices, err);
    return zrpc::errors::Newf(999, texts.remove_error, indices, err);
  }
  log::InfoWithContextf(ctx, texts.removed, indices);
  return go::Error();
}

}  // namespace

}  // namespace engine::vectorstore

namespace engine::vlm {
go::Error importPack(const go::Context& ctx, const ::vlm::ImportPackRequest& req, ::vlm::ImportPackResponse::Data* out) {
  return vectorstore::ImportPack(ctx, vectorstore::kTextStore, vectorstore::kTextPack, vectorstore::kTextStorePath,
                                 TextController().textMutex, req.has_data() ? &req.data() : nullptr, out);
}
go::Error removePack(const go::Context& ctx, const ::vlm::RemovePackRequest& req) {
  return vectorstore::RemovePack(ctx, vectorstore::kTextStore, vectorstore::kTextPack, vectorstore::kTextStorePath,
                                 TextController().textMutex, req.has_data() ? &req.data() : nullptr);
}
}  // namespace engine::vlm

namespace engine::clip {
go::Error importPack(const go::Context& ctx, const ::clip::ImportPackRequest& req, ::clip::ImportPackResponse::Data* out) {
  return vectorstore::ImportPack(ctx, vectorstore::kImageStore, vectorstore::kImagePack, vectorstore::ImageStorePath(),
                                 ImageController().crossMutex, req.has_data() ? &req.data() : nullptr, out);
}
go::Error removePack(const go::Context& ctx, const ::clip::RemovePackRequest& req) {
  return vectorstore::RemovePack(ctx, vectorstore::kImageStore, vectorstore::kImagePack, vectorstore::ImageStorePath(),
                                 ImageController().crossMutex, req.has_data() ? &req.data() : nullptr);
}
}  // namespace engine::clip
