#include "engine/proxy/proxy.h"

#include <mutex>

#include "engine/config/conn.h"
#include "engine/lib/middleware/request/client_heads.h"
#include "engine/tools/log/log.h"

namespace engine::proxy {

namespace {

// One call on the data-bridge connection (or, with `local`, on this engine's own).
template <typename Req, typename Resp>
go::Error Call(const go::Context& ctx, bool local, const char* method, Req* req, Resp* resp) {
  std::shared_ptr<config::ClientConn> conn;
  go::Error err = local ? config::GetLocalSerivceConn(ctx, &conn) : config::GetDBSerivceConn(ctx, &conn);
  if (err) return err;
  return request::UnaryCall(ctx, conn->channel, conn->target, method, req, resp);
}

template <typename Req, typename Resp>
go::Error DB(const go::Context& ctx, const char* method, Req* req, Resp* resp) {
  return Call(ctx, false, method, req, resp);
}

// The image-store clients are process-wide; their creation is logged once each.
std::once_flag remote_once, local_once;
template <typename Req, typename Resp>
go::Error Image(const go::Context& ctx, bool local, const char* method, Req* req, Resp* resp) {
  std::call_once(local ? local_once : remote_once, [&] {
    log::InfoWithContextf(ctx, local ? "Creating local clip proxy single instance." : "Creating clip proxy single instance.");
  });
  return Call(ctx, local, method, req, resp);
}

}  // namespace

namespace vlm {
go::Error AddClips(const go::Context& ctx, ::vlm::AddClipsRequest* req, ::vlm::AddClipsResponse* resp) {
  return DB(ctx, "/vlm.Vlm/AddClips", req, resp);
}
go::Error QueryClips(const go::Context& ctx, ::vlm::QueryClipsRequest* req, ::vlm::SearchTextResponse* resp) {
  return DB(ctx, "/vlm.Vlm/QueryClips", req, resp);
}
go::Error Remove(const go::Context& ctx, ::vlm::RemoveRequest* req, zrpc::common::EmptyResponse* resp) {
  return DB(ctx, "/vlm.Vlm/Remove", req, resp);
}
go::Error UpdateClipsStatus(const go::Context& ctx, ::vlm::UpdateClipsStatusRequest* req, zrpc::common::EmptyResponse* resp) {
  return DB(ctx, "/vlm.Vlm/UpdateClipsStatus", req, resp);
}
go::Error ImportPack(const go::Context& ctx, ::vlm::ImportPackRequest* req, ::vlm::ImportPackResponse* resp) {
  return DB(ctx, "/vlm.Vlm/ImportPack", req, resp);
}
go::Error RemovePack(const go::Context& ctx, ::vlm::RemovePackRequest* req, zrpc::common::EmptyResponse* resp) {
  return DB(ctx, "/vlm.Vlm/RemovePack", req, resp);
}

go::Error AddClipsEx(const go::Context& ctx, const std::string& file_hash_code, const std::string& asset_path,
                     int32_t status, const std::vector<VlmVisualClip>& clips, ::vlm::SourceType source_type,
                     std::vector<std::string>* ids) {
  ::vlm::AddClipsRequest req;
  req.mutable_head();
  auto* data = req.mutable_data();
  data->set_filehashcode(file_hash_code);
  data->set_assetpath(asset_path);
  data->set_status(status);
  data->set_sourcetype(source_type);
  for (const VlmVisualClip& c : clips) {
    auto* clip = data->add_clip();
    clip->set_start(c.Start);
    clip->set_end(c.End);
    clip->mutable_contentembedding()->Assign(c.ContentEmbedding.begin(), c.ContentEmbedding.end());
    clip->set_contenttype(c.ContentType);
    clip->set_confidence(c.Confidence);
    clip->set_pos(c.Pos);
  }
  ::vlm::AddClipsResponse resp;
  if (go::Error err = AddClips(ctx, &req, &resp)) return err;
  ids->assign(resp.data().clipid().begin(), resp.data().clipid().end());
  return go::Error();
}

go::Error UpdateClipsStatusEx(const go::Context& ctx, const std::string& file_hash_code, const std::string& asset_path,
                              int32_t status) {
  ::vlm::UpdateClipsStatusRequest req;
  req.mutable_head();
  req.mutable_data()->set_filehashcode(file_hash_code);
  req.mutable_data()->set_assetpath(asset_path);
  req.mutable_data()->set_status(status);
  zrpc::common::EmptyResponse resp;
  return UpdateClipsStatus(ctx, &req, &resp);
}
}  // namespace vlm

namespace clip {
go::Error AddClips(const go::Context& ctx, ::clip::AddClipsRequest* req, ::clip::AddClipsResponse* resp) {
  return Image(ctx, false, "/clip.Clip/AddClips", req, resp);
}
go::Error QueryClips(const go::Context& ctx, ::clip::QueryClipsRequest* req, ::clip::SearchTextResponse* resp) {
  return Image(ctx, false, "/clip.Clip/QueryClips", req, resp);
}
go::Error Remove(const go::Context& ctx, ::clip::RemoveRequest* req) {
  zrpc::common::EmptyResponse resp;
  return Image(ctx, false, "/clip.Clip/Remove", req, &resp);
}
go::Error UpdateImageClipsStatus(const go::Context& ctx, ::clip::UpdateImageClipsStatusRequest* req,
                                 zrpc::common::EmptyResponse* resp) {
  return Image(ctx, false, "/clip.Clip/UpdateImageClipsStatus", req, resp);
}
go::Error ImportPack(const go::Context& ctx, ::clip::ImportPackRequest* req, ::clip::ImportPackResponse* resp) {
  return Image(ctx, false, "/clip.Clip/ImportPack", req, resp);
}
go::Error RemovePack(const go::Context& ctx, ::clip::RemovePackRequest* req, zrpc::common::EmptyResponse* resp) {
  return Image(ctx, false, "/clip.Clip/RemovePack", req, resp);
}
go::Error AddImageClip(const go::Context& ctx, ::clip::AddImageClipRequest* req, zrpc::common::EmptyResponse* resp) {
  return Image(ctx, true, "/clip.Clip/AddImageClip", req, resp);
}
go::Error SearchText(const go::Context& ctx, ::clip::SearchTextRequest* req, ::clip::SearchTextResponse* resp) {
  return Image(ctx, true, "/clip.Clip/SearchText", req, resp);
}

go::Error AddClipsEx(const go::Context& ctx, const std::string& file_hash_code, const std::string& asset_path,
                     const std::vector<ClipVisualClip>& clips, std::vector<std::string>* ids) {
  ::clip::AddClipsRequest req;
  req.mutable_head();
  auto* data = req.mutable_data();
  data->set_filehashcode(file_hash_code);
  data->set_assetpath(asset_path);
  for (const ClipVisualClip& c : clips) {
    auto* clip = data->add_clip();
    clip->set_start(c.Start);
    clip->set_end(c.End);
    clip->mutable_embedding()->Assign(c.Embedding.begin(), c.Embedding.end());
    clip->set_pos(c.Pos);
  }
  ::clip::AddClipsResponse resp;
  go::Error err = AddClips(ctx, &req, &resp);
  if (err) return err;
  log::InfoWithContextf(ctx, "add clips: %v", resp.data().ShortDebugString());
  ids->assign(resp.data().clipid().begin(), resp.data().clipid().end());
  return go::Error();
}
}  // namespace clip

namespace faceset {
go::Error AddFace(const go::Context& ctx, ::faceset::AddFaceRequest* req, ::faceset::AddFaceResponse* resp) {
  return DB(ctx, "/faceset.Faceset/AddFace", req, resp);
}
go::Error RemoveFaces(const go::Context& ctx, ::faceset::RemoveFacesRequest* req, ::faceset::RemoveFacesResponse* resp) {
  return DB(ctx, "/faceset.Faceset/RemoveFaces", req, resp);
}
go::Error BindingFace(const go::Context& ctx, ::faceset::BindingFaceRequest* req, zrpc::common::EmptyResponse* resp) {
  return DB(ctx, "/faceset.Faceset/BindingFace", req, resp);
}
go::Error Match(const go::Context& ctx, ::faceset::MatchRequest* req, ::faceset::MatchResponse* resp) {
  return DB(ctx, "/faceset.Faceset/Match", req, resp);
}
go::Error MergeFaceDB(const go::Context& ctx, ::faceset::MergeFaceDBRequest* req, ::faceset::MergeFaceDBResponse* resp) {
  return DB(ctx, "/faceset.Faceset/MergeFaceDB", req, resp);
}

go::Error MatchEx(const go::Context& ctx, const std::vector<std::vector<float>>& embeddings, float face_threshold,
                  std::vector<Document>* docs) {
  ::faceset::MatchRequest req;
  req.mutable_head();
  for (const auto& e : embeddings) req.mutable_data()->add_embedding()->mutable_value()->Assign(e.begin(), e.end());
  req.mutable_data()->set_facethreshold(face_threshold);
  ::faceset::MatchResponse resp;
  if (go::Error err = Match(ctx, &req, &resp)) return err;
  log::InfoWithContextf(ctx, "match: %v", resp.data().ShortDebugString());
  docs->clear();
  for (const auto& item : resp.data().item()) docs->push_back(Document{item.personid(), item.faceid(), item.probe()});
  return go::Error();
}

go::Error AddFaceEx(const go::Context& ctx, const std::string& person_id, const std::vector<float>& embedding,
                    float face_threshold, Document* doc) {
  ::faceset::AddFaceRequest req;
  req.mutable_head();
  req.mutable_data()->set_personid(person_id);
  req.mutable_data()->mutable_embedding()->Assign(embedding.begin(), embedding.end());
  req.mutable_data()->set_facethreshold(face_threshold);
  ::faceset::AddFaceResponse resp;
  if (go::Error err = AddFace(ctx, &req, &resp)) {
    log::ErrorWithContextf(ctx, "failed to add: %+v", err);
    return err;
  }
  log::InfoWithContextf(ctx, "add: %v", resp.data().ShortDebugString());
  *doc = Document{resp.data().personid(), resp.data().faceid(), resp.data().probe()};
  return go::Error();
}
}  // namespace faceset

namespace voice {
go::Error Add(const go::Context& ctx, ::voice::AddRequest* req, ::voice::AddResponse* resp) {
  return DB(ctx, "/voice.Voice/Add", req, resp);
}
go::Error UpdateVoice(const go::Context& ctx, ::voice::UpdateVoiceRequest* req, zrpc::common::EmptyResponse* resp) {
  return DB(ctx, "/voice.Voice/UpdateVoice", req, resp);
}
go::Error Delete(const go::Context& ctx, ::voice::DeleteRequest* req, zrpc::common::EmptyResponse* resp) {
  return DB(ctx, "/voice.Voice/Delete", req, resp);
}
go::Error Match(const go::Context& ctx, ::voice::MatchRequest* req, ::voice::MatchResponse* resp) {
  return DB(ctx, "/voice.Voice/Match", req, resp);
}
go::Error MergeVoiceDB(const go::Context& ctx, ::voice::MergeVoiceDBRequest* req, ::voice::MergeVoiceDBResponse* resp) {
  return DB(ctx, "/voice.Voice/MergeVoiceDB", req, resp);
}
go::Error Attach(const go::Context& ctx, ::voice::AttachRequest* req, ::voice::AttachResponse* resp) {
  return DB(ctx, "/voice.Voice/Attach", req, resp);
}
go::Error TryAttach(const go::Context& ctx, ::voice::TryAttachRequest* req, ::voice::TryAttachResponse* resp) {
  return DB(ctx, "/voice.Voice/TryAttach", req, resp);
}

go::Error MultiMatch(const go::Context& ctx, const std::vector<std::vector<float>>& embeddings, bool auto_db,
                     int32_t limit, float threshold, std::vector<std::vector<::voice::MatchResponse::Document>>* docs) {
  ::voice::MatchRequest req;
  req.mutable_head();
  for (const auto& e : embeddings) req.mutable_data()->add_embeddings()->mutable_value()->Assign(e.begin(), e.end());
  req.mutable_data()->set_threshold(threshold);
  req.mutable_data()->set_limit(limit);
  req.mutable_data()->set_autodb(auto_db);
  ::voice::MatchResponse resp;
  if (go::Error err = Match(ctx, &req, &resp)) return err;
  log::DebugWithContextf(ctx, "match: %v", resp.data().ShortDebugString());
  docs->clear();
  for (const auto& item : resp.data().item()) docs->emplace_back(item.doc().begin(), item.doc().end());
  return go::Error();
}
}  // namespace voice

}  // namespace engine::proxy
