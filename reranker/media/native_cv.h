// Hand-made measures of single frames on plain byte buffers, for the clip selection and the
// business rules of the video classification: colour statistics and a hue–saturation histogram,
// white / skin / green ratios, a Canny edge map and its density, the density of straight line
// segments (progressive probabilistic Hough transform), Laplacian sharpness, two gray
// thumbnails and a 64-bit DCT perceptual hash. Every builder is a pure function of its inputs.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "reranker/media/frame_input.h"
#include "reranker/media/media_types.h"

namespace video_media {

struct NativeCvFrameFeature {
  double timestamp = 0.0;
  // timestamp × the media's frame rate, ties to even; 0 without a frame rate.
  int64_t frame_index = 0;
  // The normalised frame (full and static builders); empty in a refine record.
  DecodedRgbFrame frame;
  VideoFrameInputGeometry geometry;
  // 24 hue bins × 16 saturation bins (element hue_bin × 16 + sat_bin), unit Euclidean length.
  std::array<float, 384> hsv_histogram{};
  std::array<uint8_t, 4096> thumbnail64{};  // 64 × 64 gray, row-major
  std::array<uint8_t, 1024> thumbnail32{};  // 32 × 32 gray (full and static builders)
  uint64_t phash = 0;                       // of thumbnail32, when asked
  double sharpness = 0.0;                   // variance of the Laplacian of the gray plane
  double brightness = 0.0;                  // mean gray, 0..255
  double contrast = 0.0;                    // standard deviation of gray
  double saturation = 0.0;                  // mean HSV saturation, 0..255
  double edge_density = 0.0;                // share of edge-map pixels
  double line_density = 0.0;                // line length per pixel, 0..1 (full and static)
  double white_ratio = 0.0;
  double skin_ratio = 0.0;   // full and static builders
  double green_ratio = 0.0;  // full and static builders
  // Filled by the clip pipeline, 0 from every builder.
  double change = 0.0;
  double hist_diff = 0.0;
  double gray_diff = 0.0;
};

// Gray and edge planes of a frame resized (aspect ratio not kept) to a fixed size.
struct NativeCvRuleProbe {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> gray;
  std::vector<uint8_t> edges;  // 255 on an edge, 0 elsewhere
};

// Normalises `frame` (kind native_cv, `resize_width`) and fills every measure; the perceptual
// hash only with `compute_hash`. On failure the record is left as it was.
bool native_cv_build_frame_feature(const DecodedRgbFrame& frame, double timestamp, const MediaInfo& media,
                                   int32_t resize_width, NativeCvFrameFeature& feature, std::string& error,
                                   bool compute_hash);
// The lighter record of keyframe refinement: histogram, brightness, contrast, saturation, white
// ratio, edge density, sharpness and thumbnail64 only.
bool native_cv_build_refine_frame_feature(const DecodedRgbFrame& frame, double timestamp, const MediaInfo& media,
                                          int32_t resize_width, NativeCvFrameFeature& feature, std::string& error);
// The full record of a frame without media context: its own timestamp, frame index 0, hash.
bool native_cv_build_static_frame_feature(const DecodedRgbFrame& frame, int32_t resize_width,
                                          NativeCvFrameFeature& feature, std::string& error);
bool native_cv_build_rule_probe(const DecodedRgbFrame& frame, int32_t width, int32_t height, NativeCvRuleProbe& probe,
                                std::string& error);

// The DCT hash of a 32 × 32 gray thumbnail (1024 bytes).
uint64_t native_cv_phash_from_thumbnail(const uint8_t* thumbnail32);

// Canny with L1 gradient, thresholds 80 and 160: 255 on edges, 0 elsewhere.
std::vector<uint8_t> canny_edges(const std::vector<uint8_t>& gray, int32_t width, int32_t height);

}  // namespace video_media
