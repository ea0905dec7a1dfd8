// process() end to end with a deterministic embedding callback: hand-written three-topic
// transcripts cut at their topic changes, as the independent reference cuts them; the short
// text rule; raw offsets after normalisation; embedding failures in each phase; progress.
#include <gtest/gtest.h>

#include <cmath>

#include "reranker/graph_splitter_service/graph_split.h"
#include "reranker/request_context.h"
#include "reranker/semantic_asr_splitter/tests/fake_embedding.h"
#include "support/test_support.h"

namespace {

using nlohmann::json;

enum class Fault { kNone, kFail, kOneShort, kEmptyVectors, kFailAfterFirst };

// Unit vectors from topic keywords; records every text it answered.
struct FakeGraphEmbedding {
  Fault fault = Fault::kNone;
  int calls = 0;
  json vectors = json::object();
  GraphEmbeddingCallback callback() {
    return [this](const std::vector<std::string>& texts) {
      GraphSplitterEmbeddingResult r;
      ++calls;
      if (fault == Fault::kFail || (fault == Fault::kFailAfterFirst && calls > 1)) {
        r.error = "encoder down";
        return r;
      }
      for (const std::string& t : texts) {
        std::vector<float> v = semantic_asr_splitter::testing::FakeEmbedding::vector_for(t);
        double norm = 0;
        for (float x : v) norm += double(x) * x;
        for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
        vectors[t] = v;
        r.embeddings.push_back(fault == Fault::kEmptyVectors ? std::vector<float>{} : v);
      }
      if (fault == Fault::kOneShort) r.embeddings.pop_back();
      r.ok = true;
      r.input_tokens = static_cast<int>(texts.size()) * 10;
      r.output_tokens = 1;
      return r;
    };
  }
};

std::string topic_text(const std::vector<std::string>& sentences, int repeat) {
  std::string out;
  for (int r = 0; r < repeat; ++r)
    for (const std::string& s : sentences) out += s + " ";
  return out;
}

// Every sentence is longer than 50 characters: a cut is refined to the last sentence end up to
// 50 characters past the community's end, so a shorter first sentence of the next topic would
// move the cut into that topic.
const std::string kEnglish =
    topic_text({"We cook pasta with garlic in the oven until the kitchen smells of it.",
                "The sauce needs a slow recipe, more garlic and a lot of patience too.",
                "My cook says the pasta is ready when the sauce is thick and glossy."}, 5) +
    "\n\n" +
    topic_text({"The team scored a late goal in the match and the crowd went quiet.",
                "Our coach wanted the ball kept in the middle for the whole second half.",
                "Every match this season ends with a goal for the team in the last minute."}, 5) +
    "\n" +
    topic_text({"Rain and wind came with the storm tonight and shook the old windows.",
                "The weather turned cold and the cloud hung low over the quiet streets.",
                "Snow may follow the rain when the storm passes over the hills tomorrow."}, 5);

std::string cjk_sentence(const char* clause, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += std::string(clause) + (i + 1 < times ? "\uff0c" : "\u3002");
  return s;
}

const std::string kChinese = topic_text({cjk_sentence("\u4eca\u5929\u6211\u4eec\u716e\u83dc\u716e\u4e86\u5f88\u4e45", 6)}, 10) +
                             topic_text({cjk_sentence("\u665a\u4e0a\u53bb\u770b\u7403\u8d5b\u7403\u961f\u8d62\u4e86", 6)}, 10) +
                             topic_text({cjk_sentence("\u5916\u9762\u4e0b\u96e8\u4e86\u98ce\u4e5f\u5f88\u5927\u5462", 6)}, 10);

SplitParams small_chunks() {
  SplitParams p;
  p.chunk_size = 120;
  p.min_process_chars = 100;
  return p;
}

std::vector<ChunkResult> run(const std::string& text, FakeGraphEmbedding& fake, const SplitParams& params,
                             GraphTokenUsage* usage = nullptr, SplitDiagnostics* diagnostics = nullptr,
                             std::vector<std::pair<int, std::string>>* progress = nullptr) {
  GraphSplitterState state;
  state.embedding_callback = fake.callback();
  GraphProgress report;
  if (progress) report = [progress](int p, const std::string& stage, const std::string&) { progress->emplace_back(p, stage); };
  return process(state, params, text, report, usage, diagnostics);
}

json params_json(const SplitParams& p) {
  return {{"min_segment_len", p.min_segment_len}, {"min_process_chars", p.min_process_chars}, {"chunk_size", p.chunk_size},
          {"initial_threshold", p.initial_threshold}, {"std_dev_threshold", p.std_dev_threshold},
          {"max_iterations", p.max_iterations}, {"chunk_overlap_sentences", p.chunk_overlap_sentences},
          {"max_segment_len", p.max_segment_len}, {"allow_char_chunk_fallback", p.allow_char_chunk_fallback}};
}

json chunks_json(const std::vector<ChunkResult>& chunks) {
  json out = json::array();
  for (const ChunkResult& c : chunks)
    out.push_back({{"text", c.text}, {"raw_start_byte", c.raw_start_byte}, {"raw_end_byte", c.raw_end_byte},
                   {"raw_start_char", c.raw_start_char}, {"raw_end_char", c.raw_end_char}});
  return out;
}

void expect_reference_agrees(const std::string& text, const SplitParams& params, const std::vector<ChunkResult>& got,
                             const FakeGraphEmbedding& fake) {
  zelkor::testing::TempDir dir;
  zelkor::testing::WriteFile(dir.file("in.json"), json{{"text", text}, {"params", params_json(params)}, {"vectors", fake.vectors}}.dump());
  const auto ref = zelkor::testing::Run(ZELKOR_SYSTEM_PYTHON, {GRAPH_REFERENCE, "process", dir.file("in.json")});
  ASSERT_EQ(ref.status, 0) << ref.err;
  EXPECT_EQ(chunks_json(got), json::parse(ref.out)["chunks"]);
}

// Character positions in `text` where the topic changes: the first sentence naming the next
// topic's keyword.
std::vector<int> topic_changes(const std::string& text, const std::vector<std::string>& first_words) {
  std::vector<int> out;
  for (const std::string& w : first_words) out.push_back(utf8_char_count(text.substr(0, text.find(w))));
  return out;
}

TEST(GraphSplitProcess, CutsAtTopicChangesAsTheReferenceDoes) {
  const std::pair<const std::string*, std::vector<std::string>> cases[] = {
      {&kEnglish, {"The team scored", "Rain and wind"}},
      {&kChinese, {"\u665a\u4e0a", "\u5916\u9762"}},
  };
  for (const auto& [text, first_words] : cases) {
    FakeGraphEmbedding fake;
    GraphTokenUsage usage;
    const auto chunks = run(*text, fake, small_chunks(), &usage);
    ASSERT_GE(chunks.size(), 3u);
    // Checked by hand: each topic change gets a cut at it or one sentence later (a chunk that
    // straddles the change through the sentence overlap may join the earlier topic's community).
    for (int change : topic_changes(*text, first_words)) {
      bool near = false;
      for (const ChunkResult& c : chunks) near = near || (c.raw_end_char >= change - 2 && c.raw_end_char <= change + 75);
      EXPECT_TRUE(near) << "no cut near character " << change;
    }
    EXPECT_GT(usage.input_tokens, 0);
    expect_reference_agrees(*text, small_chunks(), chunks, fake);
  }
  // Default parameters on a longer text, against the reference too.
  FakeGraphEmbedding fake;
  const std::string longer = kEnglish + kEnglish;
  expect_reference_agrees(longer, SplitParams{}, run(longer, fake, SplitParams{}), fake);
}

TEST(GraphSplitProcess, ShortTextsOffsetsAndDynamicMinimum) {
  EXPECT_EQ(dynamic_min_segment_length(999), 150);
  for (auto [n, want] : std::vector<std::pair<int, int>>{{1000, 191}, {2000, 225}, {5000, 300}, {10000, 375}, {50000, 525}, {1000000, 596}})
    EXPECT_EQ(dynamic_min_segment_length(n), want) << n;

  SplitParams p;  // min_process_chars 1000
  FakeGraphEmbedding fake;
  const std::string short_text = "  " + std::string(999, 'a') + "\n\n";
  auto chunks = run(short_text, fake, p);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].raw_start_byte, 2);
  EXPECT_EQ(chunks[0].raw_end_char, 1001);
  EXPECT_EQ(fake.calls, 0);
  EXPECT_EQ(run(std::string(1000, 'a') + ".", fake, p).size(), 1u);  // runs the phases: fewer than 3 chunks

  // Empty input: one empty chunk at the raw end.
  chunks = run("   ", fake, p);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].text, "");
  EXPECT_EQ(chunks[0].raw_start_byte, 3);
  EXPECT_EQ(chunks[0].raw_end_byte, 3);

  // Offsets of every chunk point into the raw input: its raw bytes hold the chunk's words.
  FakeGraphEmbedding f2;
  const std::string spaced = "   " + kEnglish;
  for (const ChunkResult& c : run(spaced, f2, small_chunks())) {
    const std::string raw_part = spaced.substr(c.raw_start_byte, c.raw_end_byte - c.raw_start_byte);
    EXPECT_NE(raw_part.find(c.text.substr(1, 12)), std::string::npos) << c.text.substr(0, 40);
  }
}

TEST(GraphSplitProcess, EmbeddingFailuresAndProgress) {
  // Phase 1: the whole text comes back as one chunk, the failure recorded.
  for (Fault fault : {Fault::kFail, Fault::kOneShort, Fault::kEmptyVectors}) {
    FakeGraphEmbedding fake;
    fake.fault = fault;
    SplitDiagnostics d;
    const auto chunks = run(kEnglish, fake, small_chunks(), nullptr, &d);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_TRUE(d.embedding_failed);
    EXPECT_EQ(d.stage, "phase1");
    // A short answer is a failed request; empty vectors an incomplete result.
    EXPECT_EQ(d.code, fault == Fault::kEmptyVectors ? "embedding_result_incomplete" : "embedding_request_failed");
  }
  // Phase 2: Phase 4 is skipped but the chunks are still punctuated.
  FakeGraphEmbedding later;
  later.fault = Fault::kFailAfterFirst;
  SplitDiagnostics d;
  SplitParams p = small_chunks();
  p.std_dev_threshold = 0;  // keep balancing so that a second embedding call happens
  const auto chunks = run(kEnglish + kEnglish, later, p, nullptr, &d);
  EXPECT_TRUE(d.embedding_failed);
  EXPECT_EQ(d.stage, "phase2");
  for (const ChunkResult& c : chunks) EXPECT_EQ(c.text.back(), '.');

  // Progress milestones in order.
  FakeGraphEmbedding fake;
  std::vector<std::pair<int, std::string>> progress;
  run(kEnglish, fake, small_chunks(), nullptr, nullptr, &progress);
  std::vector<int> percents;
  for (const auto& [pct, stage] : progress) percents.push_back(pct);
  EXPECT_EQ(std::vector<int>(percents.begin(), percents.begin() + 4), (std::vector<int>{10, 20, 25, 30}));
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_EQ(percents.back(), 95);
  EXPECT_NE(std::find(progress.begin(), progress.end(), std::make_pair(45, std::string("embedding"))), progress.end());
  EXPECT_NE(std::find(progress.begin(), progress.end(), std::make_pair(80, std::string("phase3"))), progress.end());

  // A request cancelled while the callback runs.
  auto token = std::make_shared<RerankerRequestToken>();
  CurrentRequestScope scope(token);
  GraphSplitterState state;
  state.embedding_callback = [&](const std::vector<std::string>& t) {
    token->cancelled = true;
    return fake.callback()(t);
  };
  try {
    process(state, small_chunks(), kEnglish, nullptr, nullptr, nullptr);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "GRAPH_SPLITTER_CANCELLED");
  }
}

}  // namespace
