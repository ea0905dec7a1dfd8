// Small vector functions used to score search results.
#pragma once

#include <vector>

namespace engine::utils {

// Cosine of the angle between a and b, accumulated in double precision; 0 for lists of
// different lengths, empty lists, or a list whose norm is below 1e-10.
float RawCosineSimilarity(const std::vector<float>& a, const std::vector<float>& b);

// Rescales the values in place to [0, 1]; when all values are (nearly) equal, each becomes
// `fallback`.
void MinMaxNormalize(std::vector<float>* values, float fallback);

}  // namespace engine::utils
