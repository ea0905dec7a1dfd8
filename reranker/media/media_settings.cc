#include "reranker/media/media_settings.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "reranker/media/process_runner.h"

namespace video_media {
namespace {

std::mutex g_tool_mutex;
std::string g_ffmpeg_path;
std::string g_ffprobe_path;

std::mutex g_constraints_mutex;
MediaDecodeConstraints g_constraints;

std::string resolve(const std::string& configured, const char* variable, const char* fallback) {
  if (!configured.empty()) return configured;
  const char* value = std::getenv(variable);
  if (value != nullptr && *value != '\0') return value;
  return fallback;
}

int32_t clamp_timeout(int32_t ms) { return std::max<int32_t>(std::min<int32_t>(ms, 3600000), 100); }
int32_t clamp_count(int32_t n) { return std::max<int32_t>(std::min<int32_t>(n, 64), 1); }

}  // namespace

void configure_media_ffmpeg_executable(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_tool_mutex);
  g_ffmpeg_path = path;
}

void configure_media_ffprobe_executable(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_tool_mutex);
  g_ffprobe_path = path;
}

std::string resolved_ffmpeg_program() {
  std::string configured;
  {
    std::lock_guard<std::mutex> lock(g_tool_mutex);
    configured = g_ffmpeg_path;
  }
  return resolve(configured, "RERANKER_FFMPEG_PATH", "ffmpeg");
}

std::string resolved_ffprobe_program() {
  std::string configured;
  {
    std::lock_guard<std::mutex> lock(g_tool_mutex);
    configured = g_ffprobe_path;
  }
  return resolve(configured, "RERANKER_FFPROBE_PATH", "ffprobe");
}

void configure_media_decode_constraints(const MediaDecodeConstraints& constraints) {
  MediaDecodeConstraints c = constraints;
  if (!std::isfinite(c.duration_mismatch_absolute_seconds)) c.duration_mismatch_absolute_seconds = 1.0;
  c.duration_mismatch_absolute_seconds = std::max(c.duration_mismatch_absolute_seconds, 0.0);
  if (!std::isfinite(c.duration_mismatch_relative_ratio)) c.duration_mismatch_relative_ratio = 0.01;
  c.duration_mismatch_relative_ratio = std::clamp(c.duration_mismatch_relative_ratio, 0.0, 1.0);
  c.media_probe_timeout_ms = clamp_timeout(c.media_probe_timeout_ms);
  c.keyframe_probe_timeout_ms = clamp_timeout(c.keyframe_probe_timeout_ms);
  c.frame_decode_timeout_ms = clamp_timeout(c.frame_decode_timeout_ms);
  c.temporal_sample_timeout_ms = clamp_timeout(c.temporal_sample_timeout_ms);
  c.max_legacy_seek_attempts = clamp_count(c.max_legacy_seek_attempts);
  c.max_concurrent_processes = clamp_count(c.max_concurrent_processes);
  {
    std::lock_guard<std::mutex> lock(g_constraints_mutex);
    g_constraints = c;
  }
  set_process_permit_limit(c.max_concurrent_processes);
}

MediaDecodeConstraints configured_media_constraints() {
  std::lock_guard<std::mutex> lock(g_constraints_mutex);
  return g_constraints;
}

}  // namespace video_media
