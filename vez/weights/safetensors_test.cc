#include "vez/weights/safetensors.h"

#include <gtest/gtest.h>

#include "mlx/mlx.h"
#include "vez/weights/test_fixtures.h"

namespace vez::weights {
namespace {

using testing::ErrorOf;

class SafetensorsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new zelkor::testing::TempDir();
    testing::RunFixtureScript("safetensors_fixtures.py", dir_->path());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string File(const char* name) { return dir_->file(name); }
  static zelkor::testing::TempDir* dir_;
};

zelkor::testing::TempDir* SafetensorsTest::dir_ = nullptr;

std::vector<std::string> Names(const SafetensorsManifest& manifest) {
  std::vector<std::string> names;
  for (const auto& t : manifest.tensors) names.push_back(t.name);
  return names;
}

TEST_F(SafetensorsTest, SingleFileManifestIsSortedAndSkipsMetadata) {
  SafetensorsManifest manifest = LoadSafetensorsManifest(File("single"));
  EXPECT_EQ(Names(manifest), (std::vector<std::string>{"a", "b", "empty", "flags", "ids", "scalar"}));
  ASSERT_EQ(manifest.shards.size(), 1u);
  EXPECT_EQ(manifest.shards[0].file_name, "model.safetensors");
  EXPECT_EQ(manifest.computed_total_size, 4u + 24 + 0 + 3 + 16 + 4);
  EXPECT_EQ(manifest.declared_total_size, manifest.computed_total_size);
  const TensorMetadata* b = manifest.FindTensor("b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->shape, (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(b->file_begin, b->data_begin + 8 + manifest.shards[0].header_length);
  EXPECT_EQ(manifest.FindTensor("c"), nullptr);
  EXPECT_EQ(manifest.FindTensor("__metadata__"), nullptr);
}

TEST_F(SafetensorsTest, TensorBuffersHoldTheirBytes) {
  SafetensorsManifest manifest = LoadSafetensorsManifest(File("single"));
  TensorBuffer b = LoadTensorBuffer(manifest, "b");
  EXPECT_EQ(b.FirstValues(10), (std::vector<double>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(LoadTensorBuffer(manifest, "a").FirstValues(3), (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(LoadTensorBuffer(manifest, "ids").FirstValues(1), (std::vector<double>{5}));
  EXPECT_EQ(LoadTensorBuffer(manifest, "flags").FirstValues(3), (std::vector<double>{1, 0, 1}));
  TensorBuffer scalar = LoadTensorBuffer(manifest, "scalar");
  EXPECT_EQ(scalar.NBytes(), 4);
  EXPECT_EQ(scalar.FirstValues(1), (std::vector<double>{3.5}));
  TensorBuffer empty = LoadTensorBuffer(manifest, "empty");
  EXPECT_TRUE(empty.payload.empty());
  EXPECT_EQ(empty.Fnv1a64Hex(), "0xcbf29ce484222325");
  EXPECT_EQ(ErrorOf([&] { LoadTensorBuffer(manifest, "zzz"); }), "Tensor not found in manifest: zzz");
}

TEST_F(SafetensorsTest, ArraysOwnACopyOfTheBuffer) {
  SafetensorsManifest manifest = LoadSafetensorsManifest(File("single"));
  std::optional<mlx::core::array> b;
  {
    TensorBuffer buffer = LoadTensorBuffer(manifest, "b");
    b = buffer.ToMlxArray();
  }
  EXPECT_EQ(b->shape(), (mlx::core::Shape{2, 3}));
  EXPECT_EQ(b->to_vector<float>(), (std::vector<float>{0, 1, 2, 3, 4, 5}));
  mlx::core::array scalar = LoadTensorBuffer(manifest, "scalar").ToMlxArray();
  EXPECT_EQ(scalar.ndim(), 0u);
  EXPECT_EQ(scalar.item<float>(), 3.5f);
  EXPECT_EQ(LoadTensorBuffer(manifest, "a").ToMlxArray().dtype(), mlx::core::bfloat16);
  EXPECT_EQ(LoadTensorBuffer(manifest, "ids").ToMlxArray().dtype(), mlx::core::int64);
  EXPECT_EQ(ErrorOf([&] { LoadTensorBuffer(manifest, "empty").ToMlxArray(); }),
            "Cannot build an MLX array from an empty tensor payload");
}

TEST_F(SafetensorsTest, FolderKinds) {
  SafetensorsManifest sharded = LoadSafetensorsManifest(File("sharded"));
  EXPECT_EQ(Names(sharded), (std::vector<std::string>{"x", "y"}));
  ASSERT_EQ(sharded.shards.size(), 2u);
  EXPECT_EQ(sharded.shards[0].file_name, "s1.safetensors");
  EXPECT_EQ(LoadTensorBuffer(sharded, "y").payload.size(), 6u);
  EXPECT_EQ(Names(LoadSafetensorsManifest(File("adapter"))), (std::vector<std::string>{"lora"}));
  EXPECT_EQ(ErrorOf([&] { LoadSafetensorsManifest(File("empty")); }),
            "Safetensors model dir must contain model.safetensors or adapter_model.safetensors or "
            "model.safetensors.index.json: " + File("empty"));
  SafetensorsManifest file = LoadSafetensorsFileManifest(File("single") + "/model.safetensors");
  EXPECT_EQ(file.model_directory, File("single"));
  EXPECT_EQ(ErrorOf([&] { LoadSafetensorsFileManifest(File("nothing.safetensors")); }),
            "Safetensors file not found: " + File("nothing.safetensors"));
}

TEST_F(SafetensorsTest, BadIndexesAndHeaders) {
  struct Case {
    const char* name;
    std::string message;
  } folders[] = {
      {"sharded_missing", "Safetensors tensor count does not match weight_map"},
      {"sharded_mismatch", "Tensor shard mismatch for y"},
      {"sharded_total", "Safetensors computed_total_size does not match declared_total_size"},
  };
  for (const Case& c : folders) EXPECT_EQ(ErrorOf([&] { LoadSafetensorsManifest(File(c.name)); }), c.message) << c.name;

  Case files[] = {
      {"f64.safetensors", "Unsupported safetensors dtype for x: F64"},
      {"dtype_number.safetensors", "Tensor dtype must be a string for x"},
      {"order.safetensors", "Invalid offset order for tensor x"},
      {"size.safetensors", "Tensor byte size mismatch for x"},
      {"neg.safetensors", "x.data_offsets[0] must be non-negative"},
      {"float_offset.safetensors", "x.data_offsets[0] must be an int64"},
      {"shape_kind.safetensors", "x.shape[] must be an int64"},
      {"two_offsets.safetensors", "x.data_offsets must contain exactly two offsets"},
      {"overflow.safetensors", "TensorDesc element count overflows"},
      {"huge_header.safetensors", "Failed to read safetensors header JSON: " + File("huge_header.safetensors")},
  };
  for (const Case& c : files) {
    EXPECT_EQ(ErrorOf([&] { LoadSafetensorsFileManifest(File(c.name)); }), c.message) << c.name;
  }
}

TEST_F(SafetensorsTest, ATensorPastTheEndOfItsShardIsAShortRead) {
  SafetensorsManifest manifest = LoadSafetensorsFileManifest(File("past_end.safetensors"));
  EXPECT_EQ(ErrorOf([&] { LoadTensorBuffer(manifest, "x"); }),
            "Failed to read tensor payload: " + File("past_end.safetensors"));
}

}  // namespace
}  // namespace vez::weights
