// Damaged files: well-formed fixtures with bytes replaced at many seeded positions. Every load
// must either succeed or throw; a crash, a hang or a read outside the file fails the run (the
// sanitised build of this test catches reads that happen to land in mapped memory).
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <sstream>

#include "mlx/mlx.h"
#include "vez/tokenization/qwen35_tokenizer.h"
#include "vez/weights/affine_quantized_cache.h"
#include "vez/weights/affine_quantized_matrix.h"
#include "vez/weights/gguf_model.h"
#include "vez/weights/safetensors.h"
#include "vez/weights/test_fixtures.h"

namespace vez::weights {
namespace {

namespace mx = mlx::core;

class ReaderMutationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new zelkor::testing::TempDir();
    for (const char* script : {"vez_cache_fixtures.py", "gguf_reader_fixtures.py", "safetensors_fixtures.py"}) {
      std::filesystem::path folder = std::filesystem::path(dir_->path()) / script;
      std::filesystem::create_directories(folder);
      testing::RunFixtureScript(script, folder.string());
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string Fixture(const char* script, const char* name) {
    return (std::filesystem::path(dir_->path()) / script / name).string();
  }
  static zelkor::testing::TempDir* dir_;
};

zelkor::testing::TempDir* ReaderMutationTest::dir_ = nullptr;

// Writes `count` damaged copies of `original` to `path` one after another and calls `load` on
// each. Most damage goes into the first bytes, where the headers and tables are.
template <typename Load>
void ForEachMutation(const std::string& original, const std::string& path, uint32_t seed, int count, Load&& load) {
  ASSERT_FALSE(original.empty());
  std::mt19937 random(seed);
  const uint8_t kSpecial[] = {0x00, 0xFF, 0x7F, 0x80, 0x01, '"', '[', '{', '9', '-'};
  for (int i = 0; i < count; ++i) {
    std::string bytes = original;
    const size_t head = std::min<size_t>(bytes.size(), 1024);
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      size_t at = random() % 4 != 0 ? random() % head : random() % bytes.size();
      uint8_t value = random() % 2 == 0 ? kSpecial[random() % sizeof kSpecial] : static_cast<uint8_t>(random());
      bytes[at] = static_cast<char>(value);
    }
    if (random() % 16 == 0) bytes.resize(random() % bytes.size());
    zelkor::testing::WriteFile(path, bytes);
    try {
      load();
    } catch (const std::exception&) {
    }
  }
}

// Touches every byte of an array made over the mapping.
uint64_t Touch(const mx::array& array) {
  const uint8_t* p = array.data<uint8_t>();
  uint64_t sum = 0;
  for (size_t i = 0; i < array.nbytes(); ++i) sum += p[i];
  return sum;
}

TEST_F(ReaderMutationTest, DamagedVezCachesLoadOrThrow) {
  const std::string original = zelkor::testing::ReadFile(Fixture("vez_cache_fixtures.py", "good.vez"));
  const std::string path = (std::filesystem::path(dir_->path()) / "damaged.vez").string();
  uint64_t sink = 0;
  ForEachMutation(original, path, 12, 600, [&] {
    AffineQuantizedCache cache(path, /*eager_eval=*/false);
    for (std::string_view name : cache.affine_tensor_names()) {
      try {
        std::optional<AffineQuantizedMatrix> matrix = cache.LoadMatrix(name);
        sink += Touch(matrix->packed_weight) + Touch(matrix->scales);
        if (matrix->biases) sink += Touch(*matrix->biases);
        if (matrix->q8_0_blocks) sink += Touch(matrix->q8_0_blocks->blocks);
        if (matrix->k_quant_blocks) sink += Touch(matrix->k_quant_blocks->blocks);
      } catch (const std::exception&) {
      }
    }
    for (std::string_view name : cache.dense_tensor_names()) {
      try {
        sink += Touch(*cache.LoadDenseArray(name));
      } catch (const std::exception&) {
      }
    }
    for (std::string_view name : cache.text_blob_names()) sink += cache.LoadTextBlob(name)->size();
    try {
      tokenization::Qwen35Tokenizer::LoadFromCache(cache);
    } catch (const std::exception&) {
    }
  });
  EXPECT_GE(sink, 0u);
}

TEST_F(ReaderMutationTest, DamagedGgufFilesLoadOrThrow) {
  const std::string original = zelkor::testing::ReadFile(Fixture("gguf_reader_fixtures.py", "model.gguf"));
  const std::string path = (std::filesystem::path(dir_->path()) / "damaged.gguf").string();
  uint64_t sink = 0;
  ForEachMutation(original, path, 13, 600, [&] {
    GgufModel model(path);
    for (const char* key : {"general.architecture", "u32.max", "i8.neg", "tokenizer.ggml.tokens"}) {
      try {
        sink += model.GetString(key).size();
      } catch (const std::exception&) {
      }
      try {
        sink += static_cast<uint64_t>(model.GetI64(key));
      } catch (const std::exception&) {
      }
      try {
        sink += model.GetStringArray(key).size() + model.GetI32Array(key).size();
      } catch (const std::exception&) {
      }
    }
    try {
      sink += model.FindTokenId("b").value_or(0);
    } catch (const std::exception&) {
    }
    for (const GgufTensorInfo& tensor : model.tensors()) {
      try {
        sink += model.LoadDenseTensor(tensor.name).payload.size();
      } catch (const std::exception&) {
      }
      try {
        sink += model.LoadDenseMatrixRows(tensor.name, 1, 1).payload.size();
      } catch (const std::exception&) {
      }
    }
  });
  EXPECT_GE(sink, 0u);
}

TEST_F(ReaderMutationTest, DamagedSafetensorsLoadOrThrow) {
  const std::string original =
      zelkor::testing::ReadFile(Fixture("safetensors_fixtures.py", "single/model.safetensors"));
  const std::filesystem::path folder = std::filesystem::path(dir_->path()) / "damaged";
  std::filesystem::create_directories(folder);
  uint64_t sink = 0;
  ForEachMutation(original, (folder / "model.safetensors").string(), 14, 600, [&] {
    SafetensorsManifest manifest = LoadSafetensorsManifest(folder);
    for (const TensorMetadata& tensor : manifest.tensors) {
      try {
        TensorBuffer buffer = LoadTensorBuffer(manifest, tensor.name);
        sink += buffer.FirstValues(1000).size() + buffer.Fnv1a64Hex().size();
      } catch (const std::exception&) {
      }
    }
  });
  EXPECT_GE(sink, 0u);
}

}  // namespace
}  // namespace vez::weights
