// Makes the temporal dimension of an exported learning-classifier model dynamic: the second
// dimension of the "frames" input becomes the symbolic "temporal_steps", after checking that it
// declared the training frame count (or any symbolic name). A small reader and writer of the
// Protocol Buffers wire format walks only the messages on the path to that dimension; every
// other byte of the model (weights, nodes, metadata) is copied unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace learning_cv {

// Throws std::runtime_error "learning-CV ONNX input adaptation: " + reason.
std::string onnx_with_dynamic_frames(std::string_view model, int32_t training_frames);

}  // namespace learning_cv
