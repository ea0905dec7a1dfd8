#include "reranker/media/media_probe.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include <nlohmann/json.hpp>

#include "reranker/media/media_settings.h"
#include "reranker/media/probe_values.h"
#include "reranker/media/process_runner.h"

namespace video_media {
namespace {

bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(fs_path_from_utf8(path), ec);
}

// Step 13 of the duration choice: container c, stream s.
double choose_duration(MediaInfo& info) {
  const double c = info.container_duration_seconds;
  const double s = info.video_stream_duration_seconds;
  if (c > 0.0 && s > 0.0) {
    const MediaDecodeConstraints limits = configured_media_constraints();
    const double tolerance =
        std::max(limits.duration_mismatch_absolute_seconds, limits.duration_mismatch_relative_ratio * std::max(c, s));
    if (std::fabs(c - s) > tolerance) {
      info.duration_mismatch = true;
      return s;
    }
    return c;
  }
  if (c > 0.0) return c;
  if (s > 0.0) return s;
  return 0.0;
}

bool read_probe_report(const std::string& report, MediaInfo& info, std::string& error) {
  nlohmann::json root;
  try {
    root = nlohmann::json::parse(report, nullptr, true, false);
  } catch (const std::exception& e) {
    error = std::string("FIND_STREAM_INFO_FAILED: cannot parse ffprobe JSON: ") + e.what();
    return false;
  }
  if (!root.is_object() || !root.contains("streams") || !root["streams"].is_array() || root["streams"].empty()) {
    error = "VIDEO_STREAM_NOT_FOUND: ffprobe returned no video stream";
    return false;
  }
  const nlohmann::json& stream = root["streams"][0];
  double width = 0.0;
  int32_t height = 0;
  if (!stream.is_object() || !stream.contains("width") || !stream.contains("height") ||
      !json_number(stream["width"], width) || width < 0.0 || width > 2147483647.0 ||
      !json_integer(stream["height"], height) || std::trunc(width) <= 0.0 || height <= 0) {
    error = "INVALID_FRAME_DIMENSIONS: ffprobe returned invalid video dimensions";
    return false;
  }
  info.width = static_cast<int32_t>(std::trunc(width));
  info.height = height;

  // A missing or unusable duration counts as unknown (0).
  auto read_duration = [](const nlohmann::json& object, double& out) {
    double value = 0.0;
    if (object.is_object() && object.contains("duration") && json_number(object["duration"], value)) out = value;
  };
  if (root.contains("format")) read_duration(root["format"], info.container_duration_seconds);
  read_duration(stream, info.video_stream_duration_seconds);
  if (info.container_duration_seconds < 0.0 || info.video_stream_duration_seconds < 0.0) {
    error = "INVALID_VIDEO_TIMELINE: ffprobe returned a negative duration";
    return false;
  }
  info.duration_seconds = choose_duration(info);

  double rate = 0.0;
  if (stream.contains("avg_frame_rate") && parse_rational(stream["avg_frame_rate"], rate) && rate > 0.0) {
    info.frame_rate = rate;
  } else if (stream.contains("r_frame_rate") && parse_rational(stream["r_frame_rate"], rate) && rate > 0.0) {
    info.frame_rate = rate;
  }
  if (!std::isfinite(info.duration_seconds) || info.duration_seconds < 0.0 || !std::isfinite(info.frame_rate) ||
      info.frame_rate < 0.0) {
    error = "INVALID_VIDEO_TIMELINE: ffprobe returned an invalid timeline";
    return false;
  }
  return true;
}

const std::regex& keyframe_time_expression() {
  static const std::regex expression("pts_time:([+-]?[0-9]+(?:\\.[0-9]+)?)", std::regex::ECMAScript);
  return expression;
}

}  // namespace

bool probe_media_info(const std::string& path, MediaInfo& info, std::string& error, const Cancelled& cancelled) {
  info = MediaInfo{};
  error.clear();
  if (!is_regular_file(path)) {
    error = "OPEN_VIDEO_FAILED: cannot open input: " + path;
    return false;
  }
  if (is_cancelled(cancelled)) {
    error = "RUNTIME_CANCELLED";
    return false;
  }
  const int32_t timeout_ms = configured_media_constraints().media_probe_timeout_ms;
  OperationDeadline deadline(cancelled, timeout_ms);
  const Cancelled callback = deadline.callback();

  std::vector<std::string> arguments{"-v", "error"};
  const auto& whitelist = media_protocol_whitelist();
  arguments.insert(arguments.end(), whitelist.begin(), whitelist.end());
  arguments.insert(arguments.end(), {"-select_streams", "v:0", "-show_entries",
                                     "stream=width,height,avg_frame_rate,r_frame_rate,duration:format=duration", "-of",
                                     "json", media_input_argument(path)});
  ProcessResult result;
  bool ran = false;
  {
    ScopedProcessPermit permit;
    if (permit.acquire(callback, error)) ran = run_process(resolved_ffprobe_program(), arguments, callback, result, error);
  }
  if (!ran) {
    error = deadline_error(deadline, cancelled, error,
                           "VIDEO_PROBE_TIMEOUT: ffprobe media probe exceeded " + std::to_string(timeout_ms) + " ms");
    return false;
  }
  if (result.exit_code != 0) {
    error = "FIND_STREAM_INFO_FAILED: ffprobe media probe failed: " + concise_diagnostic(result.stderr_bytes);
    return false;
  }
  return read_probe_report(result.stdout_bytes, info, error);
}

bool probe_video_keyframe_timestamps(const std::string& path, std::vector<double>& timestamps, std::string& error,
                                     const Cancelled& cancelled) {
  timestamps.clear();
  error.clear();
  if (is_cancelled(cancelled)) {
    error = "RUNTIME_CANCELLED";
    return false;
  }
  const int32_t timeout_ms = configured_media_constraints().keyframe_probe_timeout_ms;
  OperationDeadline deadline(cancelled, timeout_ms);

  std::vector<std::string> arguments{"-hide_banner", "-nostdin", "-skip_frame", "nokey"};
  const auto& whitelist = media_protocol_whitelist();
  arguments.insert(arguments.end(), whitelist.begin(), whitelist.end());
  arguments.insert(arguments.end(), {"-i", media_input_argument(path), "-map", "0:v:0", "-vf", "showinfo", "-fps_mode",
                                     "passthrough", "-f", "null", "-"});
  ProcessResult result;
  if (!run_ffmpeg(arguments, deadline.callback(), result, error)) {
    error = deadline_error(deadline, cancelled, error,
                           "VIDEO_KEYFRAME_PROBE_TIMEOUT: ffmpeg keyframe probe exceeded " + std::to_string(timeout_ms) +
                               " ms");
    return false;
  }
  if (result.exit_code != 0) {
    error = "DECODE_FAILED: ffmpeg keyframe probe failed: " + concise_diagnostic(result.stderr_bytes);
    return false;
  }

  const std::regex& expression = keyframe_time_expression();
  for (auto it = std::sregex_iterator(result.stderr_bytes.begin(), result.stderr_bytes.end(), expression);
       it != std::sregex_iterator(); ++it) {
    const std::string number = (*it)[1].str();
    char* end = nullptr;
    const double value = std::strtod(number.c_str(), &end);
    if (end == number.c_str() || !std::isfinite(value) || value < 0.0) continue;
    timestamps.push_back(value);
  }
  std::sort(timestamps.begin(), timestamps.end());
  std::vector<double> kept;
  for (double t : timestamps) {
    if (kept.empty() || t - kept.back() >= 0.0005) kept.push_back(t);
  }
  timestamps = std::move(kept);
  return true;
}

}  // namespace video_media
