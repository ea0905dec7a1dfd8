#include "engine/services/vectorstore/service.h"

#include "clip.pb.h"
#include "engine/config/config.h"
#include "engine/proxy/proxy.h"
#include "engine/functions/zudivi/embedding.h"
#include "engine/services/vectorstore/frames.h"
#include "engine/services/vectorstore/packs.h"
#include "engine/services/vectorstore/producers.h"
#include "engine/services/vectorstore/query.h"
#include "engine/services/vectorstore/text_search.h"
#include "engine/services/vectorstore/write.h"
#include "engine/tools/log/log.h"
#include "vlm.pb.h"
#include "zrpc/common/common.pb.h"

namespace engine::vectorstore {

namespace {

bool Cloud() { return config::GlobalConf().generic.AnalysisMode == "cloud"; }
bool Forward() { return !config::GlobalConf().generic.DataBridge; }

// A unary store method: empty in cloud mode, forwarded without --databridge, else `local`.
template <typename Req, typename Resp>
void StoreMethod(zrpc::server::Server* server, const std::string& method,
                 go::Error (*forward)(const go::Context&, Req*, Resp*),
                 std::function<go::Error(const go::Context&, Req*, Resp*)> local) {
  server->Unary<Req, Resp>(method, [forward, local](const go::Context& ctx, Req* req, Resp* resp) -> go::Error {
    if (Cloud()) return go::Error();
    if (Forward()) return forward(ctx, req, resp);
    return local(ctx, req, resp);
  });
}

// A server-stream method that runs on every engine; in cloud mode (unless `in_cloud`) it ends
// at once without a message.
template <typename Req, typename Resp>
void StreamMethod(zrpc::server::Server* server, const std::string& method, bool in_cloud,
                  std::function<go::Error(const go::Context&, const Req&, const vlm::Send<Resp>&)> run) {
  server->HandleStream(method, [in_cloud, run](zrpc::server::ServerStream* stream) -> go::Error {
    if (!in_cloud && Cloud()) return go::Error();
    Req req;
    if (go::Error err = stream->RecvMsg(&req)) return err;
    return run(stream->Context(), req, [stream](const Resp& msg) { return stream->SendMsg(msg); });
  });
}

}  // namespace

}  // namespace engine::vectorstore

namespace engine::vlm {

using vectorstore::StoreMethod;
using Empty = zrpc::common::EmptyResponse;

void AddServer(const go::Context&, zrpc::server::Server* server) {
  Controller& c = TextController();
  vectorstore::StreamMethod<::vlm::AddRequest, ::vlm::AddResponse>(server, "/vlm.Vlm/Add", false, add);
  vectorstore::StreamMethod<::vlm::AddClipsByContentTypeRequest, ::vlm::AddClipsByContentTypeResponse>(
      server, "/vlm.Vlm/AddClipsByContentType", false, AddClipsByContentType);
  vectorstore::StreamMethod<::vlm::AddDescriptionEmbeddingsRequest, ::vlm::AddDescriptionEmbeddingsResponse>(
      server, "/vlm.Vlm/AddDescriptionEmbeddings", false, addDescriptionEmbeddings);
  vectorstore::StreamMethod<::vlm::AddSegmentImageEmbeddingsRequest, ::vlm::AddSegmentImageEmbeddingsResponse>(
      server, "/vlm.Vlm/AddSegmentImageEmbeddings", false, addSegmentImageEmbeddings);
  vectorstore::StreamMethod<::vlm::GetSegmentsRequest, ::vlm::GetSegmentsResponse>(server, "/vlm.Vlm/GetSegments", true,
                                                                                   getSegments);
  StoreMethod<::vlm::RemoveRequest, Empty>(server, "/vlm.Vlm/Remove", proxy::vlm::Remove,
                                           [&c](const go::Context& ctx, ::vlm::RemoveRequest* req, Empty*) {
                                             return c.remove(ctx, req);
                                           });
  StoreMethod<::vlm::AddClipsRequest, ::vlm::AddClipsResponse>(
      server, "/vlm.Vlm/AddClips", proxy::vlm::AddClips,
      [&c](const go::Context& ctx, ::vlm::AddClipsRequest* req, ::vlm::AddClipsResponse* resp) {
        return c.addClips(ctx, req, resp->mutable_data());
      });
  StoreMethod<::vlm::QueryClipsRequest, ::vlm::SearchTextResponse>(
      server, "/vlm.Vlm/QueryClips", proxy::vlm::QueryClips,
      [](const go::Context& ctx, ::vlm::QueryClipsRequest* req, ::vlm::SearchTextResponse* resp) {
        return queryClips(ctx, req->data(), resp->mutable_data());
      });
  server->Unary<::vlm::SearchTextRequest, ::vlm::SearchTextResponse>(
      "/vlm.Vlm/SearchText", [](const go::Context& ctx, ::vlm::SearchTextRequest* req, ::vlm::SearchTextResponse* resp) {
        if (vectorstore::Cloud()) return go::Error();
        return searchText(ctx, *req, resp->mutable_data());
      });
  StoreMethod<::vlm::UpdateClipsStatusRequest, Empty>(
      server, "/vlm.Vlm/UpdateClipsStatus", proxy::vlm::UpdateClipsStatus,
      [&c](const go::Context& ctx, ::vlm::UpdateClipsStatusRequest* req, Empty*) { return c.UpdateClipsStatus(ctx, req); });
  StoreMethod<::vlm::ImportPackRequest, ::vlm::ImportPackResponse>(
      server, "/vlm.Vlm/ImportPack", proxy::vlm::ImportPack,
      [](const go::Context& ctx, ::vlm::ImportPackRequest* req, ::vlm::ImportPackResponse* resp) {
        return importPack(ctx, *req, resp->mutable_data());
      });
  StoreMethod<::vlm::RemovePackRequest, Empty>(
      server, "/vlm.Vlm/RemovePack", proxy::vlm::RemovePack,
      [](const go::Context& ctx, ::vlm::RemovePackRequest* req, Empty*) { return removePack(ctx, *req); });
}

}  // namespace engine::vlm

namespace engine::clip {

using vectorstore::StoreMethod;
using Empty = zrpc::common::EmptyResponse;

namespace {
go::Error ForwardRemove(const go::Context& ctx, ::clip::RemoveRequest* req, Empty*) { return proxy::clip::Remove(ctx, req); }
}  // namespace

void AddServer(const go::Context&, zrpc::server::Server* server) {
  Controller& c = ImageController();
  server->HandleStream("/clip.Clip/Add", [&c](zrpc::server::ServerStream* stream) -> go::Error {
    if (vectorstore::Cloud()) return go::Error();
    go::Error err = c.add(stream->Context());
    log::ErrorWithContextf(stream->Context(), "failed to add, err: %+v", err);
    return err;
  });
  server->Unary<::clip::AddImageClipRequest, Empty>(
      "/clip.Clip/AddImageClip", [&c](const go::Context& ctx, ::clip::AddImageClipRequest* req, Empty*) -> go::Error {
        if (vectorstore::Cloud()) return go::Error();
        if (go::Error err = c.addImageClip(ctx, req)) {
          log::ErrorWithContextf(ctx, "failed to add image clip, err: %+v", err);
          return err;
        }
        return go::Error();
      });
  StoreMethod<::clip::RemoveRequest, Empty>(server, "/clip.Clip/Remove", ForwardRemove,
                                            [&c](const go::Context& ctx, ::clip::RemoveRequest* req, Empty*) -> go::Error {
                                              if (go::Error err = c.remove(ctx, req)) {
                                                log::ErrorWithContextf(ctx, "failed to remove, err: %+v", err);
                                                return err;
                                              }
                                              return go::Error();
                                            });
  server->Unary<::clip::SearchTextRequest, ::clip::SearchTextResponse>(
      "/clip.Clip/SearchText", [](const go::Context& ctx, ::clip::SearchTextRequest* req, ::clip::SearchTextResponse* resp) {
        if (vectorstore::Cloud()) return go::Error();
        return searchTextWithClients(ctx, *req, zudivi::SendEmbeddingsWithUsage, proxy::clip::QueryClips,
                                     resp->mutable_data());
      });
  StoreMethod<::clip::AddClipsRequest, ::clip::AddClipsResponse>(
      server, "/clip.Clip/AddClips", proxy::clip::AddClips,
      [&c](const go::Context& ctx, ::clip::AddClipsRequest* req, ::clip::AddClipsResponse* resp) {
        return c.addClips(ctx, req, resp->mutable_data());
      });
  StoreMethod<::clip::QueryClipsRequest, ::clip::SearchTextResponse>(
      server, "/clip.Clip/QueryClips", proxy::clip::QueryClips,
      [](const go::Context& ctx, ::clip::QueryClipsRequest* req, ::clip::SearchTextResponse* resp) {
        return queryClips(ctx, req->data(), resp->mutable_data());
      });
  StoreMethod<::clip::UpdateImageClipsStatusRequest, Empty>(
      server, "/clip.Clip/UpdateImageClipsStatus", proxy::clip::UpdateImageClipsStatus,
      [&c](const go::Context& ctx, ::clip::UpdateImageClipsStatusRequest* req, Empty*) {
        return c.UpdateImageClipsStatus(ctx, req);
      });
  StoreMethod<::clip::ImportPackRequest, ::clip::ImportPackResponse>(
      server, "/clip.Clip/ImportPack", proxy::clip::ImportPack,
      [](const go::Context& ctx, ::clip::ImportPackRequest* req, ::clip::ImportPackResponse* resp) {
        return importPack(ctx, *req, resp->mutable_data());
      });
  StoreMethod<::clip::RemovePackRequest, Empty>(
      server, "/clip.Clip/RemovePack", proxy::clip::RemovePack,
      [](const go::Context& ctx, ::clip::RemovePackRequest* req, Empty*) { return removePack(ctx, *req); });
}

}  // namespace engine::clip
