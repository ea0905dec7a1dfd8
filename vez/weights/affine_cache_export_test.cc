#include "vez/weights/affine_cache_export.h"

#include <gtest/gtest.h>

#include <cstring>

#include "mlx/mlx.h"
#include "vez/core/json.h"
#include "vez/weights/affine_quantized_cache.h"
#include "vez/weights/test_fixtures.h"

namespace vez::weights {
namespace {

namespace json = vez::core::json;
namespace mx = mlx::core;
using testing::ErrorOf;

// The numpy reader's view of a cache file (layout checked by the script).
json::Value ReadWithNumpy(const std::string& path) {
  auto result = zelkor::testing::Run(ZELKOR_SYSTEM_PYTHON, {testing::TestdataPath("read_vez.py"), path},
                                     std::chrono::seconds(60));
  EXPECT_EQ(result.status, 0) << result.err;
  return json::Parse(result.out);
}

template <typename T>
std::vector<uint8_t> Bytes(std::initializer_list<T> values) {
  std::vector<uint8_t> out(values.size() * sizeof(T));
  std::memcpy(out.data(), values.begin(), out.size());
  return out;
}

TEST(DenseCacheExportTest, WritesACacheThatNumpyAndOurReaderRead) {
  zelkor::testing::TempDir dir;
  const std::string path = dir.file("sub/dir/dense.vez");
  std::vector<DenseCacheTensor> tensors = {
      {"w", {2, 3}, mx::float32, Bytes<float>({1, 2, 3, 4, 5, 6})},
      {"ids", {5}, mx::uint8, Bytes<uint8_t>({1, 2, 3, 4, 5})},
      {"empty", {0, 16}, mx::float16, {}},
      {"scalar", {}, mx::float32, Bytes<float>({2.5f})},
      {"bits", {2}, mx::bfloat16, Bytes<uint16_t>({0x3F80, 0x4000})},
  };
  AffineQuantizedCacheExportSummary summary =
      ExportDenseCache(tensors, path, {{"rudevezu/manifest.json", "{\"layers\":2}"}}, false);
  EXPECT_EQ(summary.dense_tensor_count, 5u);
  EXPECT_EQ(summary.affine_tensor_count, 0u);
  EXPECT_EQ(summary.skipped_tensor_count, 0u);
  EXPECT_EQ(summary.text_blob_count, 1u);
  EXPECT_EQ(summary.file_size, std::filesystem::file_size(path));

  json::Value numpy = ReadWithNumpy(path);
  EXPECT_EQ(numpy.Find("source_path")->AsString(), "rudevezu");
  EXPECT_EQ(numpy.Find("runtime")->AsString(), "rudevezu-direct");
  EXPECT_EQ(numpy.Find("alignment")->AsInt64(), 64);
  EXPECT_EQ(json::Dump(*numpy.Find("keys")),
            "[\"affine_tensors\",\"alignment\",\"dense_tensors\",\"format\",\"runtime\",\"source_path\","
            "\"text_blobs\",\"version\"]");
  const json::Value& dense = *numpy.Find("dense");
  EXPECT_EQ(json::Dump(*dense.Find("w")), "{\"dtype\":\"float32\",\"shape\":[2,3],\"values\":[1,2,3,4,5,6]}");
  EXPECT_EQ(json::Dump(*dense.Find("bits")->Find("values")), "[16256,16384]");
  EXPECT_EQ(json::Dump(*dense.Find("empty")->Find("shape")), "[0,16]");
  EXPECT_EQ(json::Dump(*dense.Find("scalar")), "{\"dtype\":\"float32\",\"shape\":[],\"values\":[2.5]}");

  AffineQuantizedCache cache(path, false);
  EXPECT_EQ(cache.LoadDenseArray("w")->to_vector<float>(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(cache.LoadDenseArray("bits")->to_vector<float>(), (std::vector<float>{1, 2}));
  EXPECT_EQ(cache.LoadTextBlob("rudevezu/manifest.json"), "{\"layers\":2}");
  EXPECT_TRUE(cache.affine_tensor_names().empty());
}

TEST(DenseCacheExportTest, EmptyExportIsHeaderThenMetadata) {
  zelkor::testing::TempDir dir;
  const std::string path = dir.file("empty.vez");
  AffineQuantizedCacheExportSummary summary = ExportDenseCache({}, path, {}, false);
  std::string bytes = zelkor::testing::ReadFile(path);
  ASSERT_GT(bytes.size(), 64u);
  EXPECT_EQ(bytes.substr(0, 16), std::string("VEZ_AFFINE_V1\0\0\0", 16));
  EXPECT_EQ(bytes.substr(64, 2), "{\"");
  EXPECT_EQ(summary.file_size, bytes.size());
  json::Value numpy = ReadWithNumpy(path);
  EXPECT_EQ(numpy.Find("data_length")->AsInt64(), 0);
  EXPECT_EQ(json::Dump(*numpy.Find("dense")), "{}");
  EXPECT_EQ(json::Dump(*numpy.Find("affine")), "{}");
}

TEST(DenseCacheExportTest, Refusals) {
  zelkor::testing::TempDir dir;
  struct Case {
    std::vector<DenseCacheTensor> tensors;
    std::vector<AffineQuantizedCacheTextBlob> blobs;
    std::string message;
  } cases[] = {
      {{{"b", {3}, mx::bfloat16, std::vector<uint8_t>(8)}}, {}, "Dense cache tensor byte count mismatch: b"},
      {{{"i", {2}, mx::int32, std::vector<uint8_t>(8)}}, {}, "Affine cache only supports uint8, uint32, and floating-point arrays"},
      {{{"n", {-1}, mx::uint8, {}}}, {}, "Affine cache shape dimension must be non-negative"},
      {{{"", {1}, mx::uint8, {1}}}, {}, "Duplicate or empty dense cache tensor: "},
      {{{"d", {1}, mx::uint8, {1}}, {"d", {1}, mx::uint8, {2}}}, {}, "Duplicate or empty dense cache tensor: d"},
      // 2^32 * 2^32 wraps to zero bytes: still a mismatch with an empty payload.
      {{{"o", {int64_t{1} << 32, int64_t{1} << 32}, mx::uint8, {}}}, {}, "Dense cache tensor byte count mismatch: o"},
      {{}, {{"x", "1"}, {"x", "2"}}, "Duplicate affine cache text blob: x"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = dir.file("bad" + std::to_string(n++) + ".vez");
    EXPECT_EQ(ErrorOf([&] { ExportDenseCache(c.tensors, path, c.blobs, false); }), c.message);
  }
  // A partial file keeps its zero header, which the reader refuses.
  EXPECT_EQ(ErrorOf([&] { AffineQuantizedCache cache(dir.file("bad4.vez"), false); }),
            "Unsupported affine cache magic: " + dir.file("bad4.vez"));

  const std::string path = dir.file("exists.vez");
  zelkor::testing::WriteFile(path, "x");
  EXPECT_EQ(ErrorOf([&] { ExportDenseCache({}, path, {}, false); }),
            "Affine cache output already exists; pass --overwrite: " + path);
  EXPECT_NO_THROW(ExportDenseCache({}, path, {}, true));
}

}  // namespace
}  // namespace vez::weights
