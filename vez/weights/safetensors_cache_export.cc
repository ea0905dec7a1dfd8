// ExportAffineQuantizedCacheFromSafetensors: rank-2 float weights quantised into 8- or 4-bit
// affine records (group 32), chosen tensors kept as unconverted float32, the other float
// tensors stored dense, with renaming on the way.
#include <algorithm>
#include <stdexcept>

#include "mlx/mlx.h"
#include "vez/weights/affine_cache_export.h"
#include "vez/weights/affine_cache_writer.h"

namespace vez::weights {

namespace mx = mlx::core;

namespace {

bool StartsWithAny(const std::string& name, const std::vector<std::string>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const std::string& p) { return name.compare(0, p.size(), p) == 0; });
}

bool IsFloat(vez::core::DType dtype) {
  return dtype == vez::core::DType::kFloat16 || dtype == vez::core::DType::kBFloat16 ||
         dtype == vez::core::DType::kFloat32;
}

std::string DefaultRuntime(const SafetensorsAffineCacheExportOptions& options) {
  if (options.quantize) return options.bits == 4 ? "q4_0" : "q8_0";
  if (options.dense_dtype) {
    if (*options.dense_dtype == mx::float16) return "f16";
    if (*options.dense_dtype == mx::float32) return "f32";
    if (*options.dense_dtype == mx::bfloat16) return "bf16";
    return "dense";
  }
  return "dense_source";
}

}  // namespace

AffineQuantizedCacheExportSummary ExportAffineQuantizedCacheFromSafetensors(
    const SafetensorsManifest& manifest, const std::filesystem::path& output,
    const SafetensorsAffineCacheExportOptions& options) {
  // Refused before anything touches the file system.
  if (options.quantize && (options.group_size != 32 || (options.bits != 8 && options.bits != 4) || options.mode != "affine")) {
    throw std::runtime_error(
        "Safetensors affine cache export currently supports q8_0 and q4_0 (group_size=32, bits=8|4, mode=affine)");
  }
  AffineCacheWriter writer(output, options.overwrite);
  for (const TensorMetadata& tensor : manifest.tensors) {
    const std::string& source = tensor.name;
    const bool selected = (options.tensor_names.empty() && options.tensor_prefixes.empty()) ||
                          std::find(options.tensor_names.begin(), options.tensor_names.end(), source) !=
                              options.tensor_names.end() ||
                          StartsWithAny(source, options.tensor_prefixes);
    if (!selected) {
      ++writer.summary().skipped_tensor_count;
      continue;
    }
    auto mapped = options.output_names.find(source);
    const std::string output_name = mapped == options.output_names.end() ? source : mapped->second;
    if (output_name.empty()) {
      throw std::runtime_error("Safetensors affine cache output tensor name must not be empty: " + source);
    }

    if (StartsWithAny(source, options.force_dense_prefixes)) {
      if (tensor.dtype != vez::core::DType::kFloat32) {
        throw std::runtime_error("Forced-dense safetensors tensor must have source dtype float32: " + source);
      }
      affine_cache::ArrayRef ref = writer.WriteArrayData(LoadTensorBuffer(manifest, source).ToMlxArray());
      writer.EnsureTensorNameAvailable(source);
      writer.AddDense(source, ref);
      continue;
    }

    if (options.quantize && tensor.shape.size() == 2 && IsFloat(tensor.dtype)) {
      TensorBuffer buffer = LoadTensorBuffer(manifest, source);
      const auto rows = static_cast<uint64_t>(tensor.shape[0]);
      const auto cols = static_cast<uint64_t>(tensor.shape[1]);
      if (rows == 0 || cols == 0) throw std::runtime_error("Safetensors affine export requires non-empty tensors");
      if (cols % options.group_size != 0) {
        throw std::runtime_error("Safetensors affine export requires cols divisible by group_size: " + source);
      }
      std::vector<mx::array> q = mx::quantize(buffer.ToMlxArray(), static_cast<int>(options.group_size),
                                              static_cast<int>(options.bits), options.mode);
      if (q.size() != 2 && q.size() != 3) throw std::runtime_error("MLX quantize returned an unexpected number of arrays");
      mx::array scales = q[1];
      std::optional<mx::array> biases;
      if (q.size() == 3) biases = q[2];
      const auto& bf16 = options.bf16_scale_tensors;
      if (std::find(bf16.begin(), bf16.end(), source) != bf16.end()) {
        scales = mx::astype(scales, mx::bfloat16);
        if (biases) biases = mx::astype(*biases, mx::bfloat16);
      }
      AffineCacheWriter::AffineRecord record;
      record.packed_weight = writer.WriteArrayData(q[0]);
      record.scales = writer.WriteArrayData(scales);
      if (biases) record.biases = writer.WriteArrayData(*biases);
      writer.EnsureTensorNameAvailable(output_name);
      record.rows = rows;
      record.cols = cols;
      record.group_size = options.group_size;
      record.bits = options.bits;
      record.mode = options.mode;
      writer.AddAffine(output_name, record);
      continue;
    }

    if (options.write_dense_tensors && IsFloat(tensor.dtype)) {
      mx::array array = LoadTensorBuffer(manifest, source).ToMlxArray();
      if (options.dense_dtype && array.dtype() != *options.dense_dtype) array = mx::astype(array, *options.dense_dtype);
      affine_cache::ArrayRef ref = writer.WriteArrayData(array);
      writer.EnsureTensorNameAvailable(output_name);
      writer.AddDense(output_name, ref);
      continue;
    }
    ++writer.summary().skipped_tensor_count;
  }
  return writer.Finish(options.text_blobs, manifest.model_directory.string(),
                       options.runtime ? *options.runtime : DefaultRuntime(options));
}

}  // namespace vez::weights
