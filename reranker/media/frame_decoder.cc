#include "reranker/media/frame_decoder.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <regex>

#include "reranker/media/media_probe.h"
#include "reranker/media/media_settings.h"
#include "reranker/media/probe_values.h"
#include "reranker/media/process_runner.h"

namespace video_media {
namespace {

// BT.601 on both sides, limited input range expanded to full range, size unchanged.
constexpr const char* kColourFilter =
    "scale=in_color_matrix=bt601:out_color_matrix=bt601:in_range=tv:out_range=pc:flags=bicubic";

std::string six_decimals(double value) { return std::to_string(value); }

bool is_c_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A decimal integer with an optional sign; trailing text ignored; false without digits or
// outside 32 bits.
bool ppm_integer(const std::string& token, int32_t& out) {
  const char* begin = token.c_str();
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(begin, &end, 10);
  if (end == begin || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return false;
  out = static_cast<int32_t>(value);
  return true;
}

void append(std::vector<std::string>& to, const std::vector<std::string>& items) {
  to.insert(to.end(), items.begin(), items.end());
}

struct AttemptOutcome {
  bool ran = false;
  ProcessResult result;
};

// One converter run producing at most one PPM frame on standard output.
AttemptOutcome run_attempt(const std::string& path, const std::string& filter, bool select_mode, bool seek,
                           double seconds, const OperationDeadline& deadline, const Cancelled& cancelled,
                           int32_t timeout_ms, std::string& error) {
  std::vector<std::string> arguments{"-hide_banner", "-loglevel", "error", "-nostdin"};
  if (seek) append(arguments, {"-ss", media_time_argument(seconds)});
  if (select_mode) arguments.push_back("-noaccurate_seek");
  append(arguments, media_protocol_whitelist());
  append(arguments, {"-i", media_input_argument(path), "-map", "0:v:0", "-frames:v", "1", "-vf", filter, "-pix_fmt",
                     "rgb24", "-f", "image2pipe", "-vcodec", "ppm", "pipe:1"});
  AttemptOutcome outcome;
  outcome.ran = run_ffmpeg(arguments, deadline.callback(), outcome.result, error);
  if (!outcome.ran) {
    error = deadline_error(deadline, cancelled, error,
                           "VIDEO_DECODE_TIMEOUT: ffmpeg frame decode exceeded " + std::to_string(timeout_ms) + " ms");
  }
  return outcome;
}

std::string positioning_filter(int64_t target, double seek_seconds, double rate) {
  const std::string g = std::to_string(target);
  const std::string w = media_time_argument(seek_seconds);
  const std::string r = media_time_argument(rate);
  return "select='if(eq(n,0),eq(n," + g + "-floor(st(0,t+" + w + ")*" + r + "+0.5)),eq(n," + g + "-floor(ld(0)*" + r +
         "+0.5)))'," + kColourFilter;
}

}  // namespace

std::string media_time_argument(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.15f", value);
  return buffer;
}

bool parse_ppm(std::string_view data, double timestamp, DecodedRgbFrame& frame, std::string& error,
               size_t* consumed) {
  size_t position = 0;
  if (read_ppm_token(data, position) != "P6") {
    error = "DECODE_FAILED: FFmpeg did not emit a binary PPM frame";
    return false;
  }
  int32_t width = 0;
  int32_t height = 0;
  int32_t max_value = 0;
  if (!ppm_integer(read_ppm_token(data, position), width) || !ppm_integer(read_ppm_token(data, position), height) ||
      !ppm_integer(read_ppm_token(data, position), max_value)) {
    error = "DECODE_FAILED: cannot parse FFmpeg PPM output";
    return false;
  }
  if (width <= 0 || height <= 0 || max_value != 255) {
    error = "DECODE_FAILED: FFmpeg emitted an invalid PPM header";
    return false;
  }
  if (position >= data.size() || !is_c_space(data[position])) {
    error = "DECODE_FAILED: FFmpeg PPM payload has no header separator";
    return false;
  }
  if (data[position] == '\r' && position + 1 < data.size() && data[position + 1] == '\n') ++position;
  ++position;
  const uint64_t bytes = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 3u;
  if (data.size() - position < bytes) {
    error = "VIDEO_DECODE_NO_FRAMES: FFmpeg emitted a truncated RGB frame";
    return false;
  }
  frame.width = width;
  frame.height = height;
  frame.timestamp_seconds = timestamp;
  frame.rgb.assign(data.begin() + position, data.begin() + position + bytes);
  if (consumed != nullptr) *consumed = position + bytes;
  return true;
}

bool decode_cli_frame(const std::string& path, const MediaInfo& info, double seconds, bool positioning,
                      DecodedRgbFrame& frame, std::string& error, const Cancelled& cancelled, bool seek) {
  frame.clear();
  error.clear();
  if (is_cancelled(cancelled)) {
    error = "RUNTIME_CANCELLED";
    return false;
  }
  if (!std::isfinite(seconds) || seconds < 0.0) {
    error = "INVALID_VIDEO_TIMELINE: requested timestamp must be finite and non-negative";
    return false;
  }
  if (info.duration_seconds > 0.0 && info.duration_seconds + 0.001 < seconds) {
    error = "INVALID_VIDEO_TIMELINE: requested timestamp exceeds video duration";
    return false;
  }
  const MediaDecodeConstraints limits = configured_media_constraints();
  const int32_t timeout_ms = limits.frame_decode_timeout_ms;
  OperationDeadline deadline(cancelled, timeout_ms);

  // Reads the one attempt's output; `no_frame` is the message for an empty output.
  auto finish = [&](const AttemptOutcome& outcome, const std::string& no_frame) {
    if (outcome.result.exit_code != 0) {
      error = "DECODE_FAILED: ffmpeg frame decode failed: " + concise_diagnostic(outcome.result.stderr_bytes);
      return false;
    }
    if (outcome.result.stdout_bytes.empty()) {
      error = no_frame;
      return false;
    }
    return parse_ppm(outcome.result.stdout_bytes, seconds, frame, error);
  };

  if (!positioning || !(info.frame_rate > 0.0)) {
    const AttemptOutcome outcome =
        run_attempt(path, kColourFilter, false, seek, seconds, deadline, cancelled, timeout_ms, error);
    if (!outcome.ran) return false;
    return finish(outcome, "VIDEO_DECODE_NO_FRAMES: ffmpeg emitted no frame near timestamp " + six_decimals(seconds));
  }

  const double rate = info.frame_rate;
  const int64_t target = static_cast<int64_t>(std::floor(std::fma(seconds, rate, 0.5)));
  if (target < 1) {
    const AttemptOutcome outcome = run_attempt(path, kColourFilter, false, seek, 0.0, deadline, cancelled, timeout_ms, error);
    if (!outcome.ran) return false;
    return finish(outcome, "VIDEO_DECODE_NO_FRAMES: ffmpeg emitted no first video frame");
  }

  const std::string unavailable =
      "VIDEO_DECODE_NO_FRAMES: legacy nominal frame is unavailable near timestamp " + six_decimals(seconds);
  int64_t back_off = 16;
  for (int32_t attempt = 1; attempt <= limits.max_legacy_seek_attempts; ++attempt) {
    const int64_t start = target - back_off;
    const double seek_seconds = static_cast<double>(std::max<int64_t>(start, 0)) / rate;
    const AttemptOutcome outcome = run_attempt(path, positioning_filter(target, seek_seconds, rate), true, seek,
                                               seek_seconds, deadline, cancelled, timeout_ms, error);
    if (!outcome.ran) return false;
    if (outcome.result.exit_code != 0 || !outcome.result.stdout_bytes.empty()) return finish(outcome, unavailable);
    if (start < 1 || back_off > 536870910) {
      error = unavailable;
      return false;
    }
    back_off = back_off < 16 ? back_off * 2 : back_off + back_off / 2;
  }
  error = "VIDEO_DECODE_RETRY_LIMIT: legacy nominal-frame recovery exhausted " +
          std::to_string(limits.max_legacy_seek_attempts) + " attempts near timestamp " + six_decimals(seconds);
  return false;
}

bool decode_rgb_image(const std::string& path, DecodedRgbFrame& frame, std::string& error, const Cancelled& cancelled) {
  return decode_cli_frame(path, MediaInfo{}, 0.0, false, frame, error, cancelled, false);
}

FfmpegPositionFrameDecoder::FfmpegPositionFrameDecoder(FfmpegPositionFrameDecoder&& other) noexcept
    : open_(other.open_), path_(std::move(other.path_)), info_(other.info_) {
  other.open_ = false;
  other.path_.clear();
  other.info_ = MediaInfo{};
}

FfmpegPositionFrameDecoder& FfmpegPositionFrameDecoder::operator=(FfmpegPositionFrameDecoder&& other) noexcept {
  if (this != &other) {
    open_ = other.open_;
    path_ = std::move(other.path_);
    info_ = other.info_;
    other.open_ = false;
    other.path_.clear();
    other.info_ = MediaInfo{};
  }
  return *this;
}

bool FfmpegPositionFrameDecoder::open(const std::string& path, std::string& error, const Cancelled& cancelled) {
  error.clear();
  if (is_cancelled(cancelled)) {
    error = "RUNTIME_CANCELLED";
    return false;
  }
  MediaInfo info;
  if (!probe_media_info(path, info, error, cancelled)) return false;
  path_ = path;
  info_ = info;
  open_ = true;
  return true;
}

bool FfmpegPositionFrameDecoder::decode(double seconds, DecodedRgbFrame& frame, std::string& error,
                                        const Cancelled& cancelled) {
  if (!open_) {
    frame.clear();
    error = "DECODER_OPEN_FAILED: ffmpeg executable decoder is not open";
    return false;
  }
  return decode_cli_frame(path_, info_, seconds, true, frame, error, cancelled, true);
}

bool decode_video_frame_pts(const std::string& path, double start_seconds, double end_seconds,
                            DecodedFrameTimestamp& result, std::string& error, const Cancelled& cancelled) {
  result = DecodedFrameTimestamp{};
  error.clear();
  if (!std::isfinite(start_seconds) || !std::isfinite(end_seconds) || start_seconds < 0.0 ||
      !(end_seconds > start_seconds)) {
    error = "INVALID_VIDEO_TIMELINE: invalid frame decode interval";
    return false;
  }
  const int32_t timeout_ms = configured_media_constraints().frame_decode_timeout_ms;
  OperationDeadline deadline(cancelled, timeout_ms);
  const std::string s = media_time_argument(start_seconds);
  const std::string e = media_time_argument(end_seconds);
  std::vector<std::string> arguments{"-hide_banner", "-nostdin", "-loglevel", "info", "-copyts", "-start_at_zero",
                                     "-fflags", "+discardcorrupt", "-ss", s, "-t",
                                     media_time_argument(end_seconds - start_seconds)};
  append(arguments, media_protocol_whitelist());
  append(arguments, {"-i", media_input_argument(path), "-map", "0:v:0", "-an", "-sn", "-vf",
                     "select='gte(t," + s + ")*lt(t," + e + ")',showinfo=checksum=0", "-frames:v", "1", "-fps_mode",
                     "passthrough", "-f", "null", "-"});
  ProcessResult run;
  if (!run_ffmpeg(arguments, deadline.callback(), run, error)) {
    error = deadline_error(deadline, cancelled, error, "VIDEO_DECODE_TIMEOUT: interval frame decode exceeded deadline");
    return false;
  }
  if (run.exit_code != 0) {
    error = "DECODE_FAILED: interval frame decode: " + concise_diagnostic(run.stderr_bytes);
    return false;
  }
  static const std::regex time_base(R"(config in time_base:\s*(\d+)/(\d+))", std::regex::ECMAScript);
  static const std::regex first_pts(R"(n:\s*0\s+pts:\s*(-?\d+)\s+pts_time:)", std::regex::ECMAScript);
  std::smatch base_match;
  std::smatch pts_match;
  if (!std::regex_search(run.stderr_bytes, base_match, time_base) ||
      !std::regex_search(run.stderr_bytes, pts_match, first_pts)) {
    error = "VIDEO_DECODE_NO_FRAMES: no decoded frame in interval";
    return false;
  }
  int64_t n = 0;
  int64_t d = 0;
  int64_t p = 0;
  try {
    n = std::stoll(base_match[1].str());
    d = std::stoll(base_match[2].str());
    p = std::stoll(pts_match[1].str());
  } catch (...) {
    error = "INVALID_VIDEO_TIMELINE: cannot parse decoded frame PTS";
    return false;
  }
  if (n < 1 || d < 1 || p < 0 || n > 9223372036854775LL || p > INT64_MAX / (n * 1000)) {
    error = "INVALID_VIDEO_TIMELINE: invalid decoded frame PTS";
    return false;
  }
  const double seconds = static_cast<double>(n) * static_cast<double>(p) / static_cast<double>(d);
  result.seconds = seconds;
  result.milliseconds = static_cast<uint64_t>(n) * 1000u * static_cast<uint64_t>(p) / static_cast<uint64_t>(d);
  if (seconds < start_seconds || seconds >= end_seconds) {
    error = "VIDEO_DECODE_NO_FRAMES: decoded PTS is outside interval";
    return false;
  }
  return true;
}

}  // namespace video_media
