#include "vez/weights/gguf_model.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "vez/weights/test_fixtures.h"

namespace vez::weights {
namespace {

using testing::ErrorOf;

class GgufModelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new zelkor::testing::TempDir();
    testing::RunFixtureScript("gguf_reader_fixtures.py", dir_->path());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string File(const char* name) { return dir_->file(name); }
  static zelkor::testing::TempDir* dir_;
};

zelkor::testing::TempDir* GgufModelTest::dir_ = nullptr;

TEST_F(GgufModelTest, ReadsTheTensorTable) {
  GgufModel model(File("model.gguf"));
  ASSERT_EQ(model.tensors().size(), 7u);
  const GgufTensorInfo* q8 = model.FindTensor("q8");
  ASSERT_NE(q8, nullptr);
  EXPECT_EQ(q8->type, "q8_0");
  EXPECT_EQ(q8->shape, (std::vector<int64_t>{2, 64}));
  EXPECT_EQ(q8->ggml_shape, (std::vector<int64_t>{64, 2}));
  EXPECT_TRUE(q8->quantized);
  EXPECT_EQ(q8->nbytes, 2u * 2 * 34);
  EXPECT_EQ(model.tensors()[1].name, "f32");
  EXPECT_FALSE(model.tensors()[1].quantized);
  EXPECT_EQ(model.FindTensor("absent"), nullptr);
  EXPECT_EQ(model.path(), File("model.gguf"));
}

TEST_F(GgufModelTest, TypedMetadataReads) {
  GgufModel model(File("model.gguf"));
  EXPECT_TRUE(model.HasKey("general.architecture"));
  EXPECT_FALSE(model.HasKey("absent"));
  EXPECT_EQ(model.GetString("general.architecture"), "qwen35");
  EXPECT_EQ(model.GetI64("u32.max"), 4294967295);
  EXPECT_EQ(model.GetU32("u32.max"), 4294967295u);
  EXPECT_EQ(model.GetI64("i8.neg"), -1);
  EXPECT_FLOAT_EQ(model.GetF32("f32.key"), 0.5f);
  EXPECT_TRUE(model.GetBool("bool.key"));
  EXPECT_EQ(model.GetI32Array("i32.array"), (std::vector<int32_t>{1, -2, 3}));
  EXPECT_EQ(model.GetU32Array("u32.array"), (std::vector<uint32_t>{7, 8}));
  EXPECT_EQ(model.GetBoolArray("bool.array"), (std::vector<bool>{true, false}));
  EXPECT_EQ(model.GetStringArray("tokenizer.ggml.tokens"), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(model.FindTokenId("a"), 0u);
  EXPECT_EQ(model.FindTokenId("b"), 1u);
  EXPECT_FALSE(model.FindTokenId("c"));

  // Mistyped reads are errors, never an abort inside ggml.
  struct Case {
    std::function<void()> read;
    std::string message;
  } cases[] = {
      {[&] { model.GetI64("f32.key"); }, "GGUF key is not an integer scalar: f32.key"},
      {[&] { model.GetI32Array("u32.array"); }, "GGUF key is not an int32 array: u32.array"},
      {[&] { model.GetStringArray("absent"); }, "GGUF metadata key not found: absent"},
      {[&] { model.GetStringArray("u32.max"); }, "GGUF key is not a string array: u32.max"},
      {[&] { model.GetString("u32.max"); }, "GGUF key is not a string: u32.max"},
      {[&] { model.GetF32("i32.array"); }, "GGUF key is not a float32: i32.array"},
      {[&] { model.GetU32("i8.neg"); }, "GGUF key is not a uint32: i8.neg"},
  };
  for (auto& c : cases) EXPECT_EQ(ErrorOf(c.read), c.message);
}

TEST_F(GgufModelTest, FindTokenIdWithoutTokensIsEmpty) {
  GgufModel model(File("short.gguf"));
  EXPECT_FALSE(model.FindTokenId("a"));
}

TEST_F(GgufModelTest, DenseLoadsConvertAndDequantise) {
  GgufModel model(File("model.gguf"));
  DenseTensor q8 = model.LoadDenseTensor("q8");
  EXPECT_EQ(q8.dtype, vez::core::DType::kFloat32);
  EXPECT_EQ(q8.shape, (std::vector<int64_t>{2, 64}));
  std::string expected = zelkor::testing::ReadFile(File("q8_0.f32"));
  ASSERT_EQ(q8.payload.size(), expected.size());
  EXPECT_EQ(std::memcmp(q8.payload.data(), expected.data(), expected.size()), 0);

  DenseTensor f16 = model.LoadDenseTensor("f16");
  EXPECT_EQ(f16.dtype, vez::core::DType::kFloat16);
  EXPECT_EQ(f16.payload.size(), 8u);
  EXPECT_EQ(model.LoadDenseTensor("bf16").dtype, vez::core::DType::kBFloat16);
  EXPECT_EQ(model.DescribeDenseTensor("q4k").dtype, vez::core::DType::kFloat32);
  EXPECT_EQ(model.DescribeDenseTensor("q4k").shape, (std::vector<int64_t>{2, 256}));
  EXPECT_EQ(ErrorOf([&] { model.DescribeDenseTensor("i32"); }), "GGUF tensor type is not a dense floating-point tensor");
  EXPECT_EQ(ErrorOf([&] { model.LoadDenseTensor("i32"); }), "GGUF tensor type is not a dense floating-point tensor");
  EXPECT_EQ(ErrorOf([&] { model.LoadDenseTensor("nope"); }), "GGUF tensor not found: nope");
}

TEST_F(GgufModelTest, MatrixRowRanges) {
  GgufModel model(File("model.gguf"));
  DenseTensor row = model.LoadDenseMatrixRows("q8", 1, 1);
  EXPECT_EQ(row.shape, (std::vector<int64_t>{1, 64}));
  std::string expected = zelkor::testing::ReadFile(File("q8_0.f32"));
  EXPECT_EQ(std::memcmp(row.payload.data(), expected.data() + 256, 256), 0);
  DenseTensor f32 = model.LoadDenseMatrixRows("f32", 1, 2);
  EXPECT_EQ(f32.shape, (std::vector<int64_t>{2, 4}));
  float first;
  std::memcpy(&first, f32.payload.data(), 4);
  EXPECT_EQ(first, 4.0f);
  DenseTensor none = model.LoadDenseMatrixRows("f32", 3, 0);
  EXPECT_EQ(none.shape, (std::vector<int64_t>{0, 4}));
  EXPECT_TRUE(none.payload.empty());
  EXPECT_EQ(ErrorOf([&] { model.LoadDenseMatrixRows("f32", 2, 2); }), "LoadDenseMatrixRows row range is out of bounds");
  EXPECT_EQ(ErrorOf([&] { model.LoadDenseMatrixRows("cube", 0, 1); }),
            "LoadDenseMatrixRows currently only supports rank-2 tensors");
}

TEST_F(GgufModelTest, CraftedFilesGetTheirErrors) {
  struct Case {
    const char* file;
    std::string message;
  } cases[] = {
      {"v2.gguf", "Unsupported GGUF version 2 in " + File("v2.gguf")},
      {"magic.gguf", "Failed to open GGUF file: " + File("magic.gguf")},
      {"nested.gguf", "Failed to open GGUF file: " + File("nested.gguf")},
      {"overflow.gguf", "Failed to open GGUF file: " + File("overflow.gguf")},
      {"nulname.gguf", "GGUF tensor name mismatch while parsing tensor table"},
      {"absent.gguf", "Failed to open GGUF file: " + File("absent.gguf")},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorOf([&] { GgufModel model(File(c.file)); }), c.message) << c.file;
}

TEST_F(GgufModelTest, TensorsPastTheEndOfTheFileFailAsShortReads) {
  GgufModel model(File("short.gguf"));
  EXPECT_EQ(ErrorOf([&] { model.LoadDenseTensor("q"); }), "Failed while reading GGUF quantized tensor payload for q");
  EXPECT_EQ(ErrorOf([&] { model.LoadDenseMatrixRows("q", 0, 1); }), "Failed while reading quantized GGUF matrix row");
  // The first tensor lies wholly inside the file.
  EXPECT_EQ(model.LoadDenseTensor("big").payload.size(), 64u * 64 * 4);
}

}  // namespace
}  // namespace vez::weights
