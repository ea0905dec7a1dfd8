// Vectors from the embedding service (5): one image, a list of images (batches of 16), a list
// of texts (batches of 20, optionally embedded as search queries). Unary calls; batches go one
// after another, and a list yields all its vectors or none.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "go/context.h"
#include "go/error.h"

namespace engine::zudivi {

using Vector = std::vector<float>;

go::Error SendImageEmbedding(const go::Context& ctx, const std::string& image, Vector* vector, int64_t* input_tokens,
                             int64_t* output_tokens);
go::Error SendImageEmbeddings(const go::Context& ctx, const std::vector<std::string>& images, std::vector<Vector>* vectors,
                              int64_t* input_tokens, int64_t* output_tokens);
go::Error SendEmbeddingsWithUsage(const go::Context& ctx, const std::vector<std::string>& texts, bool query,
                                  std::vector<Vector>* vectors, int64_t* input_tokens, int64_t* output_tokens);

}  // namespace engine::zudivi
