// The entity model's tokenizer: loading refusals in check order, and encodings that equal the
// Python encoder of tests/models/mmbert.py on mixed text.
#include "ner_label_service/tokenization/mmbert_tokenizer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "ner_label_service/test_fixtures.h"

namespace vez::tokenization {
namespace {

using nlohmann::json;

class MmBertTokenizerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = mmbert::testing::WriteFixture("tokenizer").release(); }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string File(const char* name) { return zelkor::testing::ReadFile(dir_->file(name)); }

  // The fixture's tokenizer.json with the member at `path` ("a/b", "" for the root) replaced
  // by `value`, or removed when `value` is the string "<drop>".
  static std::string Patched(const std::string& path, const std::string& value) {
    json doc = json::parse(File("tokenizer.json"));
    json::json_pointer pointer("/" + path);
    if (value == "\"<drop>\"") {
      doc[pointer.parent_pointer()].erase(pointer.back());
    } else {
      doc[pointer] = json::parse(value);
    }
    return doc.dump();
  }

  static std::string LoadError(const std::string& tokenizer, std::optional<std::string> config = std::nullopt) {
    try {
      std::optional<std::string_view> config_view;
      if (config) config_view = *config;
      MmBertTokenizer::LoadFromText(tokenizer, config_view);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  }

  static zelkor::testing::TempDir* dir_;
};

zelkor::testing::TempDir* MmBertTokenizerTest::dir_ = nullptr;

// Every case's ids, tokens, spans and special flags equal the Python encoder's.
void ExpectPythonEncodings(const MmBertTokenizer& tokenizer, const json& cases) {
  ASSERT_GE(cases.size(), 5u);
  for (const json& c : cases) {
    const std::string text = c["text"];
    SCOPED_TRACE(text);
    const MmBertEncoding e = tokenizer.Encode(text, {true, false, false, std::nullopt});
    EXPECT_EQ(e.input_ids, c["ids"].get<std::vector<int64_t>>());
    EXPECT_EQ(e.tokens, c["tokens"].get<std::vector<std::string>>());
    EXPECT_EQ(e.special_tokens_mask, c["special"].get<std::vector<int64_t>>());
    EXPECT_EQ(e.attention_mask, std::vector<int64_t>(e.input_ids.size(), 1));
    ASSERT_EQ(e.source_spans.size(), c["spans"].size());
    for (size_t i = 0; i < e.source_spans.size(); ++i) {
      const json& want = c["spans"][i];
      const MmBertTokenSourceSpan& got = e.source_spans[i];
      EXPECT_EQ(got.has_source, !want.is_null()) << i;
      EXPECT_EQ(got.start, want.is_null() ? 0u : want[0].get<uint64_t>()) << i;
      EXPECT_EQ(got.end, want.is_null() ? 0u : want[1].get<uint64_t>()) << i;
    }
    // Without the template nothing is added around the text's own tokens.
    const MmBertEncoding bare = tokenizer.Encode(text, {false, false, false, std::nullopt});
    EXPECT_EQ(bare.input_ids.size() + 2, e.input_ids.size());
  }
}

TEST_F(MmBertTokenizerTest, EncodingsEqualThePythonEncoder) {
  const MmBertTokenizer tokenizer = MmBertTokenizer::LoadFromVez(dir_->file("tokenizer.vez"));
  const MmBertTokenizerConfig& config = tokenizer.config();
  EXPECT_EQ(config.pad_token_id, 0);
  EXPECT_EQ(config.eos_token_id, 1);
  EXPECT_EQ(config.bos_token_id, 2);
  EXPECT_EQ(config.unk_token_id, 3);
  ExpectPythonEncodings(tokenizer, json::parse(File("tokenizer_cases.json"))["cases"]);

  // Without the configuration blob the defaults hold; without the tokenizer blob nothing loads.
  const MmBertTokenizer defaults = MmBertTokenizer::LoadFromVez(dir_->file("tokenizer_only.vez"));
  EXPECT_EQ(defaults.config().model_max_length, 8192);
  EXPECT_EQ(defaults.config().unk_token, "<unk>");
  try {
    MmBertTokenizer::LoadFromVez(dir_->file("no_tokenizer.vez"));
    ADD_FAILURE() << "loaded without a tokenizer blob";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "mmBERT VEZ is missing tokenizer blob: mmbert/tokenizer.json");
  }
}

TEST_F(MmBertTokenizerTest, LengthOptionsAndInvalidText) {
  const MmBertTokenizer tokenizer = MmBertTokenizer::LoadFromVez(dir_->file("tokenizer.vez"));
  // "aaa abc the other" is four tokens.
  const std::string text = "aaa abc the other";
  MmBertEncoding e = tokenizer.Encode(text, {true, true, false, 4});
  EXPECT_EQ(e.tokens, (std::vector<std::string>{"<bos>", "\u2581aaa", "\u2581abc", "<eos>"}));
  e = tokenizer.Encode(text, {true, false, true, 8});
  EXPECT_EQ(e.attention_mask, (std::vector<int64_t>{1, 1, 1, 1, 1, 1, 0, 0}));
  EXPECT_EQ(e.special_tokens_mask, (std::vector<int64_t>{1, 0, 0, 0, 0, 1, 1, 1}));
  EXPECT_EQ(e.tokens.back(), "<pad>");
  EXPECT_FALSE(e.source_spans.back().has_source);
  // Truncation and padding together fill exactly to the limit.
  e = tokenizer.Encode(text, {false, true, true, 3});
  EXPECT_EQ(e.input_ids.size(), 3u);
  // Without truncation and padding the limit plays no part.
  EXPECT_EQ(tokenizer.Encode(text, {true, false, false, 1}).input_ids.size(), 6u);

  struct Case {
    std::string text;
    MmBertEncodeOptions options;
    std::string message;
  };
  const Case cases[] = {
      {text, {true, true, false, 1}, "mmBERT max_length is too small for BOS/EOS tokens"},
      {text, {true, false, true, 0}, "mmBERT max_length is too small for BOS/EOS tokens"},
      {text, {true, false, true, 5}, "mmBERT encoding exceeds max_length while truncation is disabled"},
      {"ab\xC3", {}, "Invalid truncated UTF-8 sequence"},
      {"\xF0\x9F\x98", {}, "Invalid truncated UTF-8 sequence"},
      {"a\xC3(b", {}, "Invalid UTF-8 continuation byte"},
      {"\x80", {}, "Invalid UTF-8 leading byte"},
      {"ok \xFF", {}, "Invalid UTF-8 leading byte"},
      // Invalid bytes are found in the scan for added tokens, also right after one.
      {"<mask>\xC3", {}, "Invalid truncated UTF-8 sequence"},
  };
  for (const Case& c : cases) {
    try {
      tokenizer.Encode(c.text, c.options);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  EXPECT_THROW(Utf8CodepointLength("a", 1), std::runtime_error);
}

TEST_F(MmBertTokenizerTest, LoadRefusalsInCheckOrder) {
  const std::string pp = "tokenizer.json.post_processor";
  struct Case {
    std::string path;
    std::string value;
    std::string message;
  };
  const Case cases[] = {
      {"normalizer", R"("<drop>")", "tokenizer.json is missing required key 'normalizer'"},
      {"normalizer", "[]", "tokenizer.json.normalizer must be a JSON object"},
      {"normalizer/type", R"("Sequence")", "mmBERT tokenizer requires Replace normalizer"},
      {"normalizer/pattern", R"({"Regex": " "})", "tokenizer.json.normalizer.pattern is missing required key 'String'"},
      {"normalizer/pattern/String", R"("  ")", "mmBERT tokenizer requires ASCII-space to metaspace normalization"},
      {"normalizer/content", R"("_")", "mmBERT tokenizer requires ASCII-space to metaspace normalization"},
      {"pre_tokenizer/type", R"("Split")", "mmBERT tokenizer requires prefixing Metaspace pre-tokenization"},
      {"pre_tokenizer/add_prefix_space", "false", "mmBERT tokenizer requires prefixing Metaspace pre-tokenization"},
      {"pre_tokenizer/add_prefix_space", R"("<drop>")",
       "tokenizer.json.pre_tokenizer is missing required key 'add_prefix_space'"},
      {"model/type", R"("WordPiece")", "Unsupported mmBERT BPE tokenizer configuration"},
      {"model/fuse_unk", "false", "Unsupported mmBERT BPE tokenizer configuration"},
      {"model/byte_fallback", "false", "Unsupported mmBERT BPE tokenizer configuration"},
      {"model/ignore_merges", "true", "Unsupported mmBERT BPE tokenizer configuration"},
      {"model/ignore_merges", "0", "tokenizer.json.model.ignore_merges must be a boolean"},
      {"model/dropout", "0.1", "mmBERT BPE dropout must be disabled"},
      {"model/dropout", R"("<drop>")", "tokenizer.json.model is missing required key 'dropout'"},
      {"model/continuing_subword_prefix", R"("##")", "Unsupported mmBERT BPE prefix/suffix configuration"},
      {"model/end_of_word_suffix", R"("</w>")", "Unsupported mmBERT BPE prefix/suffix configuration"},
      {"post_processor/type", R"("ByteLevel")", "mmBERT tokenizer requires TemplateProcessing post-processor"},
      {"post_processor/single", "{}", pp + ".single must be a JSON array"},
      {"post_processor/single/3", R"({"SpecialToken": {"id": "<eos>", "type_id": 0}})",
       "mmBERT tokenizer requires the <bos> A <eos> single template"},
      {"post_processor/single/1", R"({"Sequence": {"id": "B", "type_id": 0}})",
       pp + ".single[1] does not match the mmBERT single-sequence template"},
      {"post_processor/single/2/SpecialToken/type_id", "1",
       pp + ".single[2] does not match the mmBERT single-sequence template"},
      {"post_processor/single/0", R"({"SpecialToken": {"id": "<bos>", "type_id": 0}, "Sequence": {}})",
       pp + ".single[0] must contain exactly one template item"},
      {"post_processor/single/0", R"({"Sequence": {"id": "<bos>", "type_id": 0}})",
       pp + ".single[0] is missing required key 'SpecialToken'"},
      {"post_processor/single/1/Sequence", R"("A")", pp + ".single[1].Sequence must be a JSON object"},
      {"model/vocab/<pad>", "5.0", "tokenizer.json.model.vocab IDs must be non-negative integers"},
      {"model/vocab/<pad>", "-1", "tokenizer.json.model.vocab IDs must be non-negative integers"},
      {"added_tokens/0/content", R"("")", "mmBERT added tokens require non-empty content and non-negative IDs"},
      {"added_tokens/0/id", "-2", "mmBERT added tokens require non-empty content and non-negative IDs"},
      {"added_tokens/0/lstrip", "true", "Unsupported mmBERT added-token matching flag: lstrip"},
      {"added_tokens/0", R"({"content": "q", "id": 1, "single_word": true, "lstrip": false, "rstrip": true,
          "normalized": false, "special": false})",
       "Unsupported mmBERT added-token matching flag: single_word"},
      {"added_tokens/0/special", R"("<drop>")", "tokenizer.json.added_tokens entry is missing required key 'special'"},
      {"added_tokens/0", "3", "tokenizer.json.added_tokens entry must be a JSON object"},
      {"model/merges/0", R"(["a", "b"])", "tokenizer.json.model.merges must contain strings"},
      {"model/merges/0", R"("ab")", "Invalid mmBERT BPE merge entry"},
      {"model/merges/0", R"(" ab")", "Invalid mmBERT BPE merge entry"},
      {"model/merges/0", R"("ab ")", "Invalid mmBERT BPE merge entry"},
      {"model/unk_token", R"("<drop>")", "tokenizer.json.model is missing required key 'unk_token'"},
      {"model/unk_token", R"("<none>")", "mmBERT tokenizer is missing configured token: <none>"},
      {"post_processor/special_tokens", R"("<drop>")", pp + " is missing required key 'special_tokens'"},
      {"post_processor/special_tokens/<eos>", R"("<drop>")", "mmBERT post-processor is missing special token: <eos>"},
      {"post_processor/special_tokens/<bos>/ids", "[2, 2]", "mmBERT post-processor special-token ID mismatch: <bos>"},
      {"post_processor/special_tokens/<eos>/ids", "[2]", "mmBERT post-processor special-token ID mismatch: <eos>"},
      {"post_processor/special_tokens/<eos>/ids", "1", pp + " special token ids must be a JSON array"},
  };
  for (const Case& c : cases) EXPECT_EQ(LoadError(Patched(c.path, c.value)), c.message) << c.path << " " << c.value;

  // The vocabulary check counts added tokens: an empty vocab with every configured token added loads.
  EXPECT_EQ(LoadError(Patched("model/vocab", "{}")), "");
  json doc = json::parse(Patched("model/vocab", "{}"));
  doc["added_tokens"] = json::array();
  EXPECT_EQ(LoadError(doc.dump()), "mmBERT tokenizer vocabulary is empty");
  EXPECT_EQ(LoadError("[]"), "tokenizer.json must be a JSON object");
  EXPECT_NE(LoadError(std::string(100000, '[')), "");

  // tokenizer_config.json.
  const std::string base = File("tokenizer.json");
  const std::pair<std::string, std::string> configs[] = {
      {R"({"model_max_length": 0})", "tokenizer_config.json.model_max_length must be positive"},
      {R"({"model_max_length": 512.5})", "tokenizer_config.json.model_max_length must be positive"},
      {R"({"model_max_length": "512"})", "tokenizer_config.json.model_max_length must be positive"},
      {R"({"bos_token": 3})", "tokenizer_config.json.bos_token must be a token string"},
      {R"({"pad_token": {"text": "<pad>"}})", "tokenizer_config.json.pad_token must be a token string"},
      {R"({"padding_side": "left"})", "mmBERT tokenizer supports right padding only"},
      {R"({"padding_side": {"content": "left"}})", "mmBERT tokenizer supports right padding only"},
      {R"({"pad_token": "<nothing>"})", "mmBERT tokenizer is missing configured token: <nothing>"},
      // A renamed BOS must be in the vocabulary and among the post-processor's special tokens.
      {R"({"bos_token": {"content": "<mask>"}})", "mmBERT post-processor is missing special token: <mask>"},
      {"[]", "tokenizer_config.json must be a JSON object"},
      {R"({"model_max_length": null, "unk_token": null})", ""},
  };
  for (const auto& [config, message] : configs) EXPECT_EQ(LoadError(base, config), message) << config;
  const MmBertTokenizer sized = MmBertTokenizer::LoadFromText(base, std::string_view(R"({"model_max_length": 16})"));
  EXPECT_EQ(sized.config().model_max_length, 16);
  EXPECT_EQ(sized.Encode(std::string(40, 'a'), {true, true, true, std::nullopt}).input_ids.size(), 16u);
}

TEST_F(MmBertTokenizerTest, AddedTokenOrderMergeTiesAndByteFallback) {
  json doc = json::parse(File("tokenizer.json"));
  const auto added = [](const std::string& content, int64_t id) {
    return json{{"content", content},  {"id", id},        {"single_word", false}, {"lstrip", false}, {"rstrip", false},
                {"normalized", false}, {"special", false}};
  };
  // Longer content first whatever its id; equal lengths by id; an added token takes over a
  // vocabulary text's id.
  doc["added_tokens"].push_back(added("<a>", 9));
  doc["added_tokens"].push_back(added("<a>x", 4));
  doc["added_tokens"].push_back(added("<b>", 6));
  doc["added_tokens"].push_back(added("<b>", 5));
  doc["added_tokens"].push_back(added("\u2581aaa", 7));
  // One merge only: "a a", so "▁aaa" merges its leftmost pair.
  doc["model"]["merges"] = json::array({"a a"});
  const MmBertTokenizer t = MmBertTokenizer::LoadFromText(doc.dump(), std::nullopt);
  MmBertEncoding e = t.Encode("<a>x<a><b>", {false, false, false, std::nullopt});
  EXPECT_EQ(e.input_ids, (std::vector<int64_t>{4, 9, 5}));
  e = t.Encode("aaa", {false, false, false, std::nullopt});
  EXPECT_EQ(e.tokens, (std::vector<std::string>{"\u2581", "aa", "a"}));
  EXPECT_EQ(e.source_spans[0].has_source, false);
  EXPECT_EQ(e.source_spans[1].start, 0u);
  EXPECT_EQ(e.source_spans[1].end, 2u);
  // Added tokens match the raw text, before any normalisation.
  EXPECT_EQ(t.Encode("\u2581aaa", {false, false, false, std::nullopt}).input_ids, (std::vector<int64_t>{7}));
  EXPECT_EQ(t.Encode(" aaa", {false, false, false, std::nullopt}).tokens.size(), 3u);
}

// The full-size vocabulary of a shipped tokenizer package: refused as shipped (split
// pre-tokenizer, "<bos> A" template), and once rewrapped into the accepted shape equal to the
// Python encoder.
TEST(MmBertFullVocabularyTest, ShippedShapeRefusedRewrappedMatchesPython) {
  const std::string package = std::string(ZELKOR_DEPS_DIR) + "/tokenizer-gemma3";
  const auto dir = mmbert::testing::WriteFixture("gemma", {package});
  try {
    MmBertTokenizer::LoadFromText(zelkor::testing::ReadFile(package + "/models/tokenizer.json"), std::nullopt);
    ADD_FAILURE() << "loaded the shipped shape";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "mmBERT tokenizer requires prefixing Metaspace pre-tokenization");
  }
  const MmBertTokenizer tokenizer =
      MmBertTokenizer::LoadFromText(zelkor::testing::ReadFile(dir->file("gemma_tokenizer.json")), std::nullopt);
  EXPECT_EQ(tokenizer.config().bos_token_id, 2);
  ExpectPythonEncodings(tokenizer, json::parse(zelkor::testing::ReadFile(dir->file("gemma_cases.json")))["cases"]);
}

}  // namespace
}  // namespace vez::tokenization
