// Two helpers the Whisper front end applies around decoding. normalize cleans the timed segments
// of one sentence: every segment is clamped into the clip's window and segments left empty are
// folded into their neighbours, so no text is lost and no returned segment has zero or negative
// length. asr_find_offline_repeat_continuations finds, for every period up to a limit, a token
// block the text has just repeated, keyed by the token that would start one more repetition, so
// the offline decoder can penalise it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "asr/src/core/asr/asr_segment.h"

namespace asr_timestamp_postprocess {

struct Segment {
  int64_t start = 0;  // ms
  int64_t end = 0;
  float probability = 0.0f;
  int16_t speaker = -1;
  std::string text;
};

struct Result {
  std::vector<Segment> segments;
  uint64_t dropped_count = 0;  // input segments empty after clamping
  bool synthesized = false;    // no input segment survived, one was made up
  bool adjusted = false;       // a time clamped, a segment dropped or synthesized
};

// All times are ms on one axis: the window is the clip, the text span runs from the first input
// segment's start to the last one's end. A null input, a count of 0 or a window ending before
// it starts gives an empty result.
Result normalize(const AsrSegment* segments, size_t count, int64_t window_start, int64_t window_end,
                 int64_t text_start, int64_t text_end);

}  // namespace asr_timestamp_postprocess

// tokens oldest first; only 0 ≤ t < token_limit count. Maps the first token of each repeated
// block to its repeat count (the largest over the periods 1..longest_period that give it).
std::unordered_map<int32_t, int32_t> asr_find_offline_repeat_continuations(const std::vector<int32_t>& tokens,
                                                                           int32_t token_limit,
                                                                           size_t longest_period);
