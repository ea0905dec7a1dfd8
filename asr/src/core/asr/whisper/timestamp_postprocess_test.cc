// Sentence segment clean-up and repeated-block detection, case by case.
#include "asr/src/core/asr/whisper/timestamp_postprocess.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using asr_timestamp_postprocess::normalize;
using asr_timestamp_postprocess::Result;

AsrSegment Seg(int64_t start, int64_t end, const char* text, int16_t speaker = -1) {
  return AsrSegment{start, end, 0.5f, text, speaker};
}

// "[start,end]text" per output segment.
std::string Show(const Result& r) {
  std::string out;
  for (const auto& s : r.segments) out += "[" + std::to_string(s.start) + "," + std::to_string(s.end) + "]" + s.text;
  return out;
}

TEST(TimestampPostprocessTest, NormalizeFoldsEmptySegmentsIntoNeighbours) {
  struct Case {
    std::vector<AsrSegment> in;
    int64_t window_start, window_end, text_start, text_end;
    std::string want;
    uint64_t dropped;
    bool synthesized, adjusted;
  };
  const Case cases[] = {
      {{Seg(0, 400, "a"), Seg(400, 900, "b")}, 0, 1000, 0, 900, "[0,400]a[400,900]b", 0, false, false},
      // An empty segment after a kept one: its text joins the kept one, whose end stays.
      {{Seg(0, 500, "a"), Seg(500, 500, "b")}, 0, 1000, 0, 500, "[0,500]ab", 1, false, true},
      // An empty run between two kept ones stretches the first up to the run, not past the next.
      {{Seg(0, 300, "a"), Seg(700, 650, "b"), Seg(600, 900, "c")}, 0, 1000, 0, 900, "[0,600]ab[600,900]c", 1, false,
       true},
      // An empty run first: its text leads the next kept segment.
      {{Seg(-50, 0, "x"), Seg(0, 400, "y")}, 0, 1000, -50, 400, "[0,400]xy", 1, false, true},
      {{Seg(200, 100, nullptr), Seg(300, 400, "y")}, 0, 1000, 100, 400, "[100,400]y", 1, false, true},
      // Nothing survives: made up over the text span, the run's span or one millisecond.
      {{Seg(1200, 1500, "late")}, 0, 1000, 1200, 1500, "[999,1000]late", 1, true, true},
      {{Seg(300, 300, "p"), Seg(500, 500, "q")}, 0, 1000, 100, 800, "[100,800]pq", 2, true, true},
      {{Seg(300, 300, "p"), Seg(500, 500, "q")}, 0, 1000, 600, 600, "[300,500]pq", 2, true, true},
      {{Seg(300, 300, "p")}, 0, 1000, 300, 300, "[300,301]p", 1, true, true},
      // An empty window has no room for the text.
      {{Seg(0, 10, "z")}, 500, 500, 0, 10, "", 1, false, true},
      // Clamped but still long enough.
      {{Seg(-100, 300, "a")}, 0, 1000, -100, 300, "[0,300]a", 0, false, true},
  };
  for (const Case& c : cases) {
    const Result r = normalize(c.in.data(), c.in.size(), c.window_start, c.window_end, c.text_start, c.text_end);
    EXPECT_EQ(Show(r), c.want) << c.want;
    EXPECT_EQ(r.dropped_count, c.dropped) << c.want;
    EXPECT_EQ(r.synthesized, c.synthesized) << c.want;
    EXPECT_EQ(r.adjusted, c.adjusted) << c.want;
  }
  const AsrSegment one = Seg(0, 10, "a", 3);
  EXPECT_EQ(normalize(&one, 1, 0, 100, 0, 10).segments[0].speaker, 3);
  const AsrSegment first = Seg(50, 50, "a", 4);
  EXPECT_EQ(normalize(&first, 1, 0, 100, 50, 50).segments[0].speaker, 4);  // synthesized from the run's first
  for (const Result& empty : {normalize(nullptr, 1, 0, 100, 0, 10), normalize(&one, 0, 0, 100, 0, 10),
                              normalize(&one, 1, 100, 0, 0, 10)}) {
    EXPECT_TRUE(empty.segments.empty());
    EXPECT_FALSE(empty.adjusted);
    EXPECT_EQ(empty.dropped_count, 0u);
  }
}

TEST(TimestampPostprocessTest, RepeatContinuations) {
  using Map = std::unordered_map<int32_t, int32_t>;
  EXPECT_EQ(asr_find_offline_repeat_continuations({5, 6, 5, 6, 5, 6}, 100, 64), (Map{{5, 3}}));
  EXPECT_EQ(asr_find_offline_repeat_continuations({7, 7, 7, 7}, 100, 64), (Map{{7, 4}}));
  // Tokens at or above the limit do not count.
  EXPECT_EQ(asr_find_offline_repeat_continuations({5, 50365, 5}, 50257, 64), (Map{{5, 2}}));
  EXPECT_EQ(asr_find_offline_repeat_continuations({5, 6, 5, 6}, 100, 1), Map{});  // period 2 beyond the limit
  EXPECT_EQ(asr_find_offline_repeat_continuations({1, 2, 3}, 100, 64), Map{});
  EXPECT_EQ(asr_find_offline_repeat_continuations({4}, 100, 64), Map{});
  EXPECT_EQ(asr_find_offline_repeat_continuations({}, 100, 64), Map{});
  // Only the latest repetitions count: an older, different block stops the count.
  EXPECT_EQ(asr_find_offline_repeat_continuations({9, 1, 2, 1, 2}, 100, 64), (Map{{1, 2}}));
}

}  // namespace
