// The embedding producers of the stores: timed texts of any content type and the visual
// descriptions of frame analysis become text embeddings in the text store, and analysed frames
// become image embeddings in the image store. Each call runs one inference pipeline (the
// producer embeds, the caller writes batches through the forwarding clients and reports
// progress on its stream), so embedding and writing overlap.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engine/proxy/proxy.h"
#include "engine/services/vectorstore/frames.h"
#include "go/context.h"
#include "go/error.h"
#include "vlm.pb.h"

namespace engine::vlm {

go::Error AddClipsByContentType(const go::Context& ctx, const ::vlm::AddClipsByContentTypeRequest& req,
                                const Send<::vlm::AddClipsByContentTypeResponse>& send);

// What runDescriptionEmbeddings is given, so that it runs without a stream or a proxy.
struct descriptionEmbeddingOps {
  std::function<go::Error(const go::Context&, const std::vector<std::string>& texts, bool query,
                          std::vector<std::vector<float>>* vectors, int64_t* input_tokens, int64_t* output_tokens)>
      embed;
  std::function<go::Error(const std::vector<proxy::vlm::VlmVisualClip>& clips, std::vector<std::string>* ids)> persist;
  std::function<go::Error()> finish;
  Send<::vlm::AddDescriptionEmbeddingsResponse> send;
};

go::Error runDescriptionEmbeddings(const go::Context& ctx, const ::vlm::AddDescriptionEmbeddingsRequest::Data& data,
                                   const descriptionEmbeddingOps& ops);
go::Error addDescriptionEmbeddings(const go::Context& ctx, const ::vlm::AddDescriptionEmbeddingsRequest& req,
                                   const Send<::vlm::AddDescriptionEmbeddingsResponse>& send);

go::Error addSegmentImageEmbeddings(const go::Context& ctx, const ::vlm::AddSegmentImageEmbeddingsRequest& req,
                                    const Send<::vlm::AddSegmentImageEmbeddingsResponse>& send);

}  // namespace engine::vlm
