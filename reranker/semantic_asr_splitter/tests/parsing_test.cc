// Token parsing, text measures, sentence units, the embedding cache and the configuration
// rendering of the transcript splitter.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "reranker/semantic_asr_splitter/correct_tokens.h"
#include "reranker/semantic_asr_splitter/sentence_units.h"
#include "reranker/semantic_asr_splitter/splitter_config.h"
#include "reranker/semantic_asr_splitter/tests/fake_embedding.h"
#include "reranker/semantic_asr_splitter/text_units.h"

namespace semantic_asr_splitter {
namespace {

using nlohmann::json;

std::vector<CorrectToken> parse(const json& snapshot, int64_t duration = 100000, size_t* dropped_out = nullptr) {
  std::vector<CorrectToken> tokens;
  size_t dropped = 0;
  parse_correct_tokens(snapshot, duration, tokens, dropped);
  if (dropped_out) *dropped_out = dropped;
  return tokens;
}

std::string parse_error(const json& snapshot, int64_t duration = 100000) {
  try {
    parse(snapshot, duration);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "(no error)";
}

json word(const std::string& text, int64_t start, int64_t end) { return {{"text", text}, {"start_ms", start}, {"end_ms", end}}; }

std::string summary(const std::vector<CorrectToken>& tokens) {
  std::string s;
  for (const CorrectToken& t : tokens) {
    s += t.id + ":" + t.text + "@" + std::to_string(t.start_ms) + "-" + std::to_string(t.end_ms);
    if (t.speaker) s += "/" + *t.speaker;
    if (t.paragraph_id) s += "#" + *t.paragraph_id;
    if (t.fallback_boundary) s += "!";
    s += " ";
  }
  return s;
}

TEST(CorrectTokens, EveryShapeGivesTheSameSortedTokens) {
  const json words = json::array({word("world", 500, 900), word("Hello", 100, 400)});
  const std::string expected = "correct_000001:Hello@100-400 correct_000000:world@500-900 ";
  for (const json& snapshot : {words, json{{"tokens", words}}, json{{"chunks", words}}, json{{"items", words}}})
    EXPECT_EQ(summary(parse(snapshot)), expected) << snapshot.dump();

  const json sentence = {{"transcription", {{"segment", words}}}};
  const std::string in_paragraph = "correct_000001:Hello@100-400#0 correct_000000:world@500-900#0 ";
  const json paragraphs = json::array({{{"sentence", {sentence}}}});
  for (const json& snapshot :
       {paragraphs, json{{"paragraph", paragraphs}}, json{{"paragraphs", paragraphs}}, json{{"result", paragraphs}},
        json{{"transcription", {{"paragraphs", paragraphs}}}}, json{{"diarizedTranscription", {{"items", paragraphs}}}},
        json::array({{{"sentences", {{{"transcription", json::array({{{"tokens", words}}})}}}}}})})
    EXPECT_EQ(summary(parse(snapshot)), in_paragraph) << snapshot.dump();
}

TEST(CorrectTokens, FieldsTimesIdentifiersSpeakersAndCleaning) {
  struct Case {
    json token;
    std::string want;  // summary of the one token, or "dropped"
  };
  const Case cases[] = {
      {{{"text", "a"}, {"start", 1200}, {"end", 1300}}, "correct_000000:a@1200-1300 "},
      {{{"text", "a"}, {"start", 1200.0}, {"end", 1300}}, "correct_000000:a@1200-1300 "},
      {{{"text", "a"}, {"start_ms", nullptr}, {"start", 5}, {"end", 9}}, "correct_000000:a@5-9 "},
      {{{"text", "a"}, {"start", 9990}, {"end", 10500}}, "correct_000000:a@9990-10000 "},
      {{{"text", "a"}, {"start", -50}, {"end", 20}}, "correct_000000:a@0-20 "},
      {{{"text", "a"}, {"start", 10000}, {"end", 10001}}, "dropped"},
      {{{"text", "a"}, {"start", 300}, {"end", 200}}, "dropped"},
      {{{"text", "a"}, {"start", 300}, {"end", 300}}, "correct_000000:a@300-300 "},
      {{{"text", nullptr}, {"transcript", "  "}, {"content", " b "}, {"start", 0}, {"end", 1}}, "correct_000000:b@0-1 "},
      {{{"text", "  Hello ,  world !"}, {"start", 0}, {"end", 1}}, "correct_000000:Hello, world!@0-1 "},
      {{{"text", "好 ，"}, {"start", 0}, {"end", 1}}, "correct_000000:好 ，@0-1 "},
      {{{"text", "a"}, {"id", 7}, {"start", 0}, {"end", 1}}, "7:a@0-1 "},
      {{{"text", "a"}, {"id", " 7 "}, {"start", 0}, {"end", 1}}, "7:a@0-1 "},
      {{{"text", "a"}, {"id", 7.5}, {"idx", ""}, {"rowid", "r"}, {"start", 0}, {"end", 1}}, "r:a@0-1 "},
      {{{"text", "a"}, {"voice_id", "v"}, {"speaker", "s"}, {"start", 0}, {"end", 1}}, "correct_000000:a@0-1/s "},
      {{{"text", "a"}, {"fallback_boundary", true}, {"start", 0}, {"end", 1}}, "correct_000000:a@0-1! "},
  };
  for (const Case& c : cases) {
    size_t dropped = 0;
    const std::vector<CorrectToken> tokens = parse(json::array({c.token}), 10000, &dropped);
    EXPECT_EQ(tokens.empty() ? std::string("dropped") : summary(tokens), c.want) << c.token.dump();
    EXPECT_EQ(dropped, c.want == "dropped" ? 1u : 0u);
  }
}

TEST(CorrectTokens, SentenceSpeakersSegmentEndsAndOrder) {
  const json snapshot = {
      {"paragraph",
       {{{"id", "p1"},
         {"sentence",
          {{{"speakerID", "S1"},
            {"transcription",
             {{"segment", {word("a", 0, 4000), {{"text", "b"}, {"start", 4000}, {"end", 4000}, {"speaker_id", "S2"}},
                           word("c", 4000, 4000), word("d", 4100, 3999 + 2000)}}}}}}}}}},
      {"transcription", json::array({{{"end", 4500}}, {{"end", 6499.5}}, {{"end", 0}}, {{"end", 10.0}}})}};
  EXPECT_EQ(summary(parse(snapshot)),
            "correct_000000:a@0-4000/S1#p1! correct_000001:b@4000-4000/S2#p1 correct_000002:c@4000-4000/S1#p1 "
            "correct_000003:d@4100-5999/S1#p1 ");
  // Equal times keep their acceptance order.
  const json same = json::array({word("x", 5, 5), word("y", 5, 5), word("z", 5, 5)});
  EXPECT_EQ(summary(parse(same)), "correct_000000:x@5-5 correct_000001:y@5-5 correct_000002:z@5-5 ");
  // 4500 marks the token ending at 4000 (500 away); 6499.5 rounds to 6500, 501 from 5999.
  const json far = {{"items", json::array({word("x", 0, 3999)})}, {"transcription", json::array({{{"end", 4500}}})}};
  EXPECT_FALSE(parse(far).front().fallback_boundary);
}

TEST(CorrectTokens, EmptyAndAllDroppedSnapshots) {
  EXPECT_TRUE(parse(json::array()).empty());
  EXPECT_TRUE(parse(json{{"items", json::array()}}).empty());
  EXPECT_TRUE(parse(json{{"result", json::array()}}).empty());
  EXPECT_TRUE(parse(json{{"transcription", {{"paragraphs", json::array()}}}}).empty());
  size_t dropped = 0;
  EXPECT_TRUE(parse(json::array({word("a", 20000, 20001), word("b", 30000, 30001)}), 10000, &dropped).empty());
  EXPECT_EQ(dropped, 2u);
}

TEST(CorrectTokens, MalformedSnapshotsNameTheElement) {
  const std::string p = "invalid Correct transcription: ";
  const json ok = word("a", 0, 1);
  struct Case {
    json snapshot;
    std::string message;
  };
  const Case cases[] = {
      {nullptr, "correct_transcription is null; use [] for no speech"},
      {json::object(), "expected semantic-service paragraph/sentence/transcription/segment output"},
      {json{{"tokens", json::array()}}, "expected semantic-service paragraph/sentence/transcription/segment output"},
      {"text", "expected semantic-service paragraph/sentence/transcription/segment output"},
      {json::array({1}), "correct_transcription.paragraph[0] must be an object"},
      {json::array({{{"sentence", json::array()}}}), "correct_transcription.paragraph[0] must contain a non-empty sentence array"},
      {json::array({{{"sentence", {1}}}}), "correct_transcription.paragraph[0].sentence[0] must be an object"},
      {json::array({{{"sentence", {json::object()}}}}), "correct_transcription.paragraph[0].sentence[0] is missing transcription"},
      {json::array({{{"sentence", {{{"transcription", json::array()}}}}}}),
       "correct_transcription.paragraph[0].sentence[0].transcription must not be empty"},
      {json::array({{{"sentence", {{{"transcription", nullptr}}}}}}),
       "correct_transcription.paragraph[0].sentence[0].transcription must be an object or array"},
      {json::array({{{"sentence", {ok, {{"transcription", {{"segment", json::array()}}}}}}}}),
       "correct_transcription.paragraph[0].sentence[0] is missing transcription"},
      {json::array({{{"sentence", {{{"transcription", {{"segment", json::array()}}}}}}}}),
       "correct_transcription.paragraph[0].sentence[0].transcription[0] must contain a non-empty word-level segment array"},
      {json::array({{{"sentence", {{{"transcription", {{"segment", {ok, 3}}}}}}}}}),
       "correct_transcription.paragraph[0].sentence[0].transcription[0].segment[1] must be an object"},
      {json{{"chunks", {ok, ok, {{"text", 5}, {"start", 0}}}}}, "correct_transcription.tokens[2].text must be a string"},
      {json::array({ok, {{"text", " "}, {"start", 0}, {"end", 1}}}), "correct_transcription.tokens[1].text must be a non-empty string"},
      {json::array({ok, ok, ok, {{"text", "a"}, {"start_ms", "12"}, {"start", 1}}}),
       "correct_transcription.tokens[3].start.start_ms must be milliseconds"},
      {json::array({{{"text", "a"}, {"start", 1200.5}, {"end", 2000}}}),
       "correct_transcription.tokens[0].start.start must be an integer millisecond value"},
      {json::array({{{"text", "a"}, {"start", 1}, {"end", std::numeric_limits<double>::infinity()}}}),
       "correct_transcription.tokens[0].end.end is not finite"},
      {json::array({{{"text", "a"}, {"start", 1}, {"end", 18446744073709551615u}}}),
       "correct_transcription.tokens[0].end.end must be an integer millisecond value"},
      {json::array({{{"text", "a"}, {"start", 1}, {"end", 9.3e18}}}),
       "correct_transcription.tokens[0].end.end must be an integer millisecond value"},
      {json::array({{{"text", "a"}, {"start", 1}}}), "correct_transcription.tokens[0].end is missing start/end milliseconds"},
      {json::array({{{"text", "a"}, {"start", 1}, {"end", 2}, {"id", "x"}}, {{"text", "b"}, {"start", 1}, {"end", 2}, {"id", "x"}}}),
       "duplicate Correct token id: x"},
      {json::array({ok, ok, {{"text", "b"}, {"start", 1}, {"end", 2}, {"id", "correct_000001"}}}),
       "duplicate Correct token id: correct_000001"},
      {json{{"paragraphs", json::array()}, {"tokens", json::array({1})}}, "(no error)"},
  };
  for (const Case& c : cases) {
    const std::string got = parse_error(c.snapshot);
    EXPECT_EQ(got, c.message == "(no error)" ? c.message : p + c.message) << c.snapshot.dump();
  }
  // A time that is bad stays an error even on a token the duration would drop.
  EXPECT_EQ(parse_error(json::array({{{"text", "a"}, {"start", "x"}, {"end", 1}}}), 0),
            p + "correct_transcription.tokens[0].start.start must be milliseconds");
  EXPECT_THROW(parse(json::array({{{"text", "a"}, {"start", 0}, {"end", 1}, {"fallback_boundary", 1}}})), json::type_error);
  // A paragraph list found in one place but not explicitly empty where emptiness is decided.
  EXPECT_EQ(parse_error(json{{"transcription", {{"x", 1}}}, {"diarizedTranscription", {{"items", json::array()}}}}),
            p + "Correct contains data but no readable word-level segments; use [] for a no-speech video");
  EXPECT_EQ(parse_error(json{{"transcription", {{"paragraph", json::array()}}}, {"x", 1}}), "(no error)");
}

TEST(TextUnits, SentenceEnds) {
  struct Case {
    const char* text;
    bool contains, ends;
  };
  const Case cases[] = {
      {"3.14", false, false},          {"wait...", false, false},     {"a.b", false, false},
      {"done.", true, true},           {"done. next", true, false},   {"he said \"no.\"", true, true},
      {"(end.) then", true, false},    {"at 10:30 sharp", false, false}, {"note: this", true, false},
      {"why?x", true, false},          {"好！", true, true},          {"really?)\u201d", true, true},
      {"\"')", false, false},          {"", false, false},           {"v1.2.3", false, false},
      {"\xE4", false, false},          {"\xF0\x9F", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(contains_terminal_punctuation(c.text), c.contains) << c.text;
    EXPECT_EQ(ends_with_terminal_punctuation(c.text), c.ends) << c.text;
  }
}

TEST(TextUnits, SemanticUnitsJoiningAndCodePointCuts) {
  EXPECT_EQ(semantic_unit_count("well-known"), 1);
  EXPECT_EQ(semantic_unit_count("don't"), 1);
  EXPECT_EQ(semantic_unit_count("你好世界"), 4);
  EXPECT_EQ(semantic_unit_count("hello 世界"), 3);
  EXPECT_EQ(semantic_unit_count("привет мир"), 9);
  EXPECT_EQ(semantic_unit_count("..."), 3);
  EXPECT_EQ(semantic_unit_count(""), 0);
  EXPECT_EQ(semantic_unit_count("-x- 'y"), 2);

  struct Join {
    std::vector<std::string_view> pieces;
    const char* want;
  };
  const Join joins[] = {{{"Hello", "world", "!"}, "Hello world!"},
                        {{"你好", "world"}, "你好world"},
                        {{"(", "x", ")"}, "(x)"},
                        {{"好", "，"}, "好，"},
                        {{" a ", "", "  ", "b"}, "a b"},
                        {{}, ""},
                        {{"\xE4", "ab"}, "\xE4 ab"}};
  for (const Join& j : joins) EXPECT_EQ(join_text(j.pieces), j.want);

  EXPECT_EQ(utf8_tail("abc", 2), "bc");
  EXPECT_EQ(utf8_head("abc", 0), "");
  EXPECT_EQ(utf8_head("abc", 3), "abc");
  EXPECT_EQ(utf8_head("你好世界", 2), "你好");
  EXPECT_EQ(utf8_tail("你好世界", 1), "界");
  // A truncated sequence is one code point per the lead byte; never read past the end.
  EXPECT_EQ(utf8_offsets("a\xE4"), (std::vector<size_t>{0, 1, 2}));
  EXPECT_EQ(utf8_offsets("\xF0z"), (std::vector<size_t>{0, 2}));
  EXPECT_EQ(utf8_tail("\xF0z", 1), "\xF0z");
}

std::vector<CorrectToken> tokens_of(const json& words) { return parse(words); }

std::string units_text(const std::vector<SentenceUnit>& units) {
  std::string s;
  for (const SentenceUnit& u : units) s += "[" + u.text + "]";
  return s;
}

TEST(SentenceUnits, PunctuatedPseudoSentenceAndParagraphModes) {
  SemanticAsrSplitterConfig config;
  // Punctuated: a cut after each sentence end.
  auto punct = tokens_of(json::array({word("Hi.", 0, 100), word("How", 200, 300), word("are", 300, 400), word("you?", 400, 500),
                                      word("Fine", 600, 700)}));
  EXPECT_EQ(units_text(build_sentences(punct, config)), "[Hi.][How are you?][Fine]");

  // Pseudo-sentences: a gap of 2500 ms keeps the unit open, 2501 closes it; 6000 ms closes.
  for (const auto& [gap, want] : std::vector<std::pair<int, const char*>>{{2500, "[a b][c]"}, {2501, "[a][b][c]"}}) {
    auto t = tokens_of(json::array({word("a", 0, 100), word("b", 100 + gap, 200 + gap), word("c", 6000 + gap, 6100 + gap)}));
    EXPECT_EQ(units_text(build_sentences(t, config)), want) << gap;
  }
  auto six = tokens_of(json::array({word("a", 0, 3000), word("b", 3000, 6000), word("c", 6000, 6100)}));
  EXPECT_EQ(units_text(build_sentences(six, config)), "[a b][c]");
  json speakers = json::array({word("a", 0, 10), word("b", 10, 20), word("c", 20, 30)});
  speakers[0]["speaker"] = "A";
  speakers[1]["speaker"] = "B";
  EXPECT_EQ(units_text(build_sentences(tokens_of(speakers), config)), "[a][b c]");
  json many = json::array();
  for (int i = 0; i < 20; ++i) many.push_back(word("w", i * 10, i * 10 + 5));
  EXPECT_EQ(build_sentences(tokens_of(many), config).front().token_indices.size(), 18u);

  // Paragraph mode: without paragraphs or punctuation the transcript is one unit.
  config.enable_unpunctuated_fallback_v2 = true;
  EXPECT_EQ(units_text(build_sentences(tokens_of(many), config)).size(), 2 + 20 * 2 - 1);
}

json paragraphs(int64_t gap, int64_t first_length, const char* first_text = "we went") {
  const auto sentence = [](std::vector<json> words) { return json{{"transcription", {{"segment", words}}}}; };
  return json::array({{{"id", "p0"}, {"sentence", {sentence({word(first_text, 0, first_length)})}}},
                      {{"id", "p1"}, {"sentence", {sentence({word("home.", first_length + gap, first_length + gap + 500)})}}}});
}

TEST(SentenceUnits, ParagraphCutsRejoinOnlyAcrossShortPausesAndShortUnits) {
  SemanticAsrSplitterConfig config;
  config.enable_unpunctuated_fallback_v2 = true;
  EXPECT_EQ(units_text(build_sentences(parse(paragraphs(80, 1000)), config)), "[we went home.]");
  EXPECT_EQ(units_text(build_sentences(parse(paragraphs(81, 1000)), config)), "[we went][home.]");
  EXPECT_EQ(units_text(build_sentences(parse(paragraphs(0, 24000)), config)), "[we went home.]");
  EXPECT_EQ(units_text(build_sentences(parse(paragraphs(0, 24001)), config)), "[we went][home.]");
  EXPECT_EQ(units_text(build_sentences(parse(paragraphs(0, 1000, "we went.")), config)), "[we went.][home.]");
  const auto units = build_sentences(parse(paragraphs(0, 1000)), config);
  EXPECT_EQ(units[0].index, 0);
  EXPECT_EQ(units[0].end_ms, 1500);
}

TEST(EmbeddingCacheTest, SendsEachTextOnceAndChecksTheProvider) {
  testing::FakeEmbedding fake;
  EmbeddingCache cache([&](const std::vector<std::string>& t) { return fake(t); }, nullptr);
  const auto first = cache.encode({"a", "b", "a"});
  EXPECT_EQ(fake.texts, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(first[0], first[2]);
  cache.encode({"b", "c", ""});
  EXPECT_EQ(fake.texts, (std::vector<std::string>{"a", "b", "c", ""}));
  EXPECT_EQ(fake.calls, 2);
  EXPECT_TRUE(cache.encode({}).empty());

  const auto error_of = [](testing::FakeEmbedding::Fault fault, std::vector<std::string> texts) -> std::string {
    testing::FakeEmbedding f;
    f.fault = fault;
    EmbeddingCache c([&](const std::vector<std::string>& t) { return f(t); }, nullptr);
    try {
      c.encode(texts);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  };
  using Fault = testing::FakeEmbedding::Fault;
  EXPECT_EQ(error_of(Fault::kWrongCount, {"a", "b", "c"}), "Jina returned 2 embeddings for 3 texts");
  EXPECT_EQ(error_of(Fault::kMixedLengths, {"a", "b"}), "Jina embedding dimensions differ");
  EXPECT_EQ(error_of(Fault::kNaN, {"a"}), "embedding contains a non-finite value");
  EXPECT_EQ(error_of(Fault::kZeroVector, {"a"}), "embedding has zero norm");
  EXPECT_EQ(error_of(Fault::kThrow, {"a"}), "embedding backend failed");

  EmbeddingCache none(nullptr, nullptr);
  EXPECT_THROW(none.encode({"a"}), std::runtime_error);
  EmbeddingCache cancelled([&](const std::vector<std::string>& t) { return fake(t); }, [] { return true; });
  try {
    cancelled.encode({"z"});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ASR semantic splitting was cancelled");
  }

  EXPECT_EQ(normalized({3, 4}), (std::vector<float>{0.6f, 0.8f}));
  EXPECT_THROW(normalized({0, 0}), std::runtime_error);
  EXPECT_THROW(normalized({}), std::runtime_error);
}

TEST(SplitterConfig, RendersTheParameters) {
  SemanticAsrSplitterConfig config;
  json j = semantic_asr_splitter_config_json(config);
  EXPECT_EQ(j.size(), 31u);
  EXPECT_EQ(j["version"], "asr_split_final_v3");
  EXPECT_EQ(j["enable_unpunctuated_fallback_v2"], false);
  EXPECT_EQ(j["pseudo_sentence_max_chars"], 70);
  EXPECT_EQ(j["unpunctuated_boundary_quantile"], 0.6);
  EXPECT_EQ(j["merge_similarity_quantile"], 0.35);
  EXPECT_EQ(j["speaker_change_is_hard_boundary"], false);
  EXPECT_EQ(j["gap_is_hard_boundary"], false);
  EXPECT_FALSE(j.contains("sentence_gap_ms"));
  EXPECT_EQ(j.dump().substr(0, 30), "{\"duration_penalty_per_second\"");
  config.enable_unpunctuated_fallback_v2 = true;
  json on = semantic_asr_splitter_config_json(config);
  EXPECT_EQ(on["version"], "asr_split_final_v3_unpunctuated_fallback_v2");
  on["version"] = j["version"];
  on["enable_unpunctuated_fallback_v2"] = false;
  EXPECT_EQ(on, j);
}

}  // namespace
}  // namespace semantic_asr_splitter
