// The tokenizer's fast paths against the slow paths they stand in for, over a sample of the
// benchmark's generated corpus and a few texts at the edges of the fast paths: both must give
// exactly the same tokens and the same entity matches.
#include <gtest/gtest.h>

#include <dirent.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "zelkor_runeseg/dictionary.h"
#include "zelkor_runeseg/fst_builder.h"
#include "zelkor_runeseg/segmenter.h"
#include "zelkor_runeseg/terms_file.h"
#include "zelkor_runeseg/utf8.h"

namespace zelkor::runeseg {
namespace {

using zelkor::testing::TempDir;

// A bounded sample of the benchmark corpus, one document a line.
const std::vector<std::string>& CorpusSample() {
  static const std::vector<std::string> lines = [] {
    TempDir dir;
    const std::string path = dir.file("corpus.txt");
    auto result = zelkor::testing::Run(ZELKOR_SYSTEM_PYTHON,
                                       {std::string(ZELKOR_SOURCE_DIR) + "/bench/fts/make_corpus.py", path, "2"});
    EXPECT_EQ(result.status, 0) << result.err;
    std::istringstream in(zelkor::testing::ReadFile(path));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }();
  return lines;
}

// As the tokenizer hands text to the segmenter: ASCII punctuation made into spaces.
std::string Separated(std::string text) {
  for (char& c : text) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x80 && !((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9'))) c = ' ';
  }
  return text;
}

std::vector<std::string> Words(int32_t (*segment)(std::string_view, const WordSink&), const std::string& text) {
  std::vector<std::string> out;
  const int32_t rc = segment(text, [&](const WordToken& t) {
    out.push_back(t.text + " " + std::to_string(t.start) + "-" + std::to_string(t.end) + " " +
                  std::to_string(static_cast<int>(t.script)));
    return 0;
  });
  out.push_back("rc " + std::to_string(rc));
  return out;
}

TEST(FastPath, SegmentationAgreesWithTheBreakIterator) {
  std::vector<std::string> texts = {
      "plain ascii words 123 and4 5five",
      "a \xCC\x81" "b c\xCC\x81",                     // a combining accent after a space
      "x \xE2\x80\x8D y",                   // a joiner after a space
      "word\xE3\x80\x80 next \xE3\x80\x80" "word",  // ideographic spaces
      "caf\xC3\xA9" " na\xC3\xAFve \xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0 abc\xD0\x9A\xD0\xB8",
      "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 1\xEB\xA1\x9C \xE0\xB8\xA0\xE0\xB8\xB2\xE0\xB8\xA9\xE0\xB8\xB2\xE0\xB9\x84\xE0\xB8\x97\xE0\xB8\xA2",
      "Donaudampfschiffahrt \xE4\xB8\xAD\xE6\x96\x87" "abc \xD8\xA7\xD9\x84\xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A\xD8\xA9 "
      "\xD8\xA7\xD9\x84\xD8\xB9",
      "\xD9\xA1\xD9\xA2\xD9\xA3" " 3.14 can't \xE2\x80\x99s",
      " leading and trailing ",
  };
  for (const std::string& line : CorpusSample()) {
    texts.push_back(line);
    texts.push_back(Separated(line));
  }
  ASSERT_GT(texts.size(), 100u);
  size_t differing = 0;
  for (const std::string& text : texts) {
    const auto fast = Words(SegmentWords, text);
    const auto reference = Words(SegmentWordsWithBreakIterator, text);
    if (fast == reference || ++differing > 3) continue;
    size_t i = 0;
    while (i < fast.size() && i < reference.size() && fast[i] == reference[i]) ++i;
    ADD_FAILURE() << "tokens differ at " << i << ": " << (i < fast.size() ? fast[i] : "(end)") << " against "
                  << (i < reference.size() ? reference[i] : "(end)") << " in: " << text;
  }
  EXPECT_EQ(differing, 0u);
}

// The dictionary's prefilter and unpacked keys against a walk of the packed map. The sample
// has every key length that the prefilter treats apart: one byte, two bytes, longer.
TEST(FastPath, EntityLookupAgreesWithTheMap) {
  TempDir root;
  TermsWriter terms;
  FstBuilder builder;
  for (const char* key : {"a", "ab", "abc", "new york", "\xC3\xA9", "\xE4\xB8\xAD\xE5\x9B\xBD", "zz top"}) {
    builder.Add(key, terms.Add(std::string("term:") + key));
  }
  const std::string fst = builder.Finish(), terms_file = terms.Finish();
  const std::string id = Sha256Hex({fst, terms_file});
  std::filesystem::create_directories(root.file(id));
  zelkor::testing::WriteFile(root.file(id + "/priority.fst"), fst);
  zelkor::testing::WriteFile(root.file(id + "/priority.terms"), terms_file);
  std::vector<std::shared_ptr<const Dictionary>> dictionaries = {Dictionary::Open(root.path(), id)};
  // And the dictionary the extension ships with, over the corpus.
  const std::string shipped = std::string(ZELKOR_BIN_DIR) + "/fts/dictionaries";
  if (DIR* d = opendir(shipped.c_str())) {
    while (dirent* e = readdir(d)) {
      if (IsDictionaryId(e->d_name)) dictionaries.push_back(Dictionary::Open(shipped, e->d_name));
    }
    closedir(d);
  }
  ASSERT_GE(dictionaries.size(), 2u);
  std::vector<std::string> texts = {"a ab abc abd new york zz top \xC3\xA9t\xC3\xA9 \xE4\xB8\xAD\xE5\x9B\xBD a"};
  for (const std::string& line : CorpusSample()) {
    std::string lower = line;
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    texts.push_back(lower);
  }
  size_t matches = 0;
  for (const auto& dictionary : dictionaries) {
    ASSERT_TRUE(dictionary);
    for (const std::string& text : texts) {
     for (const bool folded_spans : {false, true}) {
      // Offsets as case folding leaves them: in place, or unknown (-1) inside changed spans.
      std::vector<int32_t> offsets(text.size() + 1);
      for (size_t i = 0; i <= text.size(); ++i) {
        offsets[i] = folded_spans && i % 3 == 1 ? -1 : static_cast<int32_t>(i);
      }
      const auto* p = reinterpret_cast<const uint8_t*>(text.data());
      for (size_t c = 0; c < text.size(); c += Utf8SequenceLength(p + c, text.size() - c)) {
        uint64_t filtered = 0, walked = 0;
        const int32_t a = dictionary->Longest(p + c, text.size() - c, offsets.data() + c, &filtered);
        const int32_t b = dictionary->map().Longest(p + c, text.size() - c, offsets.data() + c, &walked);
        ASSERT_EQ(a, b) << "at " << c << " of " << text;
        if (a > 0) {
          ASSERT_EQ(filtered, walked);
          ++matches;
        }
      }
     }
    }
  }
  EXPECT_GT(matches, 10u);
}

}  // namespace
}  // namespace zelkor::runeseg
