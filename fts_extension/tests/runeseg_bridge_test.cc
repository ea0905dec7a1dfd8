// The segmentation side of the bridge: UTF-8 checks, word tokens with their offsets, script
// splits, Arabic merging and German compounds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelkor_runeseg/compound.h"
#include "zelkor_runeseg/runeseg.h"
#include "zelkor_runeseg/segmenter.h"

namespace zelkor::runeseg {
namespace {

struct Collected {
  std::string text;
  int32_t start, end;
  bool operator==(const Collected&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Collected& c) {
  return os << "{" << c.text << " " << c.start << "-" << c.end << "}";
}

int32_t Collect(void* ctx, const char* token, int32_t n, int32_t start, int32_t end) {
  static_cast<std::vector<Collected>*>(ctx)->push_back({std::string(token, n), start, end});
  return 0;
}

std::vector<Collected> Tokens(const std::string& text, int32_t* rc = nullptr) {
  std::vector<Collected> out;
  int32_t r = zelkor_runeseg_tokenize(text.data(), static_cast<int32_t>(text.size()), &out, Collect);
  if (rc) *rc = r;
  return out;
}

TEST(Utf8, WellFormedness) {
  EXPECT_EQ(zelkor_runeseg_valid_utf8(nullptr, 0), 1);
  EXPECT_EQ(zelkor_runeseg_valid_utf8(nullptr, 1), 0);
  EXPECT_EQ(zelkor_runeseg_valid_utf8("a", -1), 0);
  const std::vector<std::pair<std::string, int>> cases = {
      {"plain ascii", 1},     {"\xE2\x82\xAC", 1},        {"\xF0\x9F\x98\x80", 1},   {"\xC3", 0},
      {"ab\xE2\x82", 0},      {"\xC0\xAF", 0},            {"\xE0\x80\xAF", 0},       {"\xED\xA0\x80", 0},
      {"\xF4\x90\x80\x80", 0}, {"\x80", 0},               {"\xF8\x88\x80\x80\x80", 0}, {"12345678\xFF", 0},
  };
  for (const auto& [bytes, want] : cases) {
    EXPECT_EQ(zelkor_runeseg_valid_utf8(bytes.data(), static_cast<int32_t>(bytes.size())), want) << bytes;
  }
}

TEST(Segmenter, EdgeArguments) {
  std::vector<Collected> out;
  EXPECT_EQ(zelkor_runeseg_tokenize(nullptr, 0, &out, Collect), 0);
  EXPECT_EQ(zelkor_runeseg_tokenize(nullptr, 3, &out, Collect), 1);
  EXPECT_EQ(zelkor_runeseg_tokenize("abc", -1, &out, Collect), 1);
  EXPECT_EQ(zelkor_runeseg_tokenize("a\xFF", 2, &out, Collect), 1);
  EXPECT_TRUE(out.empty());
  int32_t rc = -1;
  EXPECT_TRUE(Tokens("  ,. !? -- \u3002 ", &rc).empty());
  EXPECT_EQ(rc, 0);
  // A non-zero callback result stops at once and is returned.
  int calls = 0;
  EXPECT_EQ(zelkor_runeseg_tokenize("one two three", 13, &calls,
                                    [](void* ctx, const char*, int32_t, int32_t, int32_t) -> int32_t {
                                      return ++*static_cast<int*>(ctx) == 2 ? 42 : 0;
                                    }),
            42);
  EXPECT_EQ(calls, 2);
}

TEST(Segmenter, WordsWithOffsetsAcrossScripts) {
  EXPECT_EQ(Tokens("Hello Wörld"), (std::vector<Collected>{{"hello", 0, 5}, {"world", 6, 12}}));
  EXPECT_EQ(Tokens("ＡＢＣ"), (std::vector<Collected>{{"abc", 0, 9}}));
  // Letters of two scripts that the break rules join are split where the script changes.
  EXPECT_EQ(Tokens("abcкот"), (std::vector<Collected>{{"abc", 0, 3}, {"кот", 3, 9}}));
  // Japanese words keep their kana endings with the kanji.
  auto ja = Tokens("食べる");
  ASSERT_FALSE(ja.empty());
  EXPECT_EQ(ja.front().start, 0);
  // Thai is segmented with ICU's dictionary.
  EXPECT_EQ(Tokens("ฉันชอบกิน").size(), 3u);
  // Arabic marks and tatweel go; hamza seats fold to their letters.
  EXPECT_EQ(Tokens("أَحْمَد"), (std::vector<Collected>{{"احمد", 0, 14}}));
  EXPECT_EQ(Tokens("كتـــاب"), (std::vector<Collected>{{"كتاب", 0, 14}}));
}

TEST(Segmenter, ArabicWordsThatTouchAreMerged) {
  std::vector<WordToken> out;
  WordSink sink = [&](const WordToken& t) {
    out.push_back(t);
    return 0;
  };
  ArabicMerger merger(sink);
  auto word = [](std::string text, int32_t start, int32_t end, UScriptCode script) {
    return WordToken{std::move(text), start, end, script};
  };
  merger.Add(word("ال", 0, 4, USCRIPT_ARABIC));
  merger.Add(word("كتاب", 4, 12, USCRIPT_ARABIC));  // touches: one token
  merger.Add(word("قلم", 13, 19, USCRIPT_ARABIC));  // a gap: a new token
  merger.Add(word("abc", 19, 22, USCRIPT_LATIN));   // another script: a new token
  merger.Finish();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].text, "الكتاب");
  EXPECT_EQ(out[0].start, 0);
  EXPECT_EQ(out[0].end, 12);
  EXPECT_EQ(out[1].text, "قلم");
  EXPECT_EQ(out[2].text, "abc");
  // Separated by a space they stay two tokens.
  EXPECT_EQ(Tokens("كتاب قلم").size(), 2u);
}

TEST(Compound, SplitsIntoKnownWords) {
  ASSERT_GT(CompoundWordCount(), 100000u);
  std::vector<CompoundPart> parts;
  ASSERT_TRUE(SplitCompound("donaudampfschiff", &parts));
  EXPECT_EQ(parts, (std::vector<CompoundPart>{{0, 5}, {5, 16}}));
  // Linking "s" is left out of the parts.
  ASSERT_TRUE(SplitCompound("bahnhofsuhrzeiger", &parts));
  EXPECT_EQ(parts, (std::vector<CompoundPart>{{0, 7}, {8, 17}}));
  EXPECT_FALSE(SplitCompound("wirtschaftsministerium", &parts));  // a word of its own
  EXPECT_FALSE(SplitCompound("haustur", &parts));     // too short to be split
  // English words made of German-looking pieces stay whole.
  for (const char* word : {"understanding", "passwords", "usernames", "everything"}) {
    EXPECT_FALSE(SplitCompound(word, &parts)) << word;
  }
  EXPECT_FALSE(SplitCompound("qwertzuiop", &parts));  // not made of words
  EXPECT_TRUE(parts.empty());
  EXPECT_EQ(Tokens("Donaudampfschiff!"), (std::vector<Collected>{{"donau", 0, 5}, {"dampfschiff", 5, 16}}));
}

}  // namespace
}  // namespace zelkor::runeseg
