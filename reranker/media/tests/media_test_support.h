// Fixtures of the media tests: a private temporary folder (TMPDIR points there, so every capture
// folder the runner makes lands in it and can be checked for leftovers), tiny media files made
// with the ffmpeg tool on first use, fake tools as small shell scripts, and what ffmpeg alone
// extracts for comparison.
#pragma once

#include <string>
#include <vector>

namespace media_test {

// The test program's private folder; TMPDIR points at it from the first call on.
const std::string& scratch();
// Capture folders ("vorn_r5_ffmpeg_*") left in the private folder.
std::vector<std::string> leftover_capture_folders();

// Runs a tool with `args`; throws with its error output when it fails. Its output comes back
// as text lines, so binary output goes to files.
std::string run_tool(const std::string& program, const std::vector<std::string>& args);

// H.264, GOP 50, 64 × 48, each frame's index drawn in its pixels. 25 fps for 4 s with 7 s of
// audio (container and stream durations disagree), in a file whose name has a leading "-",
// blanks, "%" and ":".
const std::string& video_25fps();
// 29.97 fps (30000/1001), 3 s, no audio.
const std::string& video_2997fps();
const std::string& audio_only();
const std::string& png_image();  // 40 × 30
// The first half of video_2997fps().
const std::string& truncated_video();

// Every frame of `path` as rgb24 through the decoders' colour filter, one string per frame.
std::vector<std::string> all_frames_rgb(const std::string& path);
// The frame at `seconds` by ffmpeg's own accurate input seek, as rgb24 through the same filter.
std::string accurate_seek_frame_rgb(const std::string& path, double seconds);

// Writes an executable "#!/bin/sh" script into the private folder; returns its path.
std::string write_script(const std::string& name, const std::string& body);

}  // namespace media_test
