// Fitting decoded frames to a canonical size before they are measured or handed to the video
// classification model: sixteen documented aspect ratios have fixed target sizes, any other
// shape is scaled down to fit (and padded when extreme). All resizing of the video code goes
// through the one area-averaging resampler for interleaved 8-bit images declared here.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "reranker/media/media_types.h"

namespace video_media {

enum class VideoFrameInputKind : int32_t {
  // The video classification model input: 480 pixels on the long side of a documented ratio.
  classification = 0,
  // The native frame measures: 384 wide for documented landscape ratios, 480 high for portrait
  // ones. Any value other than 0 behaves as this one.
  native_cv = 1,
};

struct VideoFrameInputGeometry {
  int32_t source_width = 0;   // reported as "decoded"
  int32_t source_height = 0;
  int32_t target_width = 0;   // reported as "pre_smart_resize"
  int32_t target_height = 0;
  const char* ratio = "fallback";
  bool documented = false;
  // Size of the resized picture inside the target; 0 when a documented ratio matched (the
  // picture then fills the target).
  int32_t content_width = 0;
  int32_t content_height = 0;
};

// Throws std::invalid_argument "video frame dimensions and resize width must be positive" when
// any argument is below 1.
VideoFrameInputGeometry video_frame_input_geometry(int32_t width, int32_t height, VideoFrameInputKind kind,
                                                   int32_t resize_width);

// Resamples `input` to its canonical size, centred on black when the content is smaller than
// the target. `input` and `output` may be the same object; the output is untouched on failure
// ("INVALID_FRAME_DIMENSIONS: ...").
bool normalize_video_frame_input(const DecodedRgbFrame& input, VideoFrameInputKind kind, DecodedRgbFrame& output,
                                 std::string& error, int32_t resize_width, VideoFrameInputGeometry* geometry);

// Area-averaging resize of an interleaved image of `channels` bytes per pixel. Every size must
// be positive and `pixels` must hold source_width × source_height × channels bytes.
std::vector<uint8_t> area_resize_u8(const uint8_t* pixels, int32_t source_width, int32_t source_height,
                                    int32_t channels, int32_t target_width, int32_t target_height);

// The separable weighted path of area_resize_u8 for any sizes, without its whole-factor
// shortcut: a horizontal pass of single-precision sums into rows of target_width, then a
// vertical pass, each result rounded half to even and clamped to 0..255.
std::vector<uint8_t> area_resample_separable(const uint8_t* pixels, int32_t source_width, int32_t source_height,
                                             int32_t channels, int32_t target_width, int32_t target_height);

// Per target index, the (source index, weight) pairs of pixel-area resampling, ascending.
std::vector<std::vector<std::pair<int32_t, float>>> area_contributions(int32_t source_size, int32_t target_size);

}  // namespace video_media
