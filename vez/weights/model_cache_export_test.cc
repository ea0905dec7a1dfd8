#include <gtest/gtest.h>

#include <cmath>

#include "mlx/mlx.h"
#include "vez/core/json.h"
#include "vez/weights/affine_cache_export.h"
#include "vez/weights/affine_quantized_cache.h"
#include "vez/weights/affine_quantized_matrix.h"
#include "vez/weights/gguf_matrix_loaders.h"
#include "vez/weights/test_fixtures.h"

namespace vez::weights {
namespace {

namespace json = vez::core::json;
namespace mx = mlx::core;
using testing::ErrorOf;

class ModelCacheExportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new zelkor::testing::TempDir();
    testing::RunFixtureScript("gguf_matrix_fixtures.py", dir_->path());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string File(const std::string& name) { return dir_->file(name); }
  static zelkor::testing::TempDir* dir_;
};

zelkor::testing::TempDir* ModelCacheExportTest::dir_ = nullptr;

json::Value ReadWithNumpy(const std::string& path) {
  auto result = zelkor::testing::Run(ZELKOR_SYSTEM_PYTHON, {testing::TestdataPath("read_vez.py"), path},
                                     std::chrono::seconds(60));
  EXPECT_EQ(result.status, 0) << result.err;
  return json::Parse(result.out);
}

std::vector<std::string> Names(const std::vector<std::string_view>& views) {
  return std::vector<std::string>(views.begin(), views.end());
}

TEST_F(ModelCacheExportTest, Q8_0ModeWritesExactRecordsThatLoadBack) {
  GgufModel model(File("model.gguf"));
  const std::string out = File("q8.vez");
  AffineQuantizedCacheExportSummary summary =
      ExportAffineQuantizedCacheFromGguf(model, out, GgufTensorLoadMode::Q8_0, false);
  EXPECT_EQ(summary.affine_tensor_count, 3u);
  EXPECT_EQ(summary.dense_tensor_count, 0u);
  EXPECT_EQ(summary.skipped_tensor_count, model.tensors().size() - 3);
  EXPECT_EQ(summary.file_size, std::filesystem::file_size(out));

  AffineQuantizedCache cache(out, false);
  EXPECT_EQ(Names(cache.affine_tensor_names()), (std::vector<std::string>{"blk.3.attn_k.weight", "exact", "w"}));
  for (const char* name : {"exact", "w", "blk.3.attn_k.weight"}) {
    AffineQuantizedMatrix direct = LoadQ8_0AffineQuantizedMatrix(model, name, nullptr);
    std::optional<AffineQuantizedMatrix> cached = cache.LoadMatrix(name);
    ASSERT_TRUE(cached && cached->q8_0_blocks && cached->biases);
    EXPECT_TRUE(cached->exact_gguf_q8_0);
    EXPECT_EQ(cached->packed_weight.to_vector<uint32_t>(), direct.packed_weight.to_vector<uint32_t>());
    EXPECT_EQ(cached->scales.to_vector<float>(), direct.scales.to_vector<float>());
    EXPECT_EQ(cached->biases->to_vector<float>(), direct.biases->to_vector<float>());
    EXPECT_EQ(cached->q8_0_blocks->blocks.to_vector<uint8_t>(), direct.q8_0_blocks->blocks.to_vector<uint8_t>());
    // With the cache, the loader takes the cached matrix.
    EXPECT_TRUE(LoadQ8_0AffineQuantizedMatrix(model, name, &cache).exact_gguf_q8_0);
  }

  json::Value numpy = ReadWithNumpy(out);
  EXPECT_EQ(numpy.Find("runtime")->AsString(), "q8_0");
  EXPECT_EQ(numpy.Find("source_path")->AsString(), File("model.gguf"));
  const json::Value& record = *numpy.Find("affine")->Find("exact");
  EXPECT_EQ(record.AsObject().size(), 12u);
  EXPECT_TRUE(record.Find("llama_k_quant_blocks")->IsNull());
  EXPECT_TRUE(record.Find("llama_k_quant_type")->IsNull());
  EXPECT_EQ(json::Dump(*record.Find("llama_q8_0_blocks")->Find("shape")), "[2,1,34]");
  EXPECT_EQ(record.Find("scales")->Find("values")->AsArray()[0].AsDouble(), 0.5);
}

TEST_F(ModelCacheExportTest, LoadModesChooseTheRecords) {
  GgufModel model(File("model.gguf"));
  struct Case {
    GgufTensorLoadMode mode;
    uint64_t affine;
    const char* probe;  // a tensor whose record is checked
    size_t bits;
    const char* mode_name;
    bool k_blocks;
  } cases[] = {
      // q8_0 x3, q4_0, q4_1, q4_K x3, q5_K, q6_K, iq4_xs, tall; q2_K and the vector are skipped.
      {GgufTensorLoadMode::SourceKAffine, 12, "k6", 6, "affine", true},
      {GgufTensorLoadMode::CanonicalAffine8, 12, "k5", 8, "affine", false},
      // Every dequantisable matrix whose columns are a multiple of 64 (not the two 32-wide ones).
      {GgufTensorLoadMode::MlxAffineQ4, 11, "w", 4, "affine", false},
      // Every dequantisable matrix, q2_K included.
      {GgufTensorLoadMode::Mxfp8, 13, "q2", 8, "mxfp8", false},
      // MXFP4 for the MLP weight, exact Q8_0 for the q8_0 ones, nothing for the q4_K attention weight.
      {GgufTensorLoadMode::Q8MlpMxfp4, 4, "blk.3.ffn_up.weight", 4, "mxfp4", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string out = File("mode" + std::to_string(n++) + ".vez");
    AffineQuantizedCacheExportSummary summary = ExportAffineQuantizedCacheFromGguf(model, out, c.mode, false);
    EXPECT_EQ(summary.affine_tensor_count, c.affine) << GgufTensorLoadModeName(c.mode);
    EXPECT_EQ(summary.affine_tensor_count + summary.skipped_tensor_count, model.tensors().size());
    AffineQuantizedCache cache(out, false);
    std::optional<AffineQuantizedMatrix> m = cache.LoadMatrix(c.probe);
    ASSERT_TRUE(m) << c.probe;
    EXPECT_EQ(m->bits, c.bits) << c.probe;
    EXPECT_EQ(m->mode, c.mode_name);
    EXPECT_EQ(m->k_quant_blocks.has_value(), c.k_blocks);
    EXPECT_FALSE(cache.ContainsAffine("vec"));
    if (c.mode == GgufTensorLoadMode::Q8MlpMxfp4) {
      EXPECT_FALSE(m->biases);
      EXPECT_FALSE(cache.ContainsAffine("blk.3.attn_q.weight"));
      EXPECT_TRUE(cache.LoadMatrix("blk.3.attn_k.weight")->exact_gguf_q8_0);
    }
    if (c.mode == GgufTensorLoadMode::SourceKAffine) {
      EXPECT_FALSE(cache.ContainsAffine("q2"));
      EXPECT_EQ(m->k_quant_blocks->quant_type, "q6_K");
      EXPECT_EQ(m->k_quant_blocks->blocks.shape(), (mx::Shape{3, 2, 210}));
      // The record is the loader's own result.
      AffineQuantizedMatrix direct = LoadSourceAwareKFamilyAffineQuantizedMatrix(model, "k6", nullptr);
      EXPECT_EQ(m->packed_weight.to_vector<uint32_t>(), direct.packed_weight.to_vector<uint32_t>());
      EXPECT_EQ(LoadSourceAwareKFamilyAffineQuantizedMatrix(model, "k6", &cache).k_quant_blocks->blocks.shape(),
                (mx::Shape{3, 2, 210}));
    }
  }
}

TEST_F(ModelCacheExportTest, DenseStorageAndAppends) {
  GgufModel model(File("model.gguf"));
  AffineQuantizedCacheExportOptions options;
  options.load_mode = GgufTensorLoadMode::DenseDequantized;
  options.write_dense_tensors = true;
  options.dense_dtype = mx::bfloat16;
  options.text_blobs = {{"qwen35/config.json", "{}"}};
  SafetensorsDenseCacheAppendOptions append{LoadSafetensorsManifest(File("append")), {}, {"extra."}, mx::float32};
  options.safetensors_dense_appends.push_back(append);
  const std::string out = File("dense.vez");
  AffineQuantizedCacheExportSummary summary = ExportAffineQuantizedCacheFromGguf(model, out, options);
  EXPECT_EQ(summary.affine_tensor_count, 0u);
  EXPECT_EQ(summary.dense_tensor_count, 4u);  // norm, emb, bemb from GGUF; extra.weight appended
  EXPECT_EQ(summary.text_blob_count, 1u);
  EXPECT_EQ(summary.skipped_tensor_count, model.tensors().size() - 3 + 2);
  AffineQuantizedCache cache(out, false);
  EXPECT_EQ(Names(cache.dense_tensor_names()), (std::vector<std::string>{"bemb", "emb", "extra.weight", "norm"}));
  EXPECT_EQ(cache.LoadDenseArray("norm")->dtype(), mx::bfloat16);
  EXPECT_EQ(cache.LoadDenseArray("emb")->dtype(), mx::bfloat16);
  EXPECT_EQ(cache.LoadDenseArray("extra.weight")->dtype(), mx::float32);
  EXPECT_EQ(ReadWithNumpy(out).Find("runtime")->AsString(), "dense_dequantized");

  // An appended name that a GGUF tensor already took ends the export.
  options.safetensors_dense_appends[0].tensor_prefixes.clear();
  options.safetensors_dense_appends[0].tensor_names = {"norm"};
  options.overwrite = true;
  EXPECT_EQ(ErrorOf([&] { ExportAffineQuantizedCacheFromGguf(model, out, options); }),
            "Affine cache export would duplicate tensor: norm");
  zelkor::testing::WriteFile(File("exists.vez"), "x");
  EXPECT_EQ(
      ErrorOf([&] { ExportAffineQuantizedCacheFromGguf(model, File("exists.vez"), GgufTensorLoadMode::Q8_0, false); }),
      "Affine cache output already exists; pass --overwrite: " + File("exists.vez"));
}

TEST_F(ModelCacheExportTest, LoraAdapters) {
  AffineQuantizedCacheExportOptions options;
  options.lora_adapter = true;
  options.write_dense_tensors = true;
  GgufModel adapter(File("adapter.gguf"));
  ExportAffineQuantizedCacheFromGguf(adapter, File("lora.vez"), options);
  AffineQuantizedCache cache(File("lora.vez"), false);
  json::Value blob = json::Parse(*cache.LoadTextBlob("vez/lora_adapter.json"));
  EXPECT_EQ(blob.Find("format")->AsString(), "mlx_cpp_inference.lora_adapter");
  EXPECT_EQ(blob.Find("adapter.lora.alpha")->AsDouble(), 16.0);
  EXPECT_EQ(blob.Find("source_path")->AsString(), File("adapter.gguf"));
  EXPECT_TRUE(cache.ContainsDense("blk.0.attn_q.weight.lora_a"));
  EXPECT_EQ(ReadWithNumpy(File("lora.vez")).Find("runtime")->AsString(), "lora");

  ExportAffineQuantizedCacheFromGguf(GgufModel(File("adapter_no_alpha.gguf")), File("lora0.vez"), options);
  json::Value zero = json::Parse(*AffineQuantizedCache(File("lora0.vez"), false).LoadTextBlob("vez/lora_adapter.json"));
  EXPECT_EQ(zero.Find("adapter.lora.alpha")->AsDouble(), 0.0);

  EXPECT_EQ(ErrorOf([&] { ExportAffineQuantizedCacheFromGguf(GgufModel(File("model.gguf")), File("l1.vez"), options); }),
            "--runtime lora requires a GGUF adapter file");
  EXPECT_EQ(ErrorOf([&] {
              ExportAffineQuantizedCacheFromGguf(GgufModel(File("adapter_not_lora.gguf")), File("l2.vez"), options);
            }),
            "--runtime lora requires adapter.type=lora metadata");
  options.text_blobs = {{"vez/lora_adapter.json", "{}"}};
  EXPECT_EQ(ErrorOf([&] { ExportAffineQuantizedCacheFromGguf(adapter, File("l3.vez"), options); }),
            "Duplicate affine cache text blob: vez/lora_adapter.json");
}

TEST_F(ModelCacheExportTest, SafetensorsQuantisedAndDense) {
  SafetensorsManifest manifest = LoadSafetensorsManifest(File("st"));
  SafetensorsAffineCacheExportOptions options;
  options.quantize = true;
  options.bits = 8;
  options.write_dense_tensors = true;
  options.tensor_names = {"w", "bias", "cube", "ids", "norm.weight", "b16", "f32w"};
  options.output_names = {{"w", "model.w"}, {"norm.weight", "renamed"}};
  options.force_dense_prefixes = {"norm."};
  options.bf16_scale_tensors = {"f32w", "b16"};
  options.text_blobs = {{"tokenizer.json", "{}"}};
  const std::string out = File("st8.vez");
  AffineQuantizedCacheExportSummary summary = ExportAffineQuantizedCacheFromSafetensors(manifest, out, options);
  EXPECT_EQ(summary.affine_tensor_count, 3u);                 // w, b16, f32w
  EXPECT_EQ(summary.dense_tensor_count, 3u);                  // bias, cube, norm.weight
  EXPECT_EQ(summary.skipped_tensor_count, 2u);                // ids, and wide (not selected)

  AffineQuantizedCache cache(out, false);
  EXPECT_EQ(Names(cache.affine_tensor_names()), (std::vector<std::string>{"b16", "f32w", "model.w"}));
  EXPECT_EQ(Names(cache.dense_tensor_names()), (std::vector<std::string>{"bias", "cube", "norm.weight"}));
  std::optional<AffineQuantizedMatrix> w = cache.LoadMatrix("model.w");
  ASSERT_TRUE(w && w->biases);
  EXPECT_EQ(w->scales.dtype(), mx::float16);
  EXPECT_EQ(w->packed_weight.shape(), (mx::Shape{4, 16}));
  EXPECT_FALSE(w->exact_gguf_q8_0);
  mx::array original = LoadTensorBuffer(manifest, "w").ToMlxArray();
  mx::array back = mx::dequantize(w->packed_weight, w->scales, w->biases, 32, 8, "affine", std::nullopt, mx::float32);
  EXPECT_LT(mx::max(mx::abs(mx::subtract(back, mx::astype(original, mx::float32)))).item<float>(), 0.05f);
  EXPECT_EQ(cache.LoadMatrix("f32w")->scales.dtype(), mx::bfloat16);
  EXPECT_EQ(cache.LoadMatrix("b16")->scales.dtype(), mx::bfloat16);

  json::Value numpy = ReadWithNumpy(out);
  EXPECT_EQ(numpy.Find("runtime")->AsString(), "q8_0");
  EXPECT_EQ(numpy.Find("source_path")->AsString(), File("st"));
  EXPECT_EQ(json::Dump(*numpy.Find("affine")->Find("model.w")->Find("packed_weight")->Find("values")),
            json::Dump(json::Value([&] {
              json::Array a;
              for (uint32_t v : w->packed_weight.to_vector<uint32_t>()) a.emplace_back(static_cast<int64_t>(v));
              return a;
            }())));

  SafetensorsAffineCacheExportOptions dense;
  dense.write_dense_tensors = true;
  dense.tensor_prefixes = {"wide"};
  ExportAffineQuantizedCacheFromSafetensors(manifest, File("dense_source.vez"), dense);
  EXPECT_EQ(ReadWithNumpy(File("dense_source.vez")).Find("runtime")->AsString(), "dense_source");
  dense.dense_dtype = mx::float16;
  dense.overwrite = true;
  ExportAffineQuantizedCacheFromSafetensors(manifest, File("dense_source.vez"), dense);
  EXPECT_EQ(ReadWithNumpy(File("dense_source.vez")).Find("runtime")->AsString(), "f16");
}

TEST_F(ModelCacheExportTest, SafetensorsRefusals) {
  SafetensorsManifest manifest = LoadSafetensorsManifest(File("st"));
  const std::string config_message =
      "Safetensors affine cache export currently supports q8_0 and q4_0 (group_size=32, bits=8|4, mode=affine)";
  for (int k = 0; k < 3; ++k) {
    SafetensorsAffineCacheExportOptions options;
    options.quantize = true;
    if (k == 0) options.bits = 5;
    if (k == 1) options.group_size = 64;
    if (k == 2) options.mode = "mxfp4";
    const std::string out = File("refused/x.vez");
    EXPECT_EQ(ErrorOf([&] { ExportAffineQuantizedCacheFromSafetensors(manifest, out, options); }), config_message);
    EXPECT_FALSE(std::filesystem::exists(File("refused")));
  }
  struct Case {
    std::function<void(SafetensorsAffineCacheExportOptions&)> set;
    std::string message;
  } cases[] = {
      {[](auto& o) { o.quantize = true; o.tensor_names = {"wide"}; },
       "Safetensors affine export requires cols divisible by group_size: wide"},
      {[](auto& o) { o.tensor_names = {"ids"}; o.force_dense_prefixes = {"ids"}; },
       "Forced-dense safetensors tensor must have source dtype float32: ids"},
      {[](auto& o) { o.write_dense_tensors = true; o.output_names = {{"bias", "x"}, {"cube", "x"}}; },
       "Affine cache export would duplicate tensor: x"},
      {[](auto& o) { o.output_names = {{"bias", ""}}; },
       "Safetensors affine cache output tensor name must not be empty: bias"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SafetensorsAffineCacheExportOptions options;
    c.set(options);
    const std::string out = File("bad_st" + std::to_string(n++) + ".vez");
    EXPECT_EQ(ErrorOf([&] { ExportAffineQuantizedCacheFromSafetensors(manifest, out, options); }), c.message);
  }
}

}  // namespace
}  // namespace vez::weights
