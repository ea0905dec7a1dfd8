// What a media file is: its picture size, frame rate and effective duration from the media probe
// tool, and the keyframe times of its video stream from the converter.
#pragma once

#include <string>
#include <vector>

#include "reranker/media/media_types.h"

namespace video_media {

// Runs the probe under `media_probe_timeout_ms`. The effective duration is the container's,
// unless both durations are known and differ by more than the configured tolerance; then it is
// the video stream's and `duration_mismatch` is set. Errors carry the code first
// ("OPEN_VIDEO_FAILED: ", "FIND_STREAM_INFO_FAILED: ", "VIDEO_STREAM_NOT_FOUND: ", ...).
bool probe_media_info(const std::string& path, MediaInfo& info, std::string& error, const Cancelled& cancelled);

// The keyframe times of the first video stream, ascending, near-duplicates (< 0.5 ms apart)
// collapsed. An empty list is a success.
bool probe_video_keyframe_timestamps(const std::string& path, std::vector<double>& timestamps, std::string& error,
                                     const Cancelled& cancelled);

}  // namespace video_media
