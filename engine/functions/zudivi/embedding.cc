#include "engine/functions/zudivi/embedding.h"

#include "engine/functions/zudivi/unary.h"
#include "engine/tools/log/log.h"
#include "zrpc/errors/errors.h"

namespace engine::zudivi {

namespace {

namespace zerr = zrpc::errors;

struct EmbeddingItem {
  Vector Embedding;
};
void DecodeJSON(const json& j, EmbeddingItem* out) {
  RequireObject(j);
  Field(j, "embedding", &out->Embedding);
}

template <typename R>
struct EmbeddingReply {
  std::vector<R> Results;
  int64_t InputToken = 0;
  int64_t OutputToken = 0;
};
template <typename R>
void DecodeJSON(const json& j, EmbeddingReply<R>* out) {
  RequireObject(j);
  Field(j, "results", &out->Results);
  Field(j, "inputToken", &out->InputToken);
  Field(j, "outputToken", &out->OutputToken);
}

go::Error Logged(const go::Context& ctx, go::Error err) {
  engine::log::ErrorWithContextf(ctx, "%+v", err);
  return err;
}

// The shared batching of image and text lists.
go::Error SendBatches(const go::Context& ctx, const std::vector<std::string>& inputs, size_t batch, bool images,
                      bool query, std::vector<Vector>* vectors, int64_t* input_tokens, int64_t* output_tokens) {
  *input_tokens = 0;
  *output_tokens = 0;
  vectors->clear();
  std::vector<Vector> out(inputs.size());
  for (size_t start = 0; start < inputs.size(); start += batch) {
    const size_t end = std::min(start + batch, inputs.size());
    json payload = {{"task", images ? "image-embedding" : "embedding"},
                    {images ? "images" : "input", std::vector<std::string>(inputs.begin() + start, inputs.begin() + end)}};
    if (query && !images) payload["prompt"] = "query";
    EmbeddingReply<std::vector<EmbeddingItem>> reply;
    if (go::Error err = SyncSend(ctx, kEmbeddingService, payload, &reply)) return err;
    *input_tokens += reply.InputToken;
    *output_tokens += reply.OutputToken;
    if (reply.Results.empty()) {
      return Logged(ctx, zerr::New(zerr::kInvalidData, images ? "invalid image embedding: empty results"
                                                              : "invalid embedding: empty results"));
    }
    const std::vector<EmbeddingItem>& items = reply.Results.front();
    if (items.size() != end - start) {
      return Logged(ctx, zerr::Newf(zerr::kInvalidData, images ? "image embedding count %d != request %d" : "embedding count %d != request %d",
                                    items.size(), end - start));
    }
    for (size_t j = 0; j < items.size(); ++j) {
      if (!images && items[j].Embedding.empty()) {
        return Logged(ctx, zerr::Newf(zerr::kInvalidData, "text embedding %d is empty", start + j));
      }
      out[start + j] = items[j].Embedding;
    }
  }
  *vectors = std::move(out);
  return nullptr;
}

}  // namespace

go::Error SendImageEmbedding(const go::Context& ctx, const std::string& image, Vector* vector, int64_t* input_tokens,
                             int64_t* output_tokens) {
  *input_tokens = 0;
  *output_tokens = 0;
  EmbeddingReply<EmbeddingItem> reply;
  if (go::Error err = SyncSend(ctx, kEmbeddingService, json{{"task", "image-embedding"}, {"image", image}}, &reply)) {
    return err;
  }
  *input_tokens = reply.InputToken;
  *output_tokens = reply.OutputToken;
  if (reply.Results.empty()) return Logged(ctx, zerr::New(zerr::kInvalidData, "invalid embedding"));
  *vector = reply.Results.front().Embedding;
  return nullptr;
}

go::Error SendImageEmbeddings(const go::Context& ctx, const std::vector<std::string>& images, std::vector<Vector>* vectors,
                              int64_t* input_tokens, int64_t* output_tokens) {
  return SendBatches(ctx, images, 16, true, false, vectors, input_tokens, output_tokens);
}

go::Error SendEmbeddingsWithUsage(const go::Context& ctx, const std::vector<std::string>& texts, bool query,
                                  std::vector<Vector>* vectors, int64_t* input_tokens, int64_t* output_tokens) {
  return SendBatches(ctx, texts, 20, false, query, vectors, input_tokens, output_tokens);
}

}  // namespace engine::zudivi
