// Single decoded frames from the media converter: each decode runs the converter once per
// attempt and reads one binary PPM image from its output. Frames come from the first picture,
// from a time by accurate seeking, or from a time by legacy nominal-frame positioning (a frame
// index derived from the nominal frame rate, found by seeking back in growing steps). Also the
// presentation time of the first frame inside an interval.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "reranker/media/media_types.h"

namespace video_media {

struct DecodedFrameTimestamp {
  double seconds = 0.0;
  uint64_t milliseconds = 0;
};

// Probes a file once, then decodes any number of times by legacy nominal-frame positioning.
// Movable, not copyable; no process stays alive between calls. One thread at a time.
class FfmpegPositionFrameDecoder {
 public:
  FfmpegPositionFrameDecoder() = default;
  FfmpegPositionFrameDecoder(FfmpegPositionFrameDecoder&& other) noexcept;
  FfmpegPositionFrameDecoder& operator=(FfmpegPositionFrameDecoder&& other) noexcept;
  FfmpegPositionFrameDecoder(const FfmpegPositionFrameDecoder&) = delete;
  FfmpegPositionFrameDecoder& operator=(const FfmpegPositionFrameDecoder&) = delete;

  // Probes `path`; on failure an open decoder stays open on its earlier file.
  bool open(const std::string& path, std::string& error, const Cancelled& cancelled);
  bool decode(double seconds, DecodedRgbFrame& frame, std::string& error, const Cancelled& cancelled);
  bool is_open() const { return open_; }
  const MediaInfo& media_info() const { return info_; }

 private:
  bool open_ = false;
  std::string path_;
  MediaInfo info_;
};

// The first picture the converter produces (a still image or a video's first frame), stamped 0.
bool decode_rgb_image(const std::string& path, DecodedRgbFrame& frame, std::string& error, const Cancelled& cancelled);

// One frame decode. `positioning` selects legacy nominal-frame positioning (used when the frame
// rate is known); `seek` passes the time to the converter as an input seek. `info` bounds the
// time by its duration (+1 ms) when that is known.
bool decode_cli_frame(const std::string& path, const MediaInfo& info, double seconds, bool positioning,
                      DecodedRgbFrame& frame, std::string& error, const Cancelled& cancelled, bool seek);

// The time of the first frame in [start, end) on the file's timeline.
bool decode_video_frame_pts(const std::string& path, double start_seconds, double end_seconds,
                            DecodedFrameTimestamp& result, std::string& error, const Cancelled& cancelled);

// One binary PPM image at the start of `data` (maximum value 255 only). The frame is written
// only on success; `consumed`, when given, receives the offset just past the pixels.
bool parse_ppm(std::string_view data, double timestamp, DecodedRgbFrame& frame, std::string& error,
               size_t* consumed = nullptr);

// Times and rates in argument vectors and filter expressions: fixed, 15 decimals.
std::string media_time_argument(double value);

}  // namespace video_media
