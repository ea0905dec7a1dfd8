// A bag of frames spread over a video, decoded robustly: every requested time gets a ladder of
// nearby candidate positions, two ways of decoding them and its own time budget, and a time
// that cannot be decoded at all takes the nearest decoded frame, so a bag has the requested
// number of frames once any of them decoded. The counters say how much recovery was needed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "reranker/media/media_types.h"

namespace video_media {

struct TemporalBagDecodeReport {
  // Frames that came from a candidate more than 0.5 ms away from the requested time.
  uint64_t nearby_seek_recoveries = 0;
  // Samples that got a copy of another sample's frame.
  uint64_t substituted_samples = 0;
  // Samples whose time budget ran out before any candidate decoded.
  uint64_t timed_out_samples = 0;
};

// The duration policy of frame positions: eight for long or unknown durations, fewer for short
// videos, each set (j + 0.5) / k.
std::vector<double> video_temporal_sample_ratios(double duration_seconds);

// Probes `path`, turns the ratios (or the duration policy's, with `use_duration_policy`) into
// millisecond-rounded times and decodes them with decode_temporal_samples.
bool decode_temporal_bag(const std::string& path, const std::vector<double>& ratios, MediaInfo& info,
                         std::vector<DecodedRgbFrame>& frames, std::vector<double>& requested_times,
                         std::vector<double>& decoded_times, const Cancelled& cancelled, std::string& error,
                         TemporalBagDecodeReport* report, bool use_duration_policy);

// One frame per requested time (non-decreasing, within the duration + 1 ms).
bool decode_temporal_samples(const std::string& path, const MediaInfo& info, const std::vector<double>& requested_times,
                             std::vector<DecodedRgbFrame>& frames, std::vector<double>& decoded_times,
                             const Cancelled& cancelled, std::string& error, TemporalBagDecodeReport* report);

// The nearest multiple of 1 ms, ties to even, computed exactly; 0 and non-finite values stay.
double round_to_millisecond(double seconds);

}  // namespace video_media
