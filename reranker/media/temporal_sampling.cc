#include "reranker/media/temporal_sampling.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "reranker/media/frame_decoder.h"
#include "reranker/media/media_probe.h"
#include "reranker/media/media_settings.h"
#include "reranker/media/process_runner.h"

namespace video_media {
namespace {

constexpr double kCandidateOffsets[] = {0.0, -0.1, 0.1, -0.25, 0.25, -0.5, 0.5, -1.0, 1.0, -2.0, 2.0, -4.0, 4.0, -8.0, 8.0};

static_assert(std::numeric_limits<long double>::digits >= 63, "the millisecond product must be exact");

bool fail(std::string& error, const char* text) {
  error = text;
  return false;
}

std::vector<double> candidate_times(double requested, double lower, double upper) {
  std::vector<double> candidates;
  for (double offset : kCandidateOffsets) {
    double t = requested + offset;
    if (t < lower) {
      t = lower;
    } else if (t > upper) {
      t = upper;
    }
    t = round_to_millisecond(t);
    bool seen = false;
    for (double c : candidates) seen = seen || c == t;
    if (!seen) candidates.push_back(t);
  }
  return candidates;
}

}  // namespace

double round_to_millisecond(double seconds) {
  if (seconds == 0.0 || !std::isfinite(seconds)) return seconds;
  // A double times 1000 needs at most 63 significant bits: exact in x86's long double.
  const long double product = static_cast<long double>(seconds) * 1000.0L;
  return static_cast<double>(std::nearbyint(product) / 1000.0L);
}

std::vector<double> video_temporal_sample_ratios(double d) {
  if (!(std::isfinite(d) && d > 0.0) || d >= 60.0) return {0.06, 0.18, 0.30, 0.42, 0.58, 0.70, 0.82, 0.94};
  int k = 4;
  if (d <= 5.0) {
    k = 1;
  } else if (d <= 15.0) {
    k = 2;
  } else if (d <= 30.0) {
    k = 3;
  }
  std::vector<double> ratios;
  for (int j = 0; j < k; ++j) ratios.push_back((j + 0.5) / k);
  return ratios;
}

bool decode_temporal_bag(const std::string& path, const std::vector<double>& ratios, MediaInfo& info,
                         std::vector<DecodedRgbFrame>& frames, std::vector<double>& requested_times,
                         std::vector<double>& decoded_times, const Cancelled& cancelled, std::string& error,
                         TemporalBagDecodeReport* report, bool use_duration_policy) {
  info = MediaInfo{};
  frames.clear();
  requested_times.clear();
  decoded_times.clear();
  error.clear();
  if (report != nullptr) *report = TemporalBagDecodeReport{};
  if (is_cancelled(cancelled)) return fail(error, "RUNTIME_CANCELLED");
  if (!probe_media_info(path, info, error, cancelled)) return false;
  if (is_cancelled(cancelled)) return fail(error, "RUNTIME_CANCELLED");
  const double duration = info.duration_seconds;
  if (!(std::isfinite(duration) && duration > 0.0)) {
    return fail(error, "INVALID_VIDEO_TIMELINE: temporal sampling requires positive duration");
  }
  const std::vector<double> chosen = use_duration_policy ? video_temporal_sample_ratios(duration) : ratios;
  if (chosen.empty()) return fail(error, "INVALID_PAYLOAD: temporal sample ratios are empty");
  double previous = -1.0;
  for (double ratio : chosen) {
    if (!std::isfinite(ratio) || ratio < 0.0 || ratio > 1.0 || ratio < previous - 1e-12) {
      requested_times.clear();
      return fail(error, "INVALID_PAYLOAD: temporal sample ratios must be finite, ordered, and in [0,1]");
    }
    previous = ratio;
    requested_times.push_back(round_to_millisecond(std::clamp(ratio * duration, 0.0, duration)));
  }
  return decode_temporal_samples(path, info, requested_times, frames, decoded_times, cancelled, error, report);
}

bool decode_temporal_samples(const std::string& path, const MediaInfo& info, const std::vector<double>& requested,
                             std::vector<DecodedRgbFrame>& frames, std::vector<double>& decoded_times,
                             const Cancelled& cancelled, std::string& error, TemporalBagDecodeReport* report) {
  frames.clear();
  decoded_times.clear();
  error.clear();
  TemporalBagDecodeReport counters;
  if (report != nullptr) *report = counters;
  if (is_cancelled(cancelled)) return fail(error, "RUNTIME_CANCELLED");
  const double duration = info.duration_seconds;
  if (!(std::isfinite(duration) && duration > 0.0)) {
    return fail(error, "INVALID_VIDEO_TIMELINE: temporal sampling requires positive duration");
  }
  for (size_t i = 0; i < requested.size(); ++i) {
    const double t = requested[i];
    if (!std::isfinite(t) || t < 0.0 || t > duration + 0.001 || (i > 0 && t < requested[i - 1])) {
      return fail(error, "INVALID_PAYLOAD: temporal timestamps must be finite, ordered, and within the video timeline");
    }
  }
  const int32_t timeout_ms = configured_media_constraints().temporal_sample_timeout_ms;
  FfmpegPositionFrameDecoder decoder;
  if (!decoder.open(path, error, cancelled)) return false;
  if (requested.empty()) return fail(error, "VIDEO_DECODE_NO_FRAMES: temporal sampling decoded no usable frames");

  const size_t count = requested.size();
  std::vector<DecodedRgbFrame> slots(count);
  std::vector<double> slot_times(count, 0.0);
  std::vector<bool> filled(count, false);
  std::string latest_failure;

  for (size_t i = 0; i < count; ++i) {
    if (is_cancelled(cancelled)) return fail(error, "RUNTIME_CANCELLED");
    const double t = requested[i];
    const double lower = i == 0 ? 0.0 : (requested[i - 1] + t) / 2.0;
    const double upper = i + 1 < count ? (t + requested[i + 1]) / 2.0 : std::max(duration - 0.001, 0.0);
    const std::vector<double> candidates = candidate_times(t, lower, upper);
    OperationDeadline deadline(cancelled, timeout_ms);
    const Cancelled sample_cancelled = deadline.callback();

    std::string sample_error;
    bool decoded = false;
    double chosen = 0.0;
    // First pass by positioning through the open decoder, then by accurate seeking.
    for (int pass = 0; pass < 2 && !decoded && !deadline.timed_out(); ++pass) {
      for (double c : candidates) {
        DecodedRgbFrame frame;
        const bool ok = pass == 0 ? decoder.decode(c, frame, sample_error, sample_cancelled)
                                  : decode_cli_frame(path, info, c, false, frame, sample_error, sample_cancelled, true);
        if (ok) {
          slots[i] = std::move(frame);
          chosen = c;
          decoded = true;
          break;
        }
        if (is_cancelled(cancelled)) return fail(error, "RUNTIME_CANCELLED");
        if (deadline.timed_out()) break;
      }
    }
    if (decoded) {
      filled[i] = true;
      slot_times[i] = chosen;
      if (std::fabs(chosen - t) > 0.0005) ++counters.nearby_seek_recoveries;
      continue;
    }
    if (deadline.timed_out()) {
      ++counters.timed_out_samples;
      sample_error = "VIDEO_TEMPORAL_SAMPLE_TIMEOUT: temporal frame recovery exceeded " + std::to_string(timeout_ms) +
                     " ms near timestamp " + std::to_string(t);
    }
    latest_failure = sample_error.empty() ? "VIDEO_DECODE_NO_FRAMES: cannot decode temporal frame" : sample_error;
  }

  bool any = false;
  for (bool f : filled) any = any || f;
  if (!any) {
    if (report != nullptr) *report = counters;
    error = latest_failure;
    return false;
  }
  // Substitution in slot order; slots filled by earlier substitutions may serve later ones.
  for (size_t j = 0; j < count; ++j) {
    if (filled[j]) continue;
    size_t best = count;
    double best_distance = 0.0;
    for (size_t k = 0; k < count; ++k) {
      if (!filled[k]) continue;
      const double distance = std::fabs(requested[k] - requested[j]);
      if (best == count || distance < best_distance) {
        best = k;
        best_distance = distance;
      }
    }
    slots[j] = slots[best];
    slot_times[j] = slot_times[best];
    filled[j] = true;
    ++counters.substituted_samples;
  }
  frames = std::move(slots);
  decoded_times = std::move(slot_times);
  if (report != nullptr) *report = counters;
  return true;
}

}  // namespace video_media
