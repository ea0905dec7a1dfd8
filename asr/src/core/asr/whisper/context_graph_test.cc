// The hotword automaton: compilation limits and refusals, failure links, the bias of starting,
// continuing, restarting and repeated matches, and the state's counters.
#include "asr/src/core/asr/whisper/context_graph.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

namespace asr::whisper {
namespace {

constexpr int64_t kA = 3, kB = 5, kC = 7;

ContextGraphScorerConfig Scorer() {
  ContextGraphScorerConfig c;
  c.token_bonus = 2.0f;
  c.start_factor = 0.5f;
  c.start_max_gap = 5.0f;
  c.continue_max_gap = 12.0f;
  c.repeat_factor = 0.25f;
  c.repeat_full_gap = 1.0f;
  c.completion_bonus = 3.0f;
  return c;
}

// [a, b] spells hotword 0, [b, c] hotword 1.
CompiledContextGraph AbBc() { return CompiledContextGraph::Compile({{0, {kA, kB}}, {1, {kB, kC}}}, 2, 4096); }

template <typename E>
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "";
}

TEST(ContextGraphTest, CompileRefusalsAndLimits) {
  using Phrases = std::vector<ContextGraphPhrase>;
  EXPECT_EQ(ErrorOf<std::invalid_argument>([] { CompiledContextGraph::Compile({}, 201, 10); }),
            "Context Graph hotword count exceeds 200");
  EXPECT_EQ(ErrorOf<std::invalid_argument>([] { CompiledContextGraph::Compile({}, 1, 0); }),
            "Context Graph max_nodes must be positive");
  // A hotword id equal to the count fails even when its phrase is empty.
  EXPECT_EQ(ErrorOf<std::invalid_argument>([] { CompiledContextGraph::Compile(Phrases{{2, {}}}, 2, 10); }),
            "Context Graph hotword id is out of range");
  EXPECT_EQ(ErrorOf<std::invalid_argument>([] { CompiledContextGraph::Compile(Phrases{{0, {1, -2}}}, 1, 10); }),
            "Context Graph token id is negative");

  std::vector<int64_t> sixteen, seventeen;
  for (int64_t i = 0; i < 16; ++i) sixteen.push_back(i);
  for (int64_t i = 0; i < 17; ++i) seventeen.push_back(100 + i);
  const auto graph = CompiledContextGraph::Compile(Phrases{{0, seventeen}, {1, sixteen}, {0, {}}}, 2, 4096);
  EXPECT_EQ(graph.node_count(), 17u);  // the root and the sixteen-token phrase; the others are skipped
  EXPECT_EQ(graph.nodes[16].depth, 16);
  EXPECT_EQ(graph.nodes[16].outputs, (std::vector<uint16_t>{1}));

  // 4095 nodes besides the root fit a limit of 4096; 4096 do not.
  Phrases many;
  for (int64_t i = 0; i < 4095; ++i) many.push_back({0, {i}});
  EXPECT_EQ(CompiledContextGraph::Compile(many, 1, 4096).node_count(), 4096u);
  many.push_back({0, {5000}});
  EXPECT_EQ(ErrorOf<std::runtime_error>([&] { CompiledContextGraph::Compile(many, 1, 4096); }),
            "Context Graph node limit exceeded");

  EXPECT_TRUE(CompiledContextGraph::Compile({}, 3, 10).empty());
  EXPECT_TRUE(CompiledContextGraph::Compile(Phrases{}, 0, 10).empty());
  EXPECT_FALSE(AbBc().empty());
}

TEST(ContextGraphTest, FailureLinksAndOutputs) {
  // Shared prefixes share nodes; edges end up sorted; a suffix that is a phrase passes its output
  // on.
  const auto graph = CompiledContextGraph::Compile({{0, {9, 4}}, {1, {9, 2}}, {2, {4}}, {1, {9, 2}}}, 3, 100);
  ASSERT_EQ(graph.node_count(), 5u);
  ASSERT_EQ(graph.nodes[0].edges.size(), 2u);
  EXPECT_EQ(graph.nodes[0].edges[0].token, 4);
  EXPECT_EQ(graph.nodes[0].edges[1].token, 9);
  const uint32_t n9 = graph.nodes[0].edges[1].next, n4 = graph.nodes[0].edges[0].next;
  ASSERT_EQ(graph.nodes[n9].edges.size(), 2u);
  EXPECT_EQ(graph.nodes[n9].edges[0].token, 2);
  const uint32_t n94 = graph.nodes[n9].edges[1].next;
  EXPECT_EQ(graph.nodes[n94].fail, n4);
  EXPECT_EQ(graph.nodes[n94].outputs, (std::vector<uint16_t>{0, 2}));
  EXPECT_EQ(graph.nodes[graph.nodes[n9].edges[0].next].outputs, (std::vector<uint16_t>{1}));

  const auto ab_bc = AbBc();
  const uint32_t a = ab_bc.nodes[0].edges[0].next, b = ab_bc.nodes[0].edges[1].next;
  const uint32_t ab = ab_bc.nodes[a].edges[0].next;
  EXPECT_EQ(ab_bc.nodes[ab].fail, b);
}

TEST(ContextGraphTest, BiasStartsContinuesAndRestarts) {
  const auto graph = AbBc();
  const auto scorer = Scorer();
  std::vector<float> logits(10, 0.0f);
  logits[kA] = -1.0f;
  logits[kB] = -20.0f;  // beyond the start gap
  logits[9] = 1.0f;     // the maximum
  BeamContextState state;
  std::vector<float> deltas, pending;
  std::vector<float> biased = logits;
  EXPECT_EQ(graph.ApplyBias(biased, state, 10, scorer, &deltas, &pending), 1u);
  EXPECT_FLOAT_EQ(biased[kA], -1.0f + 1.0f);  // start: bonus · start_factor
  EXPECT_FLOAT_EQ(biased[kB], -20.0f);
  EXPECT_FLOAT_EQ(deltas[kA], 1.0f);
  EXPECT_FLOAT_EQ(pending[kA], 1.0f);
  EXPECT_FLOAT_EQ(deltas[kB], 0.0f);

  // After a with pending bonus 1: b continues (o = 1 + 2, then the completion u = 3 + 3); c is
  // no match from [a] or the root.
  graph.Advance(state, kA, pending[kA]);
  EXPECT_FLOAT_EQ(state.pending_bonus, 1.0f);
  logits.assign(10, 0.0f);
  biased = logits;
  EXPECT_EQ(graph.ApplyBias(biased, state, 10, scorer, &deltas, &pending), 2u);
  EXPECT_FLOAT_EQ(pending[kB], 3.0f);
  EXPECT_FLOAT_EQ(deltas[kB], 2.0f + 6.0f);
  EXPECT_FLOAT_EQ(biased[kB], 8.0f);
  // a again restarts at the root: the pending bonus is given up.
  EXPECT_FLOAT_EQ(deltas[kA], -1.0f + 1.0f);
  EXPECT_FLOAT_EQ(pending[kA], 1.0f);
  EXPECT_FLOAT_EQ(deltas[kC], -1.0f);
  EXPECT_FLOAT_EQ(pending[kC], 0.0f);

  // a, b completes hotword 0; then c goes on through the failure link to [b]: a restart that
  // completes hotword 1.
  graph.Advance(state, kB, pending[kB]);
  EXPECT_EQ(state.hotword_counts[0], 1);
  EXPECT_EQ(state.last_hotword, 0);
  EXPECT_EQ(state.tokens_since_hotword, 0);
  biased = logits;
  graph.ApplyBias(biased, state, 10, scorer, &deltas, &pending);
  EXPECT_FLOAT_EQ(pending[kC], 2.0f);                // o starts from 0: not a continuation
  EXPECT_FLOAT_EQ(deltas[kC], -3.0f + 2.0f + 5.0f);  // −pending + v + (o + completion)
  graph.Advance(state, kC, pending[kC]);
  EXPECT_EQ(state.hotword_counts[1], 1);
  EXPECT_EQ(state.last_hotword, 1);

  // A token limit keeps tokens at and past it untouched.
  BeamContextState fresh;
  biased = logits;
  EXPECT_EQ(graph.ApplyBias(biased, fresh, kA, scorer, &deltas, &pending), 0u);
  EXPECT_EQ(biased, logits);
}

TEST(ContextGraphTest, RepeatedHotwordsAndSaturation) {
  const auto graph = CompiledContextGraph::Compile({{0, {kA}}}, 1, 10);
  auto scorer = Scorer();
  BeamContextState state;
  state.hotword_counts[0] = 254;
  std::vector<float> logits(10, 0.0f), deltas, pending;
  logits[kA] = -0.5f;  // within the full gap
  std::vector<float> biased = logits;
  graph.ApplyBias(biased, state, 10, scorer, &deltas, &pending);
  EXPECT_FLOAT_EQ(pending[kA], 2.0f);
  EXPECT_FLOAT_EQ(deltas[kA], 2.0f + (2.0f * 0.25f + 3.0f));
  logits[kA] = -5.0f;  // past the full gap, within the continue gap
  biased = logits;
  graph.ApplyBias(biased, state, 10, scorer, &deltas, &pending);
  EXPECT_FLOAT_EQ(pending[kA], 0.5f);
  logits[kA] = -50.0f;  // past both: nothing
  biased = logits;
  EXPECT_EQ(graph.ApplyBias(biased, state, 10, scorer, &deltas, &pending), 0u);

  graph.Advance(state, kA, 0.0f);
  graph.Advance(state, kA, -4.0f);
  EXPECT_EQ(state.hotword_counts[0], 255);
  EXPECT_FLOAT_EQ(state.pending_bonus, 0.0f);

  state.tokens_since_hotword = 65534;
  graph.Advance(state, 9, 1.0f);
  EXPECT_EQ(state.tokens_since_hotword, 65535);
  graph.Reset(state);
  EXPECT_EQ(state.tokens_since_hotword, 65535);
  EXPECT_EQ(state.node, 0u);
  EXPECT_FLOAT_EQ(state.pending_bonus, 0.0f);
  EXPECT_EQ(state.hotword_counts[0], 255);
  EXPECT_EQ(state.last_hotword, 0);
}

TEST(ContextGraphTest, NothingIsBiasedWithoutAUsableInput) {
  const auto graph = AbBc();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> non_finite = {inf, -inf, std::nanf(""), inf, std::nanf(""), inf, inf, inf};
  BeamContextState state;
  state.node = 999;  // out of range: the root
  std::vector<float> deltas, pending;
  for (const float bonus : {2.0f, 0.0f}) {
    auto scorer = Scorer();
    scorer.token_bonus = bonus;
    std::vector<float> biased = bonus > 0 ? non_finite : std::vector<float>(8, 0.0f);
    const std::vector<float> before = biased;
    EXPECT_EQ(graph.ApplyBias(biased, state, 8, scorer, &deltas, &pending), 0u);
    EXPECT_EQ(deltas, std::vector<float>(8, 0.0f));
    EXPECT_EQ(pending, std::vector<float>(8, 0.0f));
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(std::isnan(biased[i]) || biased[i] == before[i], true) << i;
  }
  // A graph without hotwords ignores Advance.
  const auto none = CompiledContextGraph::Compile({}, 0, 10);
  none.Advance(state, kA, 5.0f);
  EXPECT_EQ(state.node, 999u);
  EXPECT_EQ(state.tokens_since_hotword, 0);
}

}  // namespace
}  // namespace asr::whisper
