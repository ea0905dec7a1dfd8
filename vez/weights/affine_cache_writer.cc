#include "vez/weights/affine_cache_writer.h"

#include <cstring>
#include <stdexcept>

#include "mlx/mlx.h"

namespace vez::weights {

namespace json = vez::core::json;
namespace mx = mlx::core;
using affine_cache::ArrayRef;

namespace {

[[noreturn]] void Fail(const std::string& message) { throw std::runtime_error(message); }

json::Value OptionalRef(const std::optional<ArrayRef>& ref) {
  return ref ? affine_cache::ToJsonArrayRef(*ref) : json::Value();
}

json::Value U64(uint64_t v) { return json::Value(static_cast<int64_t>(v)); }

}  // namespace

std::string CacheDtypeName(mx::Dtype dtype) {
  if (dtype == mx::uint8) return "uint8";
  if (dtype == mx::uint32) return "uint32";
  if (dtype == mx::float16) return "float16";
  if (dtype == mx::float32) return "float32";
  if (dtype == mx::bfloat16) return "bfloat16";
  Fail("Affine cache only supports uint8, uint32, and floating-point arrays");
}

AffineCacheWriter::AffineCacheWriter(const std::filesystem::path& output, bool overwrite, bool check_reservation)
    : path_(output) {
  if (output.has_parent_path() && !output.parent_path().empty()) {
    std::filesystem::create_directories(output.parent_path());
  }
  if (!overwrite && std::filesystem::status(output).type() != std::filesystem::file_type::not_found) {
    Fail("Affine cache output already exists; pass --overwrite: " + output.string());
  }
  out_.open(output, std::ios::binary | std::ios::trunc);
  if (!out_.is_open()) Fail("Failed to open affine cache file for write: " + output.string());
  const char zeros[affine_cache::kHeaderSize] = {};
  out_.write(zeros, sizeof zeros);
  if (check_reservation && !out_) Fail("Failed to reserve affine cache header");
}

void AffineCacheWriter::PadTo64() {
  const uint64_t aligned = (offset_ + 63) / 64 * 64;
  if (aligned != offset_) {
    const char zeros[64] = {};
    out_.write(zeros, static_cast<std::streamsize>(aligned - offset_));
    if (!out_) Fail("Failed to write affine cache alignment padding");
    offset_ = aligned;
  }
}

ArrayRef AffineCacheWriter::WriteArrayData(const mx::array& array) {
  mx::eval(array);
  PadTo64();
  ArrayRef ref;
  ref.offset = offset_;
  ref.dtype = CacheDtypeName(array.dtype());
  ref.nbytes = array.size() * affine_cache::ByteWidth(ref.dtype);
  for (int32_t extent : array.shape()) ref.shape.push_back(extent);
  // Storage order must be row-major order; a strided view is written through a copy.
  mx::array rows = mx::contiguous(array);
  if (ref.nbytes > 0) {
    out_.write(rows.data<char>(), static_cast<std::streamsize>(ref.nbytes));
    if (!out_) Fail("Failed to write affine cache array payload");
  }
  offset_ += ref.nbytes;
  return ref;
}

ArrayRef AffineCacheWriter::WriteRawBytes(const std::vector<uint8_t>& bytes, std::vector<int64_t> shape,
                                          std::string dtype, const std::string& name) {
  PadTo64();
  ArrayRef ref{offset_, bytes.size(), std::move(shape), std::move(dtype)};
  if (!bytes.empty()) {
    out_.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  if (!out_) Fail("Failed to write dense cache tensor: " + name);
  offset_ += bytes.size();
  return ref;
}

void AffineCacheWriter::EnsureTensorNameAvailable(std::string_view name) const {
  if (affine_.find(name) != affine_.end() || dense_.find(name) != dense_.end()) {
    Fail("Affine cache export would duplicate tensor: " + std::string(name));
  }
}

bool AffineCacheWriter::HasDense(std::string_view name) const { return dense_.find(name) != dense_.end(); }

void AffineCacheWriter::AddAffine(const std::string& name, const AffineRecord& r) {
  json::Object o;
  o.emplace("rows", U64(r.rows));
  o.emplace("cols", U64(r.cols));
  o.emplace("group_size", U64(r.group_size));
  o.emplace("bits", U64(r.bits));
  o.emplace("mode", json::Value(r.mode));
  o.emplace("exact_gguf_q8_0", json::Value(r.exact_gguf_q8_0));
  o.emplace("packed_weight", affine_cache::ToJsonArrayRef(r.packed_weight));
  o.emplace("scales", affine_cache::ToJsonArrayRef(r.scales));
  o.emplace("biases", OptionalRef(r.biases));
  o.emplace("llama_q8_0_blocks", OptionalRef(r.llama_q8_0_blocks));
  o.emplace("llama_k_quant_blocks", OptionalRef(r.llama_k_quant_blocks));
  o.emplace("llama_k_quant_type", r.llama_k_quant_blocks ? json::Value(r.llama_k_quant_type) : json::Value());
  affine_.insert_or_assign(name, json::Value(std::move(o)));
  ++summary_.affine_tensor_count;
}

void AffineCacheWriter::AddDense(const std::string& name, const ArrayRef& array) {
  json::Object o;
  o.emplace("array", affine_cache::ToJsonArrayRef(array));
  dense_.insert_or_assign(name, json::Value(std::move(o)));
  ++summary_.dense_tensor_count;
}

AffineQuantizedCacheExportSummary AffineCacheWriter::Finish(const std::vector<AffineQuantizedCacheTextBlob>& blobs,
                                                            const std::string& source_path,
                                                            const std::string& runtime) {
  const uint64_t payload_end = offset_;
  PadTo64();
  const uint64_t metadata_offset = offset_;
  summary_.text_blob_count = blobs.size();

  json::Object text_blobs;
  for (const AffineQuantizedCacheTextBlob& blob : blobs) {
    if (!text_blobs.emplace(blob.name, json::Value(blob.text)).second) {
      Fail("Duplicate affine cache text blob: " + blob.name);
    }
  }
  json::Object meta;
  meta.emplace("format", json::Value(std::string(affine_cache::kFormatName)));
  meta.emplace("version", json::Value(int64_t{1}));
  meta.emplace("source_path", json::Value(source_path));
  meta.emplace("runtime", json::Value(runtime));
  meta.emplace("alignment", json::Value(int64_t{64}));
  meta.emplace("affine_tensors", json::Value(std::move(affine_)));
  meta.emplace("dense_tensors", json::Value(std::move(dense_)));
  meta.emplace("text_blobs", json::Value(std::move(text_blobs)));
  const std::string text = json::Dump(json::Value(std::move(meta)));
  out_.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out_) Fail("Failed to write affine cache metadata");

  unsigned char header[affine_cache::kHeaderSize] = {};
  std::memcpy(header, affine_cache::kMagic, 16);
  const uint64_t fields[6] = {affine_cache::kVersion, metadata_offset, text.size(), affine_cache::kHeaderSize,
                              payload_end - affine_cache::kHeaderSize, 0};
  for (int f = 0; f < 6; ++f) {
    for (int b = 0; b < 8; ++b) header[16 + 8 * f + b] = static_cast<unsigned char>(fields[f] >> (8 * b));
  }
  out_.seekp(0);
  out_.write(reinterpret_cast<const char*>(header), sizeof header);
  if (!out_) Fail("Failed to write affine cache header");
  out_.close();
  if (!out_) Fail("Failed while finalizing affine cache file: " + path_.string());
  summary_.file_size = metadata_offset + text.size();
  return summary_;
}

}  // namespace vez::weights
