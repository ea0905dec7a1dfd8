// ExportAffineQuantizedCacheFromGguf: block-quantised GGUF matrices become affine records by the
// load mode; other float tensors can be stored dense; float tensors of extra safetensors models
// can be appended; a LoRA adapter is checked and described by a blob.
#include <stdexcept>

#include "mlx/mlx.h"
#include "vez/core/json.h"
#include "vez/weights/affine_cache_export.h"
#include "vez/weights/affine_cache_writer.h"
#include "vez/weights/affine_quantized_matrix.h"
#include "vez/weights/gguf_matrix_loaders.h"

namespace vez::weights {

namespace json = vez::core::json;
namespace mx = mlx::core;

namespace {

// The affine record the mode makes of a block-quantised matrix, or nothing.
std::optional<AffineQuantizedMatrix> TryAffine(const GgufModel& model, const GgufTensorInfo& tensor,
                                               GgufTensorLoadMode mode) {
  const std::string& name = tensor.name;
  auto q8_0 = [&]() -> std::optional<AffineQuantizedMatrix> {
    if (tensor.type != "q8_0") return std::nullopt;
    return LoadQ8_0AffineQuantizedMatrix(model, name, nullptr);
  };
  auto mxfp = [&](size_t bits, const char* mode_name) {
    return LoadApproximateAffineQuantizedMatrix(model, name, 32, bits, mode_name, nullptr, mx::bfloat16);
  };
  switch (mode) {
    case GgufTensorLoadMode::DenseDequantized: return std::nullopt;
    case GgufTensorLoadMode::Q8_0: return q8_0();
    case GgufTensorLoadMode::SourceKAffine: return LoadSourceAwareKFamilyAffineQuantizedMatrix(model, name, nullptr);
    case GgufTensorLoadMode::CanonicalAffine8: return LoadCanonicalKFamilyAffineQuantizedMatrix(model, name, 8, nullptr);
    case GgufTensorLoadMode::MlxAffineQ8: return LoadOllamaAffineQuantizedMatrix(model, name, 8, nullptr);
    case GgufTensorLoadMode::MlxAffineQ4: return LoadOllamaAffineQuantizedMatrix(model, name, 4, nullptr);
    case GgufTensorLoadMode::Mxfp4: return mxfp(4, "mxfp4");
    case GgufTensorLoadMode::Mxfp8: return mxfp(8, "mxfp8");
    case GgufTensorLoadMode::Q8MlpMxfp4: return IsMlpProjectionWeightName(name) ? mxfp(4, "mxfp4") : q8_0();
  }
  return std::nullopt;
}

bool Selected(const std::string& name, const std::vector<std::string>& names, const std::vector<std::string>& prefixes) {
  if (names.empty() && prefixes.empty()) return true;
  for (const std::string& n : names) {
    if (name == n) return true;
  }
  for (const std::string& p : prefixes) {
    if (name.compare(0, p.size(), p) == 0) return true;
  }
  return false;
}

bool IsFloat(vez::core::DType dtype) {
  return dtype == vez::core::DType::kFloat16 || dtype == vez::core::DType::kBFloat16 ||
         dtype == vez::core::DType::kFloat32;
}

mx::array ConvertTo(mx::array array, const std::optional<mx::Dtype>& dtype) {
  if (dtype && array.dtype() != *dtype) return mx::astype(array, *dtype);
  return array;
}

}  // namespace

AffineQuantizedCacheExportSummary ExportAffineQuantizedCacheFromGguf(const GgufModel& model,
                                                                     const std::filesystem::path& output,
                                                                     const AffineQuantizedCacheExportOptions& options) {
  AffineCacheWriter writer(output, options.overwrite);
  std::vector<AffineQuantizedCacheTextBlob> blobs = options.text_blobs;

  if (options.lora_adapter) {
    if (!model.HasKey("general.type") || model.GetString("general.type") != "adapter") {
      throw std::runtime_error("--runtime lora requires a GGUF adapter file");
    }
    if (!model.HasKey("adapter.type") || model.GetString("adapter.type") != "lora") {
      throw std::runtime_error("--runtime lora requires adapter.type=lora metadata");
    }
    const double alpha = model.HasKey("adapter.lora.alpha") ? model.GetF32("adapter.lora.alpha") : 0.0;
    json::Object description;
    description.emplace("format", json::Value("mlx_cpp_inference.lora_adapter"));
    description.emplace("version", json::Value(int64_t{1}));
    description.emplace("general.type", json::Value("adapter"));
    description.emplace("adapter.type", json::Value("lora"));
    description.emplace("adapter.lora.alpha", json::Value(alpha));
    description.emplace("source_path", json::Value(model.path().string()));
    blobs.push_back({"vez/lora_adapter.json", json::Dump(json::Value(std::move(description)))});
  }

  for (const GgufTensorInfo& tensor : model.tensors()) {
    std::optional<AffineQuantizedMatrix> matrix;
    if (options.write_affine_tensors && tensor.quantized && tensor.shape.size() == 2) {
      try {
        matrix = TryAffine(model, tensor, options.load_mode);
      } catch (const std::exception&) {
        // A type the mode cannot convert only shows in skipped_tensor_count.
        matrix.reset();
      }
    }
    if (matrix) {
      AffineCacheWriter::AffineRecord record;
      record.packed_weight = writer.WriteArrayData(matrix->packed_weight);
      record.scales = writer.WriteArrayData(matrix->scales);
      if (matrix->biases) record.biases = writer.WriteArrayData(*matrix->biases);
      if (matrix->q8_0_blocks) record.llama_q8_0_blocks = writer.WriteArrayData(matrix->q8_0_blocks->blocks);
      if (matrix->k_quant_blocks) {
        record.llama_k_quant_blocks = writer.WriteArrayData(matrix->k_quant_blocks->blocks);
        record.llama_k_quant_type = matrix->k_quant_blocks->quant_type;
      }
      writer.EnsureTensorNameAvailable(tensor.name);
      record.rows = matrix->rows;
      record.cols = matrix->cols;
      record.group_size = matrix->group_size;
      record.bits = matrix->bits;
      record.mode = matrix->mode;
      record.exact_gguf_q8_0 = matrix->exact_gguf_q8_0;
      writer.AddAffine(tensor.name, record);
      continue;
    }
    if (options.write_dense_tensors && !tensor.quantized) {
      std::optional<mx::array> array;
      try {
        array = DenseTensorToMlxArray(model.LoadDenseTensor(tensor.name));
      } catch (const std::exception&) {
        array.reset();
      }
      if (array) {
        affine_cache::ArrayRef ref = writer.WriteArrayData(ConvertTo(*array, options.dense_dtype));
        writer.EnsureTensorNameAvailable(tensor.name);
        writer.AddDense(tensor.name, ref);
        continue;
      }
    }
    ++writer.summary().skipped_tensor_count;
  }

  for (const SafetensorsDenseCacheAppendOptions& append : options.safetensors_dense_appends) {
    for (const TensorMetadata& tensor : append.manifest.tensors) {
      if (!Selected(tensor.name, append.tensor_names, append.tensor_prefixes) || !IsFloat(tensor.dtype)) {
        ++writer.summary().skipped_tensor_count;
        continue;
      }
      writer.EnsureTensorNameAvailable(tensor.name);
      mx::array array = ConvertTo(LoadTensorBuffer(append.manifest, tensor.name).ToMlxArray(), append.dtype);
      writer.AddDense(tensor.name, writer.WriteArrayData(array));
    }
  }

  const std::string runtime = options.lora_adapter ? "lora" : std::string(GgufTensorLoadModeName(options.load_mode));
  return writer.Finish(blobs, model.path().string(), runtime);
}

AffineQuantizedCacheExportSummary ExportAffineQuantizedCacheFromGguf(const GgufModel& model,
                                                                     const std::filesystem::path& output,
                                                                     GgufTensorLoadMode mode, bool overwrite) {
  AffineQuantizedCacheExportOptions options;
  options.load_mode = mode;
  options.overwrite = overwrite;
  return ExportAffineQuantizedCacheFromGguf(model, output, options);
}

}  // namespace vez::weights
