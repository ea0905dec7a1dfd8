#include "vez/tokenization/qwen35_tokenizer.h"

#include <gtest/gtest.h>

#include <map>

#include "vez/core/json.h"
#include "vez/tokenization/qwen35_pretokenizer.h"
#include "vez/weights/test_fixtures.h"

namespace vez::tokenization {
namespace {

namespace json = vez::core::json;
using vez::weights::testing::ErrorOf;

// The byte-level spelling of raw text: each byte through the byte-to-code-point table.
std::string ByteLevel(std::string_view text) {
  std::string out;
  for (unsigned char b : text) {
    bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
    uint32_t cp = b;
    if (!printable) {
      uint32_t next = 0x100;
      for (uint32_t k = 0; k < b; ++k) {
        bool p = (k >= 0x21 && k <= 0x7E) || (k >= 0xA1 && k <= 0xAC) || (k >= 0xAE);
        if (!p) ++next;
      }
      cp = next;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// A small vocabulary: every byte is a token, each given piece is built by left-to-right merges,
// and merges joining adjacent pieces come last (they must never apply across a piece boundary).
class PieceVocabulary {
 public:
  void AddPieces(const std::vector<std::string>& pieces) {
    for (const std::string& piece : pieces) Build(piece);
    for (size_t i = 0; i + 1 < pieces.size(); ++i) joins_.emplace_back(pieces[i], pieces[i + 1]);
  }
  std::string Json(const std::vector<std::pair<std::string, bool>>& added = {}) {
    for (int b = 0; b < 256; ++b) Id(ByteLevel(std::string(1, static_cast<char>(b))));
    json::Array merges = merges_;
    for (auto& [a, b] : joins_) {
      Id(ByteLevel(a + b));
      merges.emplace_back(ByteLevel(a) + " " + ByteLevel(b));
    }
    json::Object vocab;
    for (auto& [token, id] : ids_) vocab.emplace(token, json::Value(id));
    json::Array added_tokens;
    int64_t next = static_cast<int64_t>(ids_.size()) + 10;
    for (auto& [content, special] : added) {
      json::Object entry;
      entry.emplace("content", json::Value(content));
      entry.emplace("id", json::Value(next++));
      entry.emplace("special", json::Value(special));
      added_tokens.emplace_back(std::move(entry));
    }
    json::Object model;
    model.emplace("vocab", json::Value(std::move(vocab)));
    model.emplace("merges", json::Value(std::move(merges)));
    json::Object root;
    root.emplace("model", json::Value(std::move(model)));
    root.emplace("added_tokens", json::Value(std::move(added_tokens)));
    return json::Dump(json::Value(std::move(root)));
  }
  int64_t Id(const std::string& byte_level) {
    auto [it, inserted] = ids_.emplace(byte_level, static_cast<int64_t>(ids_.size()));
    return it->second;
  }
  std::vector<int64_t> IdsOf(const std::vector<std::string>& pieces) {
    std::vector<int64_t> out;
    for (const std::string& p : pieces) out.push_back(Id(ByteLevel(p)));
    return out;
  }

 private:
  void Build(const std::string& piece) {
    std::string left = ByteLevel(piece.substr(0, 1));
    for (size_t i = 1; i < piece.size(); ++i) {
      std::string right = ByteLevel(piece.substr(i, 1));
      merges_.emplace_back(left + " " + right);
      left += right;
      Id(left);
    }
    Id(ByteLevel(piece));
  }
  std::map<std::string, int64_t> ids_;
  json::Array merges_;
  std::vector<std::pair<std::string, std::string>> joins_;
};

TEST(Qwen35TokenizerTest, PretokenisationCutsWhereTheRulesSay) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"don't", {"don", "'t"}},
      {"'LL", {"'LL"}},
      {"'x", {"'x"}},
      {"We're", {"We", "'re"}},
      {"2024", {"2", "0", "2", "4"}},
      {"hello world", {"hello", " world"}},
      {"hello  world", {"hello", "  ", "world"}},
      {"\n\nfoo", {"\n\n", "foo"}},
      {"!!\n\n", {"!!\n\n"}},
      {"(hello", {"(hello"}},
      {"\tword", {"\tword"}},
      {"_id", {"_id"}},
      {"x = 1;", {"x", " =", " ", "1", ";"}},
      {"  \n\n  foo", {"  \n\n", "  ", "foo"}},
      {"caf\xC3\xA9 \xE4\xBD\xA0\xE5\xA5\xBD", {"caf\xC3\xA9", " \xE4\xBD\xA0\xE5\xA5\xBD"}},
      // Fullwidth digit one, then a fullwidth exclamation mark (never a letter).
      {"\xEF\xBC\x91\xEF\xBC\x81", {"\xEF\xBC\x91", "\xEF\xBC\x81"}},
      {"a\xE3\x80\x82" "b", {"a", "\xE3\x80\x82" "b"}},
      {"", {}},
  };
  for (const auto& [text, pieces] : cases) EXPECT_EQ(Qwen35Pieces(text), pieces) << text;
}

TEST(Qwen35TokenizerTest, MergesApplyLowestRankFirstInsideEachPiece) {
  PieceVocabulary vocabulary;
  vocabulary.AddPieces({"hello", " world"});
  Qwen35Tokenizer tokenizer = Qwen35Tokenizer::LoadFromJsonText(vocabulary.Json());
  EXPECT_EQ(tokenizer.Encode("hello world", false, false), vocabulary.IdsOf({"hello", " world"}));
  EXPECT_EQ(tokenizer.Decode(tokenizer.Encode("hello world\n", false, false), false), "hello world\n");
  EXPECT_TRUE(tokenizer.Encode("", false, true).empty());
  EXPECT_EQ(tokenizer.Decode({}, false), "");
}

// Merges that overlap, repeat or only become possible after another merge: the lowest rank
// always goes first, the leftmost of equal pairs, and a pair that a merge has changed never
// merges with its old rank.
TEST(Qwen35TokenizerTest, OverlappingAndRepeatedPairsMergeByRankThenFromTheLeft) {
  const std::string vocab = R"("vocab":{"a":0,"b":1,"c":2,"ab":3,"bc":4,"abc":5,"aa":6,"aaaa":7})";
  struct Case {
    std::string merges;
    std::string text;
    std::vector<int64_t> ids;
  } cases[] = {
      {R"(["b c","a b","a bc"])", "abc", {5}},
      {R"(["b c","a bc","a b"])", "abcab", {5, 3}},
      {R"(["a a"])", "aaa", {6, 0}},
      {R"(["a a"])", "aaaaa", {6, 6, 0}},
      {R"(["a a","aa aa"])", "aaaaa", {7, 0}},
      {R"(["a a","aa aa"])", "aaaaaaaa", {7, 7}},
  };
  for (const Case& c : cases) {
    Qwen35Tokenizer tokenizer = Qwen35Tokenizer::LoadFromJsonText(
        R"({"model":{)" + vocab + R"(,"merges":)" + c.merges + R"(},"added_tokens":[]})");
    EXPECT_EQ(tokenizer.Encode(c.text, false, false), c.ids) << c.merges << " " << c.text;
  }
}

TEST(Qwen35TokenizerTest, AddedTokensMatchWholeAndLongestFirst) {
  PieceVocabulary vocabulary;
  vocabulary.AddPieces({"user"});
  vocabulary.AddPieces({"<|", "im", "_start", "|>"});
  std::string text = vocabulary.Json({{"<|im_start|>", true}, {"<|im", false}, {"", true}, {"<b>", false}});
  Qwen35Tokenizer tokenizer = Qwen35Tokenizer::LoadFromJsonText(text);
  const int64_t start = tokenizer.RequireTokenId("<|im_start|>");
  std::vector<int64_t> ids = tokenizer.Encode("<|im_start|>user", false, true);
  EXPECT_EQ(ids, (std::vector<int64_t>{start, vocabulary.Id("user")}));
  EXPECT_EQ(tokenizer.Encode("<|im_start|>", false, false), vocabulary.IdsOf({"<|", "im", "_start", "|>"}));
  EXPECT_EQ(tokenizer.Encode("<|imuser", false, true)[0], tokenizer.RequireTokenId("<|im"));

  // Special ids are dropped or kept verbatim; non-special added tokens decode like vocabulary.
  std::vector<int64_t> mixed = {vocabulary.Id("user"), start, vocabulary.Id("user"), -1, 1 << 30,
                                tokenizer.RequireTokenId("<b>")};
  EXPECT_EQ(tokenizer.Decode(mixed, true), "useruser<b>");
  EXPECT_EQ(tokenizer.Decode(mixed, false), "user<|im_start|>user<b>");
  EXPECT_EQ(ErrorOf([&] { tokenizer.RequireTokenId("nope"); }), "Qwen35Tokenizer token not found: nope");
  EXPECT_FALSE(tokenizer.TokenId("nope"));
}

TEST(Qwen35TokenizerTest, LoadAndEncodeErrors) {
  PieceVocabulary vocabulary;
  vocabulary.AddPieces({"ab"});
  Qwen35Tokenizer tokenizer = Qwen35Tokenizer::LoadFromJsonText(vocabulary.Json());
  EXPECT_EQ(ErrorOf([&] { tokenizer.Encode("\x80", false, false); }), "Invalid UTF-8 leading byte");
  EXPECT_EQ(ErrorOf([&] { tokenizer.Encode("\xE4\xBD", false, false); }), "Invalid truncated UTF-8 sequence");
  EXPECT_EQ(ErrorOf([&] { tokenizer.Encode("\xE4(", false, false); }), "Invalid UTF-8 continuation byte");

  struct Case {
    std::string json;
    std::string message;
  } cases[] = {
      {R"({"model":{"vocab":{},"merges":[]},"added_tokens":[]})", "Qwen35Tokenizer vocabulary is empty"},
      {R"({"model":{"vocab":{"a":0},"merges":[1]},"added_tokens":[]})", "Invalid tokenizer.json BPE merge entry"},
      {R"({"model":{"vocab":{"a":0},"merges":["ab"]},"added_tokens":[]})", "Invalid BPE merge entry: ab"},
      {R"({"model":{"vocab":{"a":0},"merges":[["a"]]},"added_tokens":[]})", "Invalid tokenizer.json BPE merge entry"},
      {R"({"model":{"vocab":{"a":0}},"added_tokens":[]})", "tokenizer.json is missing model.merges"},
      // The id tables are sized by the largest id: a crafted id must not size them past the file.
      {R"({"model":{"vocab":{"a":0,"b":1099511627776},"merges":[]},"added_tokens":[]})",
       "tokenizer.json token id is out of range: b"},
      {R"({"model":{"vocab":{"a":0},"merges":[]},"added_tokens":[{"content":"<x>","id":5000000000,"special":true}]})",
       "tokenizer.json token id is out of range: <x>"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorOf([&] { Qwen35Tokenizer::LoadFromJsonText(c.json); }), c.message);
  EXPECT_EQ(ErrorOf([] { Qwen35Tokenizer::LoadFromJsonText(R"({"model":{"vocab":{"a":0},"merges":[]},"added_tokens":[]})")
                             .Encode("b", false, false); }),
            "Qwen35Tokenizer failed to resolve BPE token: b");
  EXPECT_EQ(ErrorOf([] { Qwen35Tokenizer::Load("/nonexistent"); }), "Failed to open file: /nonexistent/tokenizer.json");

  // A merge as two strings and the same merge as one string share a key; the first keeps its rank.
  Qwen35Tokenizer merged = Qwen35Tokenizer::LoadFromJsonText(
      R"({"model":{"vocab":{"a":0,"b":1,"c":2,"ab":3,"bc":4},"merges":[["b","c"],"a b","b c"]},"added_tokens":[]})");
  EXPECT_EQ(merged.Encode("abc", false, false), (std::vector<int64_t>{0, 4}));
}

class RealTokenizerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new zelkor::testing::TempDir();
    vez::weights::testing::RunFixtureScript("tokenizer_sources.py", dir_->path(), {JsonPath()});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string JsonPath() { return std::string(ZELKOR_DEPS_DIR) + "/tokenizer-qwen3/models/tokenizer.json"; }
  static zelkor::testing::TempDir* dir_;
};

zelkor::testing::TempDir* RealTokenizerTest::dir_ = nullptr;

TEST_F(RealTokenizerTest, ThreeSourcesGiveTheSameIds) {
  Qwen35Tokenizer from_json = Qwen35Tokenizer::Load(std::string(ZELKOR_DEPS_DIR) + "/tokenizer-qwen3/models");
  Qwen35Tokenizer from_vez = Qwen35Tokenizer::LoadFromVez(dir_->file("tokenizer.vez"));
  Qwen35Tokenizer from_gguf = Qwen35Tokenizer::LoadFromGguf(dir_->file("tokenizer.gguf"));

  EXPECT_EQ(from_json.Encode("Hello world", false, false), (std::vector<int64_t>{9707, 1879}));
  EXPECT_EQ(from_json.RequireTokenId("<|im_end|>"), 151645);
  EXPECT_EQ(from_json.RequireTokenId("<|endoftext|>"), 151643);

  const std::string text =
      "<|im_start|>user\nDon't translate: caf\xC3\xA9 \xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C, 2024!!\n\n"
      "  def f(x):\treturn x*2 \xF0\x9F\x98\x80<|im_end|>\n<think>\n</think>";
  for (bool match_special : {false, true}) {
    std::vector<int64_t> ids = from_json.Encode(text, false, match_special);
    EXPECT_EQ(from_vez.Encode(text, true, match_special), ids);
    EXPECT_EQ(from_gguf.Encode(text, false, match_special), ids);
    EXPECT_EQ(from_json.Decode(ids, false), text);
    EXPECT_EQ(from_gguf.Decode(ids, false), text);
  }
  std::vector<int64_t> ids = from_json.Encode(text, false, true);
  EXPECT_EQ(ids.front(), 151644);
  std::string stripped = from_json.Decode(ids, true);
  EXPECT_EQ(stripped.find("<|im_start|>"), std::string::npos);
  EXPECT_NE(stripped.find("<think>"), std::string::npos);  // not special in tokenizer.json
  EXPECT_EQ(from_gguf.Decode(ids, true).find("<think>"), std::string::npos);  // special by its GGUF name
}

TEST_F(RealTokenizerTest, GgufSpecialTokensAndErrors) {
  // Vocabulary: a, b, ab, <|x|>, <think>, tool.
  Qwen35Tokenizer names = Qwen35Tokenizer::LoadFromGguf(dir_->file("names.gguf"));
  EXPECT_EQ(names.Encode("ab<|x|>ab<think>", false, true), (std::vector<int64_t>{2, 3, 2, 4}));
  EXPECT_EQ(names.Decode({2, 3, 2, 4, 5}, true), "ababtool");  // special by name; "tool" is ordinary here
  EXPECT_EQ(names.Decode({2, 3, 2, 4}, false), "ab<|x|>ab<think>");
  Qwen35Tokenizer types = Qwen35Tokenizer::LoadFromGguf(dir_->file("types.gguf"));
  EXPECT_EQ(types.Encode("abtool", false, true), (std::vector<int64_t>{2, 5}));  // type 4: special
  EXPECT_EQ(types.Decode({2, 5}, true), "ab");
  EXPECT_EQ(ErrorOf([&] { Qwen35Tokenizer::LoadFromGguf(dir_->file("short_types.gguf")); }),
            "GGUF tokenizer.ggml.token_type size does not match tokens");
  EXPECT_EQ(ErrorOf([&] { Qwen35Tokenizer::LoadFromGguf(dir_->file("no_merges.gguf")); }),
            "GGUF metadata key not found: tokenizer.ggml.merges");
  EXPECT_EQ(ErrorOf([&] { Qwen35Tokenizer::LoadFromVez(dir_->file("tokenizer.gguf")); }),
            "Unsupported affine cache magic: " + dir_->file("tokenizer.gguf"));
}

}  // namespace
}  // namespace vez::tokenization
