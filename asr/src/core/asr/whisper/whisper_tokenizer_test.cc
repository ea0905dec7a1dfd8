// The tokenizer on small hand-made vocabularies: special and language ids, timestamps, text and
// special tokens, merges with comments and CRLF, encoding and decoding. The tokenizer of the
// tiny model is checked against a Python encoder in whisper_model_test.cc.
#include "asr/src/core/asr/whisper/whisper_tokenizer.h"

#include <gtest/gtest.h>

#include <string>

namespace asr::whisper {
namespace {

// Byte-level strings: "Ġ" is the space byte, "Ċ" the line feed.
const char* kVocab = R"({"a": 0, "b": 1, "c": 2, "\u0120": 3, "ab": 4, "abc": 5, "\u0120a": 6, "x": 359, "y": 931,
  "<||>": 7, "out": 70000, "neg": -3, "half": 1.5, "\u010a": 8, "\u00c3": 9, "\u00a9": 10, " ": 11, "\"": 12})";
const char* kAdded = R"({"<|endoftext|>": 50257, "<|startoftranscript|>": 50258, "<|en|>": 50259,
  "<|yue|>": 50357, "<|notalanguage|>": 50358, "<|transcribe|>": 50360, "<|notimestamps|>": 50364,
  "<|0.00|>": 50365, "<|0.02|>": 50366, "a": 40, "far": 99999})";
const char* kMerges = "#version: 0.2\r\n\r\na b\r\nab c\r\n\u0120 a\r\n";
constexpr uint64_t kSize = 51866;

WhisperTokenizer Make(const char* merges = kMerges, const char* added = kAdded) {
  return WhisperTokenizer::FromText(kVocab, added, kSize, merges);
}

TEST(WhisperTokenizerTest, SpecialIdsAndLanguages) {
  const WhisperTokenizer t = Make();
  EXPECT_EQ(t.vocab_size(), kSize);
  EXPECT_EQ(t.start_of_transcript_id, 50258);
  EXPECT_EQ(t.end_of_text_id, 50257);
  EXPECT_EQ(t.transcribe_id, 50360);
  EXPECT_EQ(t.translate_id, 50359);  // absent: the default stays
  EXPECT_EQ(t.no_timestamps_id, 50364);
  EXPECT_EQ(t.timestamp_begin_id, 50365);
  EXPECT_EQ(t.blank_id, 11);
  // 50259 and 50357 are languages, 50358 is not.
  EXPECT_EQ(t.language_ids(), (std::vector<int64_t>{50259, 50357}));
  EXPECT_EQ(t.LanguageTokenId("en"), 50259);
  EXPECT_EQ(t.LanguageTokenId("xx"), -1);
  EXPECT_EQ(t.LanguageCode(50357), "yue");
  EXPECT_EQ(t.LanguageCode(50360), "transcribe");
  EXPECT_EQ(t.LanguageCode(7), "");  // "<||>" is special but has nothing between the markers
  EXPECT_EQ(t.LanguageCode(0), "");
  EXPECT_EQ(t.LanguageCode(-1), "");
  // An added token replaces the vocabulary's id for the same key.
  EXPECT_EQ(t.Encode("a"), (std::vector<int64_t>{40}));
  // The double quote is a non-speech symbol; byte-level forms with a space find nothing.
  EXPECT_EQ(t.non_speech_ids(), (std::vector<int64_t>{12}));

  const WhisperTokenizer no_first_timestamp = Make(kMerges, R"({"<|notimestamps|>": 60})");
  EXPECT_EQ(no_first_timestamp.timestamp_begin_id, 61);
  EXPECT_EQ(no_first_timestamp.blank_id, 11);
  EXPECT_TRUE(no_first_timestamp.language_ids().empty());
  // An added-tokens root that is not an object is ignored.
  EXPECT_EQ(Make(kMerges, "[1, 2]").timestamp_begin_id, 50365);
}

TEST(WhisperTokenizerTest, TimestampTextAndSpecialTokens) {
  const WhisperTokenizer t = Make();
  const struct {
    int64_t id;
    int64_t ms;
    bool text;
    bool special;
  } cases[] = {
      {0, -1, true, false},
      {359, -1, false, false},  // never text, whatever its string
      {931, -1, false, false},
      {13, -1, false, false},   // no entry: not text, not special
      {7, -1, true, true},      // "<||>" is special (four bytes)
      {50257, -1, false, true},
      {50365, 0, false, true},
      {50365 + 75, 1500, false, false},
      {50364, -1, false, true},
      {static_cast<int64_t>(kSize) - 1, (static_cast<int64_t>(kSize) - 1 - 50365) * 20, false, false},
      {static_cast<int64_t>(kSize), -1, false, true},
      {-1, -1, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t.TimestampTokenToMs(c.id), c.ms) << c.id;
    EXPECT_EQ(t.IsTimestampToken(c.id), c.ms >= 0) << c.id;
    EXPECT_EQ(t.IsTextToken(c.id), c.text) << c.id;
    EXPECT_EQ(t.IsSpecialToken(c.id), c.special) << c.id;
  }
}

TEST(WhisperTokenizerTest, EncodeMergesAcrossTheWholeText) {
  const WhisperTokenizer t = Make();
  ASSERT_TRUE(t.CanEncode());
  const struct {
    const char* text;
    std::vector<int64_t> ids;
  } cases[] = {
      {"", {}},
      {"b", {1}},
      {"abc", {5}},
      {"ab ab", {4, 3, 4}},  // "a b" ranks before "Ġ a": the space stays alone
      {"a a", {40, 6}},      // "Ġ a" joins the space to the next word
      {"cab", {2, 4}},
      {"abcabc", {5, 5}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t.Encode(c.text), c.ids) << c.text;
    EXPECT_EQ(t.Decode(c.ids), c.text) << c.text;
  }
  EXPECT_THROW(
      {
        try {
          t.Encode("d");
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Whisper BPE produced a token absent from vocab.json");
          throw;
        }
      },
      std::runtime_error);
}

// Comment lines, blank lines and CRLF ends give the ranks of the bare lines; a line without a
// usable space is skipped and takes no rank; a repeated pair keeps its first rank.
TEST(WhisperTokenizerTest, MergesTextForms) {
  const WhisperTokenizer bare = Make("a b\nab c\n\u0120 a");
  const WhisperTokenizer noisy = Make("# comment\r\n\r\nnospace\r\n b\r\na \r\na b\r\nab c\r\na b\r\n\u0120 a\r\n");
  for (const char* text : {"abc", "ab ab", "cab a", "aab"}) EXPECT_EQ(noisy.Encode(text), bare.Encode(text)) << text;
  // Ranks decide: with "ab c" ranked before "a b", "abc" still needs "a b" first.
  const WhisperTokenizer reversed = Make("ab c\na b\n");
  EXPECT_EQ(reversed.Encode("abc"), (std::vector<int64_t>{5}));

  const WhisperTokenizer without = Make("");
  EXPECT_FALSE(without.CanEncode());
  EXPECT_TRUE(without.Encode("").empty());
  try {
    without.Encode("a");
    ADD_FAILURE() << "encoded without merges";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Whisper tokenizer merges.txt is unavailable");
  }
}

TEST(WhisperTokenizerTest, DecodeSkipsWhatIsNotText) {
  const WhisperTokenizer t = Make();
  EXPECT_EQ(t.Decode({-1, 5, 99999, 50366, 3, 8, 70000, 50257, 2}), "abc \nc");
  // "Ã" and "©" are the bytes 0xC3 0xA9: together the UTF-8 of "é".
  EXPECT_EQ(t.Decode({9, 10}), "\xC3\xA9");
  EXPECT_EQ(t.TokenText(50365), "");
  EXPECT_EQ(t.TokenText(6), " a");
  // Code points outside the byte alphabet decode to nothing; a cut sequence keeps what it has.
  EXPECT_EQ(t.DecodeToken("a\u4e2d" "b"), "ab");
  EXPECT_EQ(t.DecodeToken("\xC4"), "");
}

TEST(WhisperTokenizerTest, BadVocabularies) {
  try {
    WhisperTokenizer::FromText("[]", "{}", 10, "");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "vocab.json must be a JSON object");
  }
  EXPECT_THROW(WhisperTokenizer::FromText("{", "{}", 10, ""), std::runtime_error);
  EXPECT_THROW(WhisperTokenizer::FromText("{}", "{", 10, ""), std::runtime_error);
}

}  // namespace
}  // namespace asr::whisper
