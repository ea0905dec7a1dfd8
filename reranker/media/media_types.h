// The records the media layer hands to the video tasks: a decoded picture as packed RGB, the probe
// result of one file, and the cancellation callback every media operation takes.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace video_media {

// Answers true once the work must stop. An empty callback never cancels.
using Cancelled = std::function<bool()>;

inline bool is_cancelled(const Cancelled& cancelled) { return cancelled && cancelled(); }

// One decoded picture: packed 8-bit RGB, red first, rows top to bottom, no row padding, so `rgb`
// holds exactly width × height × 3 bytes. `timestamp_seconds` is the time the caller asked for,
// not the time the converter reports.
struct DecodedRgbFrame {
  int32_t width = 0;
  int32_t height = 0;
  double timestamp_seconds = 0.0;
  std::vector<uint8_t> rgb;

  void clear() {
    width = 0;
    height = 0;
    timestamp_seconds = 0.0;
    rgb.clear();
  }
};

// What the media probe learned about one file; all zero before a probe.
struct MediaInfo {
  // The duration every decode uses: the container's, or the video stream's when the two
  // disagree beyond the configured tolerance (then `duration_mismatch` is set).
  double duration_seconds = 0.0;
  double container_duration_seconds = 0.0;
  double video_stream_duration_seconds = 0.0;
  // Frames per second of the first video stream (average rate, else real base rate), 0 unknown.
  double frame_rate = 0.0;
  int32_t width = 0;
  int32_t height = 0;
  bool duration_mismatch = false;
};

}  // namespace video_media
