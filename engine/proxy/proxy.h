// The forwarding clients: how an engine without --databridge, and every store user inside an
// engine, reaches the store and gallery services of the data-bridge engine over gRPC. Plain
// operations pass the caller's request and context unchanged and return the remote answer and
// error unchanged; no operation sets a deadline or retries, the caller's context bounds it.
//
// Every client takes the current connection on each call (config/conn.h), so after
// UpdateDBServer the next call dials the new address. That includes the image-store clients,
// which are process-wide: they keep no connection of their own and so follow an address change.
#pragma once

#include <string>
#include <vector>

#include "clip.pb.h"
#include "faceset.pb.h"
#include "go/context.h"
#include "go/error.h"
#include "vlm.pb.h"
#include "voice.pb.h"
#include "zrpc/common/common.pb.h"

namespace engine::proxy {

namespace vlm {
// A text-store frame for AddClipsEx.
struct VlmVisualClip {
  int32_t Start = 0;
  int32_t End = 0;
  std::vector<float> ContentEmbedding;
  std::string ContentType;
  float Confidence = 0;
  ::vlm::SourceType SourceType = ::vlm::SourceType(0);
  int32_t Pos = 0;
};

go::Error AddClips(const go::Context& ctx, ::vlm::AddClipsRequest* req, ::vlm::AddClipsResponse* resp);
go::Error QueryClips(const go::Context& ctx, ::vlm::QueryClipsRequest* req, ::vlm::SearchTextResponse* resp);
go::Error Remove(const go::Context& ctx, ::vlm::RemoveRequest* req, zrpc::common::EmptyResponse* resp);
go::Error UpdateClipsStatus(const go::Context& ctx, ::vlm::UpdateClipsStatusRequest* req, zrpc::common::EmptyResponse* resp);
go::Error ImportPack(const go::Context& ctx, ::vlm::ImportPackRequest* req, ::vlm::ImportPackResponse* resp);
go::Error RemovePack(const go::Context& ctx, ::vlm::RemovePackRequest* req, zrpc::common::EmptyResponse* resp);

// One AddClipsRequest (the element's own source type is not sent); the answer's clip ids.
go::Error AddClipsEx(const go::Context& ctx, const std::string& file_hash_code, const std::string& asset_path,
                     int32_t status, const std::vector<VlmVisualClip>& clips, ::vlm::SourceType source_type,
                     std::vector<std::string>* ids);
go::Error UpdateClipsStatusEx(const go::Context& ctx, const std::string& file_hash_code, const std::string& asset_path,
                              int32_t status);
}  // namespace vlm

namespace clip {
// An image-store frame for AddClipsEx.
struct ClipVisualClip {
  int32_t Start = 0;
  int32_t End = 0;
  std::vector<float> Embedding;
  int32_t Pos = 0;
};

// The data-bridge engine's image store.
go::Error AddClips(const go::Context& ctx, ::clip::AddClipsRequest* req, ::clip::AddClipsResponse* resp);
go::Error QueryClips(const go::Context& ctx, ::clip::QueryClipsRequest* req, ::clip::SearchTextResponse* resp);
// Gives back only the outcome.
go::Error Remove(const go::Context& ctx, ::clip::RemoveRequest* req);
go::Error UpdateImageClipsStatus(const go::Context& ctx, ::clip::UpdateImageClipsStatusRequest* req,
                                 zrpc::common::EmptyResponse* resp);
go::Error ImportPack(const go::Context& ctx, ::clip::ImportPackRequest* req, ::clip::ImportPackResponse* resp);
go::Error RemovePack(const go::Context& ctx, ::clip::RemovePackRequest* req, zrpc::common::EmptyResponse* resp);
// This engine's own image service.
go::Error AddImageClip(const go::Context& ctx, ::clip::AddImageClipRequest* req, zrpc::common::EmptyResponse* resp);
go::Error SearchText(const go::Context& ctx, ::clip::SearchTextRequest* req, ::clip::SearchTextResponse* resp);

go::Error AddClipsEx(const go::Context& ctx, const std::string& file_hash_code, const std::string& asset_path,
                     const std::vector<ClipVisualClip>& clips, std::vector<std::string>* ids);
}  // namespace clip

namespace faceset {
struct Document {
  std::string PersonID;
  std::string FaceID;
  float Probe = 0;
};
go::Error AddFace(const go::Context& ctx, ::faceset::AddFaceRequest* req, ::faceset::AddFaceResponse* resp);
go::Error RemoveFaces(const go::Context& ctx, ::faceset::RemoveFacesRequest* req, ::faceset::RemoveFacesResponse* resp);
go::Error BindingFace(const go::Context& ctx, ::faceset::BindingFaceRequest* req, zrpc::common::EmptyResponse* resp);
go::Error Match(const go::Context& ctx, ::faceset::MatchRequest* req, ::faceset::MatchResponse* resp);
go::Error MergeFaceDB(const go::Context& ctx, ::faceset::MergeFaceDBRequest* req, ::faceset::MergeFaceDBResponse* resp);
go::Error MatchEx(const go::Context& ctx, const std::vector<std::vector<float>>& embeddings, float face_threshold,
                  std::vector<Document>* docs);
go::Error AddFaceEx(const go::Context& ctx, const std::string& person_id, const std::vector<float>& embedding,
                    float face_threshold, Document* doc);
}  // namespace faceset

namespace voice {
go::Error Add(const go::Context& ctx, ::voice::AddRequest* req, ::voice::AddResponse* resp);
go::Error UpdateVoice(const go::Context& ctx, ::voice::UpdateVoiceRequest* req, zrpc::common::EmptyResponse* resp);
go::Error Delete(const go::Context& ctx, ::voice::DeleteRequest* req, zrpc::common::EmptyResponse* resp);
go::Error Match(const go::Context& ctx, ::voice::MatchRequest* req, ::voice::MatchResponse* resp);
go::Error MergeVoiceDB(const go::Context& ctx, ::voice::MergeVoiceDBRequest* req, ::voice::MergeVoiceDBResponse* resp);
go::Error Attach(const go::Context& ctx, ::voice::AttachRequest* req, ::voice::AttachResponse* resp);
go::Error TryAttach(const go::Context& ctx, ::voice::TryAttachRequest* req, ::voice::TryAttachResponse* resp);
// One document list per embedding, in item order.
go::Error MultiMatch(const go::Context& ctx, const std::vector<std::vector<float>>& embeddings, bool auto_db,
                     int32_t limit, float threshold, std::vector<std::vector<::voice::MatchResponse::Document>>* docs);
}  // namespace voice

}  // namespace engine::proxy
