// Propagation, splits at changes of picture and visual island recovery on hand-made records.
#include <gtest/gtest.h>

#include "reranker/moment_alignment/visual_refinement.h"

namespace moment_alignment {
namespace {

using nlohmann::json;

VisualInput frame(const char* id, int64_t t, int64_t s, int64_t e, std::vector<double> embedding = {},
                  const char* description = "a cat") {
  static size_t next_index = 0;
  return {id, t, s, e, description, std::move(embedding), next_index++};
}

AudioUnit unit(int64_t s, int64_t e, const char* text, bool terminal = false) {
  return {std::string("u") + std::to_string(s), s, e, text, terminal, false, 0};
}

WorkingSegment speech(const char* id, int64_t s, int64_t e, std::vector<AudioUnit> units = {}) {
  WorkingSegment seg;
  seg.segment_id = seg.source_segment_id = id;
  seg.start_ms = s;
  seg.end_ms = e;
  seg.audio_kind = "speech";
  seg.transcript = "words";
  seg.audio_units = units.empty() ? std::vector<AudioUnit>{unit(s, e, "words")} : std::move(units);
  return seg;
}

void observe(WorkingSegment& seg, std::initializer_list<size_t> indices) {
  for (size_t i : indices) seg.visual_refs.push_back({i, "observed", false});
}

TEST(Propagation, OverlapThenLeftStateWithTies) {
  const std::vector<VisualInput> visuals = {
      frame("left_far", 100, 0, 1000),     // ends 9000 before s1
      frame("left_near", 1500, 1000, 5000),  // ends exactly where s1 starts: gap 0, not an overlap
      frame("over_a", 21000, 20500, 21500),  // overlaps s2 by 500, 1000 from its midpoint
      frame("over_b", 19000, 18500, 19500),  // overlaps s2 by 500, 1000 from its midpoint
  };
  std::vector<WorkingSegment> segments = {speech("s1", 5000, 9000), speech("s2", 19000, 21000),
                                          speech("s3", 90000, 95000)};
  MomentGenerationConfig config;
  const json report = propagate_and_split(segments, visuals, {0, 1}, config, nullptr);
  ASSERT_EQ(segments[0].visual_refs.size(), 1u);
  EXPECT_EQ(segments[0].visual_refs[0].visual_index, 1u);
  EXPECT_EQ(segments[0].visual_refs[0].relation, "inherited_static");
  EXPECT_EQ(segments[1].visual_refs[0].visual_index, 2u);  // equal overlap and distance: the earlier index
  EXPECT_TRUE(segments[2].visual_refs.empty());            // beyond max_inherit_ms
  EXPECT_EQ(report["inherited_by_clip_overlap"], 1);
  EXPECT_EQ(report["inherited_from_left_state"], 1);
  EXPECT_EQ(report["segments_without_visual_before"], 3);
  EXPECT_EQ(report["segments_without_visual_after"], 1);
  EXPECT_EQ(report["orphan_visual_events_available_for_inheritance"], 2);
}

struct SplitCase {
  int64_t length;
  double cosine;      // between the two keyframes
  int64_t gap;        // pause between the two units
  int64_t offset;     // keyframe B's distance from the pause's midpoint
  bool flag_first;    // the unit before the pause ends a sentence
  bool flag_other;    // some other unit is flagged
  int want_children;  // 1: not split
};

TEST(VisualSplit, PausesNearChangesOfPicture) {
  const SplitCase cases[] = {
      {8000, 0.0, 500, 800, false, false, 2},   // the defaults at their edges
      {7999, 0.0, 500, 0, false, false, 1},     // too short to split
      {8000, 0.5, 500, 0, false, false, 1},     // cosine equal to the threshold: no change
      {8000, 0.0, 499, 0, false, false, 1},     // pause too short
      {8000, 0.0, 500, 801, false, false, 1},   // keyframe too far
      {8000, 0.0, 500, 0, false, true, 1},      // flagged segment, unflagged unit before the pause
      {8000, 0.0, 500, 0, true, true, 2},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.length << " " << c.cosine << " " << c.gap << " " << c.offset);
    const int64_t pause_start = 4000, pause_end = pause_start + c.gap, mid = (pause_start + pause_end) / 2;
    const double s = std::sqrt(1 - c.cosine * c.cosine);
    const std::vector<VisualInput> visuals = {frame("a", 1000, 500, 1500, {1, 0}),
                                              frame("b", mid + c.offset, mid + c.offset, mid + c.offset, {c.cosine, s})};
    std::vector<AudioUnit> units = {unit(0, pause_start, "we cook", c.flag_first), unit(pause_end, 6000, "the team"),
                                    unit(6000, c.length, "plays", c.flag_other)};
    std::vector<WorkingSegment> segments = {speech("p", 0, c.length, units)};
    observe(segments[0], {0, 1});
    const json report = propagate_and_split(segments, visuals, {}, MomentGenerationConfig{}, nullptr);
    ASSERT_EQ(segments.size(), static_cast<size_t>(c.want_children));
    if (c.want_children == 2) {
      EXPECT_EQ(segments[0].segment_id, "p_s00");
      EXPECT_EQ(segments[1].segment_id, "p_s01");
      EXPECT_EQ(segments[0].end_ms, mid);
      EXPECT_EQ(segments[0].transcript, "we cook");
      EXPECT_EQ(segments[1].transcript, "the team plays");
      EXPECT_EQ(segments[1].visual_refs.size(), 1u);
      EXPECT_EQ(report["visual_split_points"], 1);
    }
  }
}

TEST(VisualSplit, ChildrenIdsUnitsAndAbandonedSplits) {
  // Twelve children: ids run to _s11; a unit whose midpoint is a cut goes to the later child.
  std::vector<VisualInput> visuals;
  std::vector<AudioUnit> units;
  for (int i = 0; i < 12; ++i) {
    visuals.push_back(frame(("k" + std::to_string(i)).c_str(), i * 2000 + 1000, i * 2000 + 1000, i * 2000 + 1000,
                            {i % 2 ? 1.0 : 0.0, i % 2 ? 0.0 : 1.0}));
    units.push_back(unit(i * 2000, i * 2000 + 1000 - 250, "word"));
    units.push_back(unit(i * 2000 + 1000 + 250, i * 2000 + 2000, "word"));
  }
  std::vector<WorkingSegment> segments = {speech("p", 0, 24000, units)};
  for (size_t i = 0; i < visuals.size(); ++i) observe(segments[0], {i});
  MomentGenerationConfig config;
  config.min_visual_split_child_ms = 100;
  propagate_and_split(segments, visuals, {}, config, nullptr);
  ASSERT_EQ(segments.size(), 12u);
  EXPECT_EQ(segments[9].segment_id, "p_s09");
  EXPECT_EQ(segments[11].segment_id, "p_s11");

  // Joining: a comma sticks to the word before it; CJK pieces join without a space.
  std::vector<WorkingSegment> joined = {speech("q", 0, 10000,
                                               {unit(0, 1000, "Hello"), unit(1000, 2000, ", world"), unit(2000, 2500, "好"),
                                                unit(2500, 4000, "的"), unit(4000, 4500, "end"), unit(5200, 10000, "next")})};
  observe(joined[0], {0, 1});
  std::vector<VisualInput> two = {frame("x", 100, 0, 200, {1, 0}), frame("y", 4850, 4850, 4850, {0, 1})};
  propagate_and_split(joined, two, {}, MomentGenerationConfig{}, nullptr);
  ASSERT_EQ(joined.size(), 2u);
  EXPECT_EQ(joined[0].transcript, "Hello, world好的end");

  // A child whose only unit is blank abandons the whole split.
  std::vector<WorkingSegment> blank = {speech("r", 0, 10000, {unit(0, 4000, "  "), unit(4600, 10000, "next")})};
  observe(blank[0], {0, 1});
  std::vector<VisualInput> pair = {frame("x", 100, 0, 200, {1, 0}), frame("y", 4300, 4300, 4300, {0, 1})};
  const json report = propagate_and_split(blank, pair, {}, MomentGenerationConfig{}, nullptr);
  ASSERT_EQ(blank.size(), 1u);
  EXPECT_EQ(report["visual_split_parents"], 0);
  EXPECT_EQ(report["candidate_visual_split_parents"], 1);
  // Missing embeddings are counted and skipped.
  std::vector<WorkingSegment> bare = {speech("s", 0, 10000)};
  observe(bare[0], {0, 1});
  std::vector<VisualInput> no_embedding = {frame("x", 100, 0, 200), frame("y", 4300, 4300, 4300)};
  EXPECT_EQ(propagate_and_split(bare, no_embedding, {}, MomentGenerationConfig{}, nullptr)
                ["visual_split_rejected_missing_embedding"],
            1);
  // A cancel before anything leaves the list untouched.
  std::vector<WorkingSegment> untouched = {speech("t", 0, 1000)};
  EXPECT_THROW(propagate_and_split(untouched, two, {}, MomentGenerationConfig{}, [] { return true; }), AlignmentError);
  EXPECT_TRUE(untouched[0].visual_refs.empty());
}

TEST(VisualIslands, IntervalsGroupsDemotionAndNumbering) {
  MomentGenerationConfig config;
  // No keyframes: nothing at all, and a bare music segment stays.
  std::vector<WorkingSegment> music = {speech("m", 0, 1000)};
  music[0].audio_kind = "music";
  std::vector<WorkingSegment> out;
  json report = recover_visual_islands(music, {}, {}, config, out, nullptr);
  EXPECT_EQ(music.size(), 1u);
  EXPECT_EQ(report["silence_intervals"], 0);
  EXPECT_TRUE(report["unrecovered_keyframe_ids"].empty());

  // Keyframes without speech: one interval over all clips; alike neighbours 1000 ms apart join.
  const std::vector<VisualInput> visuals = {frame("a", 0, 0, 1000, {1, 0}), frame("b", 2000, 2000, 3000, {0.8, 0.6}),
                                            frame("c", 4001, 4001, 5000, {0.8, 0.6})};
  std::vector<WorkingSegment> none;
  out.clear();
  report = recover_visual_islands(none, visuals, {0, 1, 2}, config, out, nullptr);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].segment_id, "visual_dom_000000");
  EXPECT_EQ(out[0].visual_refs.size(), 2u);
  EXPECT_EQ(out[1].visual_refs.size(), 1u);  // 1001 ms after b's clip
  EXPECT_EQ(report["recovered_orphan_visual_events"], 3);

  // Intervals around speech: a leading pause of exactly the gap makes none; one millisecond more does.
  for (int64_t lead : {5000, 5001}) {
    std::vector<WorkingSegment> segs = {speech("s", lead, lead + 1000)};
    const std::vector<VisualInput> v = {frame("k", 0, 0, 10)};
    const auto intervals = make_silence_intervals(segs, v, {0}, config.silence_gap_ms);
    ASSERT_EQ(intervals.size(), 1u);
    EXPECT_EQ(intervals[0].kind, lead == 5000 ? "orphan_gap" : "leading");
  }
  // An orphan inside a speech segment with nothing around it stays unrecovered.
  std::vector<WorkingSegment> segs = {speech("s", 0, 10000)};
  const std::vector<VisualInput> inside = {frame("in", 5000, 4000, 6000)};
  out.clear();
  report = recover_visual_islands(segs, inside, {0}, config, out, nullptr);
  EXPECT_EQ(report["unrecovered_keyframe_ids"], json::array({"in"}));

  // Demotion: "Music" with references becomes visual-only; ids renumbered in time order.
  std::vector<WorkingSegment> mixed = {speech("m", 0, 4000), speech("s", 5000, 9000)};
  mixed[0].audio_kind = "Music";
  observe(mixed[0], {0, 1});
  const std::vector<VisualInput> two = {frame("x", 500, 0, 1000, {1, 0}), frame("y", 3000, 2500, 3500, {0, 1})};
  out.clear();
  report = recover_visual_islands(mixed, two, {}, config, out, nullptr);
  ASSERT_EQ(mixed.size(), 1u);
  EXPECT_EQ(report["demoted_non_speech_segments"], 1);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].start_ms, 0);
  EXPECT_EQ(out[1].segment_id, "visual_dom_000001");
}

TEST(VisualIslands, DescriptionTokens) {
  EXPECT_EQ(semantic_tokens("The cat and a dog"), (std::set<std::string>{"cat", "dog"}));
  EXPECT_TRUE(semantic_tokens("the of and").empty());
  EXPECT_EQ(semantic_tokens("猫 cat2 é"), (std::set<std::string>{"猫", "cat2"}));
  MomentGenerationConfig config;
  uint64_t pairs = 0;
  const std::vector<VisualInput> v = {frame("a", 0, 0, 10, {}, "red car"), frame("b", 20, 20, 30, {}, "red car"),
                                      frame("c", 40, 40, 50, {}, "blue sky")};
  const auto groups = group_visuals({2, 0, 1}, v, config, pairs);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0], (std::vector<size_t>{0, 1}));
  EXPECT_EQ(pairs, 2u);
}

}  // namespace
}  // namespace moment_alignment
