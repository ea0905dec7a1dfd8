// Reads a CRF decoder's start, transition and end scores by name from a .vez cache: the tensors
// "crf_decoders.<name>.start_transitions", ".transitions" and ".end_transitions", dense float32.
#pragma once

#include <cstdint>
#include <string>

#include "ner_label_service/nn/linear_chain_crf.h"
#include "vez/weights/affine_quantized_cache.h"

namespace vez::weights {

// Parameters with label_count = expected_label_count and no constraints. Throws
// std::invalid_argument on bad arguments, std::runtime_error on a missing, affine, non-float32,
// mis-shaped or non-finite tensor (the message ends with the tensor name).
nn::LinearChainCrfParameters LoadNamedLinearChainCrf(const AffineQuantizedCache& cache, const std::string& name,
                                                     uint64_t expected_label_count);

}  // namespace vez::weights
