// The records the speech engine hands across its C boundary: a timed piece of recognised text, a
// sentence made of such pieces and a speaker turn from diarization. Plain C layout: the engine
// allocates and releases them with the C allocator.
#pragma once

#include <cstdint>

struct AsrSegment {
  int64_t start;  // ms on the recording's axis
  int64_t end;
  float probability;
  const char* text;  // may be null
  int16_t speaker;   // -1 when none
};

struct AsrSentence {
  AsrSegment* segments;
  uint64_t segment_count;
  int64_t start;  // ms
  int64_t end;
  const char* text;
  const char* language;
  uint64_t token_count;
};

struct AsrSpeakerSegment {
  int64_t start;  // 16 kHz sample positions, inclusive
  int64_t end;
  int16_t speaker;
};
