#include "vez/qwen35/processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "mlx/mlx.h"
#include "tests/support/test_support.h"
#include "vez/core/read_file.h"
#include "vez/weights/test_fixtures.h"

namespace vez::qwen35 {
namespace {

namespace mx = mlx::core;
using vez::preprocess::QwenVlImagePreprocessConfig;
using vez::preprocess::RgbImage;
using vez::weights::testing::ErrorOf;

std::string RealTokenizerDir() { return std::string(ZELKOR_DEPS_DIR) + "/tokenizer-qwen3/models"; }

// The real Qwen3 tokenizer with the default image settings, built once per test program.
const Qwen35Processor& RealProcessor() {
  static const Qwen35Processor processor(vez::tokenization::Qwen35Tokenizer::Load(RealTokenizerDir()),
                                         QwenVlImagePreprocessConfig{});
  return processor;
}

// The real tokenizer in its ".vez" and GGUF forms, written once per test program.
const zelkor::testing::TempDir& TokenizerSources() {
  static const zelkor::testing::TempDir dir;
  static const bool written = [] {
    vez::weights::testing::RunFixtureScript("tokenizer_sources.py", dir.path(),
                                            {RealTokenizerDir() + "/tokenizer.json"});
    return true;
  }();
  (void)written;
  return dir;
}

RgbImage Gradient(int64_t width, int64_t height) {
  RgbImage image{width, height, std::vector<uint8_t>(static_cast<size_t>(width * height * 3))};
  for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<uint8_t>((i * 7 + i / 97) % 256);
  return image;
}

std::vector<int64_t> Ids(const Qwen35ProcessorOutput& out) {
  mx::array ids = out.input_ids;
  ids.eval();
  return std::vector<int64_t>(ids.data<int64_t>(), ids.data<int64_t>() + ids.size());
}

int64_t Count(const std::vector<int64_t>& ids, int64_t id) { return std::count(ids.begin(), ids.end(), id); }

// input_ids and attention_mask are [1, n] int64, the mask all ones; video_grid_thw never set.
void ExpectTextShape(const Qwen35ProcessorOutput& out) {
  ASSERT_EQ(out.input_ids.dtype(), mx::int64);
  ASSERT_EQ(out.input_ids.ndim(), 2u);
  EXPECT_EQ(out.input_ids.shape(0), 1);
  ASSERT_TRUE(out.attention_mask.has_value());
  EXPECT_EQ(out.attention_mask->dtype(), mx::int64);
  EXPECT_EQ(out.attention_mask->shape(), out.input_ids.shape());
  EXPECT_TRUE(mx::all(mx::equal(*out.attention_mask, mx::array(int64_t{1}))).item<bool>());
  EXPECT_FALSE(out.video_grid_thw.has_value());
}

TEST(Qwen35ProcessorTest, TemplatedMixedScriptTextKeepsSpecialTokensAndRoundTrips) {
  const Qwen35Processor& processor = RealProcessor();
  const auto& tokenizer = processor.tokenizer();
  const std::string text = "Caf\xC3\xA9 \xE4\xBD\xA0\xE5\xA5\xBD \xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 "
                           "\xF0\x9F\x98\x80 x*2 <|im_end|> inside";
  Qwen35ProcessorOutput out = processor.BuildTextInputs(text);
  ExpectTextShape(out);
  EXPECT_EQ(out.prompt, "<|im_start|>user\n" + text + "<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n");
  EXPECT_FALSE(out.pixel_values.has_value());
  EXPECT_FALSE(out.image_grid_thw.has_value());

  std::vector<int64_t> ids = Ids(out);
  EXPECT_EQ(tokenizer.Decode(ids, false), out.prompt);
  EXPECT_EQ(ids.front(), tokenizer.RequireTokenId("<|im_start|>"));
  EXPECT_EQ(Count(ids, tokenizer.RequireTokenId("<|im_start|>")), 2);
  EXPECT_EQ(Count(ids, tokenizer.RequireTokenId("<|im_end|>")), 2);  // the user's own one is matched too
  EXPECT_EQ(Count(ids, tokenizer.RequireTokenId("<think>")), 1);
  EXPECT_EQ(Count(ids, tokenizer.RequireTokenId("</think>")), 1);

  // Already templated text goes through unchanged.
  Qwen35ProcessorOutput again = processor.BuildTextInputsFromTemplate(out.prompt);
  EXPECT_EQ(Ids(again), ids);
  EXPECT_EQ(again.prompt, out.prompt);
}

TEST(Qwen35ProcessorTest, EmptyText) {
  const Qwen35Processor& processor = RealProcessor();
  Qwen35ProcessorOutput templated = processor.BuildTextInputs("");
  EXPECT_EQ(templated.prompt, "<|im_start|>user\n<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n");
  ExpectTextShape(templated);

  Qwen35ProcessorOutput bare = processor.BuildTextInputsFromTemplate("");
  ExpectTextShape(bare);
  EXPECT_EQ(bare.input_ids.shape(), (mx::Shape{1, 0}));
  EXPECT_EQ(bare.prompt, "");
}

TEST(Qwen35ProcessorTest, ImageGivesPlaceholderRunAndTheLandedPatches) {
  const Qwen35Processor& processor = RealProcessor();
  const auto& tokenizer = processor.tokenizer();
  const RgbImage image = Gradient(448, 448);
  const auto expected = vez::preprocess::PreprocessQwen35Image(image, QwenVlImagePreprocessConfig{});

  // The RGB overload and the file overload (a binary PPM of the same pixels) agree.
  zelkor::testing::TempDir dir;
  {
    std::ofstream ppm(dir.file("image.ppm"), std::ios::binary);
    ppm << "P6\n448 448\n255\n";
    ppm.write(reinterpret_cast<const char*>(image.pixels.data()), static_cast<std::streamsize>(image.pixels.size()));
  }
  for (const Qwen35ProcessorOutput& out :
       {processor.BuildImageTextInputs("Describe.", image), processor.BuildImageTextInputs("Describe.", dir.file("image.ppm"))}) {
    ExpectTextShape(out);
    EXPECT_EQ(out.prompt, "<|im_start|>user\n" + VisionImagePlaceholder(196) +
                              "Describe.<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n");
    std::vector<int64_t> ids = Ids(out);
    const int64_t start = tokenizer.RequireTokenId("<|vision_start|>");
    const int64_t end = tokenizer.RequireTokenId("<|vision_end|>");
    const int64_t pad = tokenizer.RequireTokenId("<|image_pad|>");
    EXPECT_EQ(Count(ids, pad), 196);
    EXPECT_EQ(Count(ids, start), 1);
    EXPECT_EQ(Count(ids, end), 1);
    auto first_pad = std::find(ids.begin(), ids.end(), pad);
    ASSERT_NE(first_pad, ids.end());
    EXPECT_EQ(*(first_pad - 1), start);
    EXPECT_EQ(*(first_pad + 196), end);

    ASSERT_TRUE(out.pixel_values.has_value());
    EXPECT_EQ(out.pixel_values->dtype(), mx::float32);
    EXPECT_EQ(out.pixel_values->shape(), (mx::Shape{784, 1536}));
    mx::array want(expected.pixel_values.begin(), {784, 1536}, mx::float32);
    EXPECT_TRUE(mx::array_equal(*out.pixel_values, want));
    ASSERT_TRUE(out.image_grid_thw.has_value());
    EXPECT_EQ(out.image_grid_thw->dtype(), mx::int64);
    EXPECT_TRUE(mx::array_equal(*out.image_grid_thw, mx::array({int64_t{1}, int64_t{28}, int64_t{28}}, {1, 3})));
  }
}

TEST(Qwen35ProcessorTest, NeedleRules) {
  const Qwen35Processor& processor = RealProcessor();
  const int64_t pad = processor.tokenizer().RequireTokenId("<|image_pad|>");
  const RgbImage image = Gradient(64, 64);  // grows to the 65536-pixel minimum: 256 x 256, 64 tokens
  const std::string placeholder = VisionImagePlaceholder(64);

  struct Case {
    std::string text, needle, prompt;
  };
  const std::vector<Case> cases = {
      {"A {IMAGE} B", "{IMAGE}", "A " + placeholder + " B"},
      {"{IMAGE}{IMAGE}", "{IMAGE}", placeholder + placeholder},  // one full run per occurrence
      {"no image here", "{IMAGE}", "no image here"},
      // The needle occurs inside the placeholder it is replaced by: never searched again.
      {"x<|image_pad|>y", "<|image_pad|>", "x" + placeholder + "y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Qwen35ProcessorOutput out = processor.BuildImageTextInputsFromTemplate(c.text, image, c.needle);
    ExpectTextShape(out);
    EXPECT_EQ(out.prompt, c.prompt);
    EXPECT_EQ(Count(Ids(out), pad), Count(processor.tokenizer().Encode(c.prompt, false, true), pad));
    EXPECT_TRUE(out.pixel_values.has_value());  // set even when the needle is absent
    EXPECT_TRUE(out.image_grid_thw.has_value());
  }
  EXPECT_EQ(ErrorOf([&] { processor.BuildImageTextInputsFromTemplate("{IMAGE}", image, ""); }),
            "ReplaceAll needle must not be empty");
  EXPECT_EQ(ErrorOf([&] { processor.ApplyImageTextChatTemplate("x", 0); }), "image_token_count must be positive");
  EXPECT_EQ(ErrorOf([] { VisionImagePlaceholder(-1); }), "image_token_count must be positive");
  EXPECT_EQ(ErrorOf([&] { processor.BuildImageTextInputs("x", std::filesystem::path("/nonexistent.png")); }),
            "Failed to load image: /nonexistent.png");
}

TEST(Qwen35ProcessorTest, PreprocessorConfiguration) {
  const std::string good =
      R"({"size":{"shortest_edge":4096,"longest_edge":1000000},"patch_size":14,"temporal_patch_size":1,)"
      R"("merge_size":3,"image_mean":[0.25,1,0.75],"image_std":[2,0.5,0.125],"other":true})";
  QwenVlImagePreprocessConfig config = LoadImageConfigFromText(good);
  EXPECT_EQ(config.shortest_edge, 4096);
  EXPECT_EQ(config.longest_edge, 1000000);
  EXPECT_EQ(config.patch_size, 14);
  EXPECT_EQ(config.temporal_patch_size, 1);
  EXPECT_EQ(config.merge_size, 3);
  EXPECT_EQ(std::vector<float>(config.image_mean, config.image_mean + 3), (std::vector<float>{0.25f, 1.f, 0.75f}));
  EXPECT_EQ(std::vector<float>(config.image_std, config.image_std + 3), (std::vector<float>{2.f, 0.5f, 0.125f}));

  struct Case {
    std::string json, error;
  };
  const std::vector<Case> cases = {
      {R"({"patch_size":16})", "Missing JSON key: size"},
      {R"({"size":7})", "Missing JSON key: shortest_edge"},
      {R"({"size":{"shortest_edge":1}})", "Missing JSON key: longest_edge"},
      {R"({"size":{"shortest_edge":1,"longest_edge":2},"patch_size":16,"temporal_patch_size":2})",
       "Missing JSON key: merge_size"},
      {R"({"size":{"shortest_edge":1,"longest_edge":2},"patch_size":16,"temporal_patch_size":2,"merge_size":2,)"
       R"("image_mean":[0.5,0.5,0.5,0.5],"image_std":[0.5,0.5,0.5]})",
       "image_mean must have 3 entries"},
      {R"({"size":{"shortest_edge":1,"longest_edge":2},"patch_size":16,"temporal_patch_size":2,"merge_size":2,)"
       R"("image_mean":[0.5,0.5,0.5],"image_std":[0.5]})",
       "image_std must have 3 entries"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorOf([&] { LoadImageConfigFromText(c.json); }), c.error) << c.json;
  // A value of the wrong kind fails as the JSON value's accessor does.
  EXPECT_THROW(LoadImageConfigFromText(R"({"size":{"shortest_edge":1.5}})"), std::bad_variant_access);

  // A model directory needs the file; with it, its settings are used.
  zelkor::testing::TempDir dir;
  std::filesystem::copy_file(RealTokenizerDir() + "/tokenizer.json", dir.file("tokenizer.json"));
  EXPECT_EQ(ErrorOf([&] { Qwen35Processor::Load(dir.path()); }),
            "Failed to open file: " + dir.file("preprocessor_config.json"));
  zelkor::testing::WriteFile(dir.file("preprocessor_config.json"), good);
  Qwen35Processor loaded = Qwen35Processor::Load(dir.path());
  EXPECT_EQ(loaded.image_config().merge_size, 3);
  EXPECT_EQ(loaded.image_config().patch_size, 14);
}

TEST(Qwen35ProcessorTest, VezAndGgufLoaders) {
  const QwenVlImagePreprocessConfig defaults;
  const std::string prompt = "<|im_start|>user\nHello world<|im_end|>\n";
  const std::vector<int64_t> want = RealProcessor().tokenizer().Encode(prompt, false, true);
  // The tokenizer's ".vez" carries no "qwen35/preprocessor_config.json" blob.
  std::vector<Qwen35Processor> processors;
  processors.push_back(Qwen35Processor::LoadFromVez(TokenizerSources().file("tokenizer.vez")));
  processors.push_back(Qwen35Processor::LoadTextFromGguf(TokenizerSources().file("tokenizer.gguf")));
  for (const Qwen35Processor& processor : processors) {
    const QwenVlImagePreprocessConfig& c = processor.image_config();
    EXPECT_EQ(c.shortest_edge, 65536);
    EXPECT_EQ(c.longest_edge, 16777216);
    EXPECT_EQ(c.patch_size, 16);
    EXPECT_EQ(c.temporal_patch_size, 2);
    EXPECT_EQ(c.merge_size, 2);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(c.image_mean[i], defaults.image_mean[i]);
      EXPECT_EQ(c.image_std[i], 0.5f);
    }
    EXPECT_EQ(Ids(processor.BuildTextInputsFromTemplate(prompt)), want);
  }
  // With the blob "qwen35/preprocessor_config.json", its settings are used.
  Qwen35Processor with_blob = Qwen35Processor::LoadFromVez(TokenizerSources().file("processor.vez"));
  EXPECT_EQ(with_blob.image_config().merge_size, 3);
  EXPECT_EQ(with_blob.image_config().shortest_edge, 4096);
  EXPECT_EQ(with_blob.image_config().image_std[2], 0.125f);
  EXPECT_EQ(Ids(with_blob.BuildTextInputsFromTemplate(prompt)), want);
}

}  // namespace
}  // namespace vez::qwen35
