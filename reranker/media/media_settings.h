// The process-wide settings of the media layer: the paths of the two tools and the limits every
// media operation reads when it runs (duration tolerances, time-outs, the legacy positioning
// retry limit and the number of tool processes allowed at once). The service sets them at start;
// a run already under way keeps what it read.
#pragma once

#include <cstdint>
#include <string>

namespace video_media {

struct MediaDecodeConstraints {
  double duration_mismatch_absolute_seconds = 1.0;
  double duration_mismatch_relative_ratio = 0.01;
  int32_t media_probe_timeout_ms = 30000;
  int32_t keyframe_probe_timeout_ms = 120000;
  // One frame decode with all its recovery attempts, and one interval decode.
  int32_t frame_decode_timeout_ms = 15000;
  // One temporal sample with all its candidate positions.
  int32_t temporal_sample_timeout_ms = 20000;
  int32_t max_legacy_seek_attempts = 8;
  int32_t max_concurrent_processes = 8;
};

// Any text is accepted; an empty one falls back to RERANKER_FFMPEG_PATH / RERANKER_FFPROBE_PATH,
// then to "ffmpeg" / "ffprobe" on PATH. The choice is made on every run.
void configure_media_ffmpeg_executable(const std::string& path);
void configure_media_ffprobe_executable(const std::string& path);
std::string resolved_ffmpeg_program();
std::string resolved_ffprobe_program();

// Clamps every field into its range, stores the record and resizes the process permit pool.
void configure_media_decode_constraints(const MediaDecodeConstraints& constraints);
MediaDecodeConstraints configured_media_constraints();

}  // namespace video_media
