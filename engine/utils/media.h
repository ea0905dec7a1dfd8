// Media metadata and single frames through the media tools `zelkor_ffprobe` and
// `zelkor_ffmpeg`, run as child processes (the engine never decodes media itself).
//
// Every media or output path reaches the tools as "file:" plus the absolute path, and inputs
// are opened with "-protocol_whitelist file": a file name that starts with "-" or looks like
// a URL ("http://…", "concat:…") is then still just a local file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "go/context.h"
#include "go/error.h"

namespace engine::utils {

// A fraction; zero stands for an absent value.
struct Ratio {
  int32_t Num = 0;
  int32_t Den = 0;
  bool zero() const { return Num == 0 && Den == 0; }
  friend bool operator==(const Ratio&, const Ratio&) = default;
};

struct VideoStream {
  int64_t Width = 0;
  int64_t Height = 0;
  Ratio FrameRate;      // as the stream states it
  Ratio SeekFrameRate;  // FrameRate when seeks may be aligned to frames (constant rate, start 0)
  Ratio TimeBase;       // seconds per presentation tick; zero when unusable
};

struct MediaMetadata {
  std::vector<VideoStream> VideoStreams;  // video streams only, in the probe's order
  float Duration = 0;                     // seconds
};

// Sets the folder holding the tools; empty runs the bare names found on PATH.
void SetFfmpegBinRoot(const std::string& folder);
// The probe and converter paths for the current tools folder.
std::string FfprobePath();
std::string FfmpegPath();

// Runs `exe` with `args`, killed when ctx ends, and returns its standard output. A child that
// failed with text on standard error gives an error value whose code is its exit status (-1
// for a signal) and whose message is "<end state> - <standard error>"; other failures are
// returned as they are. Every failure is logged.
go::Error RunCommand(const go::Context& ctx, const std::string& exe, const std::vector<std::string>& args,
                     std::string* out);

// Probes a media file: its video streams and duration.
go::Error MetadataFromFilePath(const go::Context& ctx, const std::string& path, MediaMetadata* meta);

// Writes the frame at `millis` of a video to `output` (its extension picks the image format).
// With a known seek frame rate and time base the seek lands on the nearest frame's time; a
// seek near the end that yields no image is retried once, 1 ms earlier.
go::Error ExtractFrameMillisWithTiming(const go::Context& ctx, const std::string& video, int32_t millis,
                                       Ratio seek_frame_rate, Ratio time_base, const std::string& output);
go::Error ExtractFrameMillis(const go::Context& ctx, const std::string& video, int32_t millis,
                             const std::string& output);

// Exposed for tests: x from units of b/c seconds to units of d/e seconds, to the nearest unit
// (halves up); nullopt for negative x, a factor below 1, or a result beyond int64.
std::optional<int64_t> RescaleNearest(int64_t x, int32_t b, int32_t c, int32_t d, int32_t e);

struct SeekPosition {
  int64_t micros = 0;
  bool aligned = false;
  int64_t tick = 0;  // the frame's presentation time when aligned
};
SeekPosition FrameSeekMicros(int32_t millis, Ratio frame_rate, Ratio time_base);

}  // namespace engine::utils
