#include "vez/weights/gguf_model.h"

#include <ggml.h>
#include <gguf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>

namespace vez::weights {
namespace {

[[noreturn]] void Fail(const std::string& message) { throw std::runtime_error(message); }

void ReadExact(std::istream& in, void* destination, uint64_t size, const std::string& what) {
  if (size == 0) return;
  if (!in.read(static_cast<char*>(destination), static_cast<std::streamsize>(size)) ||
      static_cast<uint64_t>(in.gcount()) != size) {
    Fail("Failed while reading " + what);
  }
}

template <typename T>
T ReadScalar(std::istream& in, const std::string& what) {
  T value;
  ReadExact(in, &value, sizeof value, what);
  return value;
}

std::string ReadString(std::istream& in, const std::string& what) {
  auto length = ReadScalar<uint64_t>(in, what);
  // Read in bounded pieces: a crafted length must end as a short read, not as one allocation of
  // whatever the file claims.
  std::string text;
  constexpr uint64_t kPiece = 1 << 20;
  while (length > 0) {
    uint64_t piece = std::min(length, kPiece);
    size_t old = text.size();
    text.resize(old + piece);
    ReadExact(in, text.data() + old, piece, what);
    length -= piece;
  }
  return text;
}

// Byte width of a GGUF value type code; 0 for string and array.
uint64_t ElementWidth(uint32_t type) {
  switch (type) {
    case 0: case 1: case 7: return 1;
    case 2: case 3: return 2;
    case 4: case 5: case 6: return 4;
    case 10: case 11: case 12: return 8;
    default: return 0;
  }
}

void SkipBytes(std::istream& in, uint64_t count) {
  if (count > static_cast<uint64_t>(std::numeric_limits<std::streamoff>::max())) Fail("Failed while skipping GGUF bytes");
  in.seekg(static_cast<std::streamoff>(count), std::ios::cur);
  if (!in) Fail("Failed while skipping GGUF bytes");
}

void SkipValue(std::istream& in, uint32_t type) {
  const std::string what = "GGUF file";
  if (type > 12) Fail("Unsupported GGUF value type");
  if (type == 8) {
    ReadString(in, what);
    return;
  }
  if (type == 9) {
    auto element_type = ReadScalar<uint32_t>(in, what);
    auto count = ReadScalar<uint64_t>(in, what);
    if (element_type == 9 || element_type > 12) Fail("Unsupported GGUF value type while skipping file payload");
    if (element_type == 8) {
      for (uint64_t i = 0; i < count; ++i) ReadString(in, what);
      return;
    }
    uint64_t width = ElementWidth(element_type);
    uint64_t total = 0;
    if (__builtin_mul_overflow(count, width, &total)) Fail("Failed while skipping GGUF bytes");
    SkipBytes(in, total);
    return;
  }
  SkipBytes(in, ElementWidth(type));
}

struct TensorRecord {
  GgufTensorInfo info;
  ggml_type type = GGML_TYPE_F32;
};

}  // namespace

struct GgufModel::Impl {
  std::filesystem::path path;
  gguf_context* ctx = nullptr;
  uint64_t data_offset = 0;
  uint64_t file_size = 0;
  std::vector<GgufTensorInfo> tensors;
  std::vector<TensorRecord> records;
  std::map<std::string, size_t, std::less<>> by_name;

  ~Impl() {
    if (ctx != nullptr) gguf_free(ctx);
  }

  void ParseTensorTable();
  int64_t RequireKeyId(std::string_view key) const;
  const TensorRecord& RequireTensor(std::string_view name) const;
  std::ifstream OpenAt(const TensorRecord& record, uint64_t start, const char* open_error, const char* seek_error) const;
  void RequireInFile(const TensorRecord& record, const std::string& what) const;
};

void GgufModel::Impl::ParseTensorTable() {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("Failed to open GGUF file: " + path.string());
  char magic[4];
  ReadExact(in, magic, 4, "GGUF file header");
  if (std::memcmp(magic, "GGUF", 4) != 0) Fail("Invalid GGUF magic in file: " + path.string());
  const std::string what = "GGUF file";
  auto version = ReadScalar<uint32_t>(in, what);
  if (version != 3) Fail("Unsupported GGUF version " + std::to_string(version) + " in " + path.string());
  auto tensor_count = ReadScalar<uint64_t>(in, what);
  auto kv_count = ReadScalar<uint64_t>(in, what);
  for (uint64_t i = 0; i < kv_count; ++i) {
    ReadString(in, what);
    SkipValue(in, ReadScalar<uint32_t>(in, what));
  }
  const int64_t ggml_count = gguf_get_n_tensors(ctx);
  for (uint64_t i = 0; i < tensor_count; ++i) {
    std::string name = ReadString(in, what);
    auto n_dims = ReadScalar<uint32_t>(in, what);
    if (n_dims > GGML_MAX_DIMS) Fail("GGUF tensor name mismatch while parsing tensor table");
    std::vector<int64_t> extents(n_dims);
    for (auto& extent : extents) extent = static_cast<int64_t>(ReadScalar<uint64_t>(in, what));
    auto type = static_cast<ggml_type>(ReadScalar<uint32_t>(in, what));
    auto offset = ReadScalar<uint64_t>(in, what);
    // ggml's accessors assert on an index it does not have; a longer table is a disagreement.
    const auto id = static_cast<int64_t>(i);
    if (id >= ggml_count || name != gguf_get_tensor_name(ctx, id)) {
      Fail("GGUF tensor name mismatch while parsing tensor table");
    }
    if (offset != gguf_get_tensor_offset(ctx, id)) Fail("GGUF tensor offset mismatch while parsing tensor table");
    if (type != gguf_get_tensor_type(ctx, id)) Fail("GGUF tensor type mismatch while parsing tensor table");

    TensorRecord record;
    record.type = type;
    record.info.name = name;
    record.info.type = ggml_type_name(type);
    record.info.ggml_shape = extents;
    record.info.shape.assign(extents.rbegin(), extents.rend());
    record.info.quantized = ggml_is_quantized(type);
    record.info.offset = offset + data_offset;
    record.info.nbytes = gguf_get_tensor_size(ctx, id);
    by_name.emplace(name, records.size());
    tensors.push_back(record.info);
    records.push_back(std::move(record));
  }
  if (static_cast<int64_t>(tensor_count) != ggml_count) Fail("GGUF tensor name mismatch while parsing tensor table");
}

int64_t GgufModel::Impl::RequireKeyId(std::string_view key) const {
  int64_t id = gguf_find_key(ctx, std::string(key).c_str());
  if (id < 0) Fail("GGUF metadata key not found: " + std::string(key));
  return id;
}

const TensorRecord& GgufModel::Impl::RequireTensor(std::string_view name) const {
  auto it = by_name.find(name);
  if (it == by_name.end()) Fail("GGUF tensor not found: " + std::string(name));
  return records[it->second];
}

void GgufModel::Impl::RequireInFile(const TensorRecord& record, const std::string& what) const {
  if (record.info.offset > file_size || record.info.nbytes > file_size - record.info.offset) {
    Fail("Failed while reading " + what);
  }
}

std::ifstream GgufModel::Impl::OpenAt(const TensorRecord& record, uint64_t start, const char* open_error,
                                      const char* seek_error) const {
  (void)record;
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail(open_error + path.string());
  in.seekg(static_cast<std::streamoff>(start));
  if (!in) Fail(seek_error + path.string());
  return in;
}

GgufModel::GgufModel(std::filesystem::path path) : impl_(std::make_unique<Impl>()) {
  impl_->path = std::move(path);
  gguf_init_params params{};
  params.no_alloc = true;
  params.ctx = nullptr;
  impl_->ctx = gguf_init_from_file(impl_->path.c_str(), params);
  if (impl_->ctx == nullptr) Fail("Failed to open GGUF file: " + impl_->path.string());
  impl_->data_offset = gguf_get_data_offset(impl_->ctx);
  std::error_code ec;
  impl_->file_size = std::filesystem::file_size(impl_->path, ec);
  impl_->ParseTensorTable();
}

GgufModel::~GgufModel() = default;
GgufModel::GgufModel(GgufModel&&) noexcept = default;
GgufModel& GgufModel::operator=(GgufModel&&) noexcept = default;

const std::filesystem::path& GgufModel::path() const { return impl_->path; }
const std::vector<GgufTensorInfo>& GgufModel::tensors() const { return impl_->tensors; }

const GgufTensorInfo* GgufModel::FindTensor(std::string_view name) const {
  auto it = impl_->by_name.find(name);
  return it == impl_->by_name.end() ? nullptr : &impl_->tensors[it->second];
}

bool GgufModel::HasKey(std::string_view key) const { return gguf_find_key(impl_->ctx, std::string(key).c_str()) >= 0; }

namespace {

// ggml's typed getters abort on a type mismatch; every getter checks the stored type first.
void RequireScalarType(gguf_context* ctx, int64_t id, gguf_type type, std::string_view key, const char* kind) {
  if (gguf_get_kv_type(ctx, id) != type) Fail("GGUF key is not " + std::string(kind) + ": " + std::string(key));
}

void RequireArrayType(gguf_context* ctx, int64_t id, gguf_type type, std::string_view key, const char* kind) {
  if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, id) != type) {
    Fail("GGUF key is not " + std::string(kind) + ": " + std::string(key));
  }
}

}  // namespace

std::string GgufModel::GetString(std::string_view key) const {
  int64_t id = impl_->RequireKeyId(key);
  RequireScalarType(impl_->ctx, id, GGUF_TYPE_STRING, key, "a string");
  const char* text = gguf_get_val_str(impl_->ctx, id);
  return text == nullptr ? std::string() : std::string(text);
}

uint32_t GgufModel::GetU32(std::string_view key) const {
  int64_t id = impl_->RequireKeyId(key);
  RequireScalarType(impl_->ctx, id, GGUF_TYPE_UINT32, key, "a uint32");
  return gguf_get_val_u32(impl_->ctx, id);
}

int32_t GgufModel::GetI32(std::string_view key) const {
  int64_t id = impl_->RequireKeyId(key);
  RequireScalarType(impl_->ctx, id, GGUF_TYPE_INT32, key, "an int32");
  return gguf_get_val_i32(impl_->ctx, id);
}

float GgufModel::GetF32(std::string_view key) const {
  int64_t id = impl_->RequireKeyId(key);
  RequireScalarType(impl_->ctx, id, GGUF_TYPE_FLOAT32, key, "a float32");
  return gguf_get_val_f32(impl_->ctx, id);
}

bool GgufModel::GetBool(std::string_view key) const {
  int64_t id = impl_->RequireKeyId(key);
  RequireScalarType(impl_->ctx, id, GGUF_TYPE_BOOL, key, "a bool");
  return gguf_get_val_bool(impl_->ctx, id);
}

int64_t GgufModel::GetI64(std::string_view key) const {
  int64_t id = impl_->RequireKeyId(key);
  gguf_context* ctx = impl_->ctx;
  switch (gguf_get_kv_type(ctx, id)) {
    case GGUF_TYPE_UINT8: return gguf_get_val_u8(ctx, id);
    case GGUF_TYPE_INT8: return gguf_get_val_i8(ctx, id);
    case GGUF_TYPE_UINT16: return gguf_get_val_u16(ctx, id);
    case GGUF_TYPE_INT16: return gguf_get_val_i16(ctx, id);
    case GGUF_TYPE_UINT32: return gguf_get_val_u32(ctx, id);
    case GGUF_TYPE_INT32: return gguf_get_val_i32(ctx, id);
    case GGUF_TYPE_UINT64: return static_cast<int64_t>(gguf_get_val_u64(ctx, id));
    case GGUF_TYPE_INT64: return gguf_get_val_i64(ctx, id);
    default: Fail("GGUF key is not an integer scalar: " + std::string(key));
  }
}

std::vector<std::string> GgufModel::GetStringArray(std::string_view key) const {
  int64_t id = impl_->RequireKeyId(key);
  RequireArrayType(impl_->ctx, id, GGUF_TYPE_STRING, key, "a string array");
  size_t n = gguf_get_arr_n(impl_->ctx, id);
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const char* text = gguf_get_arr_str(impl_->ctx, id, i);
    out.emplace_back(text == nullptr ? "" : text);
  }
  return out;
}

namespace {

template <typename T>
std::vector<T> CopyArray(gguf_context* ctx, int64_t id) {
  size_t n = gguf_get_arr_n(ctx, id);
  std::vector<T> out(n);
  if (n > 0) std::memcpy(out.data(), gguf_get_arr_data(ctx, id), n * sizeof(T));
  return out;
}

}  // namespace

std::vector<int32_t> GgufModel::GetI32Array(std::string_view key) const {
  int64_t id = impl_->RequireKeyId(key);
  RequireArrayType(impl_->ctx, id, GGUF_TYPE_INT32, key, "an int32 array");
  return CopyArray<int32_t>(impl_->ctx, id);
}

std::vector<uint32_t> GgufModel::GetU32Array(std::string_view key) const {
  int64_t id = impl_->RequireKeyId(key);
  RequireArrayType(impl_->ctx, id, GGUF_TYPE_UINT32, key, "a uint32 array");
  return CopyArray<uint32_t>(impl_->ctx, id);
}

std::vector<bool> GgufModel::GetBoolArray(std::string_view key) const {
  int64_t id = impl_->RequireKeyId(key);
  RequireArrayType(impl_->ctx, id, GGUF_TYPE_BOOL, key, "a bool array");
  std::vector<uint8_t> bytes = CopyArray<uint8_t>(impl_->ctx, id);
  std::vector<bool> out(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) out[i] = bytes[i] == 1;
  return out;
}

std::optional<size_t> GgufModel::FindTokenId(std::string_view text) const {
  int64_t id = gguf_find_key(impl_->ctx, "tokenizer.ggml.tokens");
  if (id < 0) return std::nullopt;
  if (gguf_get_kv_type(impl_->ctx, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(impl_->ctx, id) != GGUF_TYPE_STRING) {
    Fail("tokenizer.ggml.tokens must be a string array");
  }
  size_t n = gguf_get_arr_n(impl_->ctx, id);
  for (size_t i = 0; i < n; ++i) {
    const char* token = gguf_get_arr_str(impl_->ctx, id, i);
    if (token != nullptr && text == token) return i;
  }
  return std::nullopt;
}

vez::core::TensorDesc GgufModel::DescribeDenseTensor(std::string_view name) const {
  const TensorRecord& record = impl_->RequireTensor(name);
  vez::core::TensorDesc desc;
  desc.name = record.info.name;
  desc.shape = record.info.shape;
  if (record.info.quantized) {
    desc.dtype = vez::core::DType::kFloat32;
  } else if (record.type == GGML_TYPE_F32) {
    desc.dtype = vez::core::DType::kFloat32;
  } else if (record.type == GGML_TYPE_F16) {
    desc.dtype = vez::core::DType::kFloat16;
  } else if (record.type == GGML_TYPE_BF16) {
    desc.dtype = vez::core::DType::kBFloat16;
  } else {
    Fail("GGUF tensor type is not a dense floating-point tensor");
  }
  return desc;
}

namespace {

const ggml_type_traits& RequireToFloat(ggml_type type) {
  ggml_quantize_init(type);
  const ggml_type_traits* traits = ggml_get_type_traits(type);
  if (traits == nullptr || traits->to_float == nullptr) Fail("GGUF quantized tensor type is missing to_float support");
  return *traits;
}

uint64_t RowCount(const std::vector<int64_t>& ggml_shape) {
  uint64_t rows = 1;
  for (size_t i = 1; i < ggml_shape.size(); ++i) {
    if (ggml_shape[i] < 0) Fail("GGUF tensor shape must be non-negative");
    if (__builtin_mul_overflow(rows, static_cast<uint64_t>(ggml_shape[i]), &rows)) {
      Fail("GGUF tensor shape must be non-negative");
    }
  }
  return rows;
}

}  // namespace

uint64_t GgufModel::WriteDenseTensorPayload(std::string_view name, std::ostream& out) const {
  const TensorRecord& record = impl_->RequireTensor(name);
  const GgufTensorInfo& info = record.info;
  if (info.quantized) {
    const ggml_type_traits& traits = RequireToFloat(record.type);
    const int64_t row_length = info.ggml_shape.empty() ? 1 : info.ggml_shape[0];
    const uint64_t row_size = ggml_row_size(record.type, row_length);
    const uint64_t row_count = RowCount(info.ggml_shape);
    uint64_t expected = 0;
    if (__builtin_mul_overflow(row_size, row_count, &expected) || expected != info.nbytes) {
      Fail("GGUF quantized tensor byte-size mismatch for " + info.name + ": type=" + info.type +
           " row_length=" + std::to_string(row_length) + " row_size=" + std::to_string(row_size) +
           " row_count=" + std::to_string(row_count) + " expected_nbytes=" + std::to_string(expected) +
           " raw_nbytes=" + std::to_string(info.nbytes));
    }
    impl_->RequireInFile(record, "GGUF quantized tensor payload for " + info.name);
    std::ifstream in = impl_->OpenAt(record, info.offset, "Failed to open GGUF quantized tensor payload: ",
                                     "Failed to seek GGUF quantized tensor payload: ");
    std::vector<char> raw(row_size);
    std::vector<float> values(static_cast<size_t>(row_length));
    for (uint64_t i = 0; i < row_count; ++i) {
      ReadExact(in, raw.data(), row_size,
                "GGUF quantized tensor payload for " + info.name + " row " + std::to_string(i) + "/" +
                    std::to_string(row_count));
      traits.to_float(raw.data(), values.data(), row_length);
      if (!out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * 4))) {
        Fail("Failed while writing dequantized GGUF tensor payload");
      }
    }
    return 4 * static_cast<uint64_t>(row_length) * row_count;
  }
  impl_->RequireInFile(record, "GGUF preserved tensor payload");
  std::ifstream in =
      impl_->OpenAt(record, info.offset, "Failed to open GGUF tensor payload: ", "Failed to seek GGUF tensor payload: ");
  constexpr uint64_t kChunk = 1048576;
  std::vector<char> chunk(static_cast<size_t>(std::min<uint64_t>(kChunk, info.nbytes)));
  uint64_t left = info.nbytes;
  while (left > 0) {
    uint64_t n = std::min(left, kChunk);
    ReadExact(in, chunk.data(), n, "GGUF preserved tensor payload");
    if (!out.write(chunk.data(), static_cast<std::streamsize>(n))) Fail("Failed while writing preserved GGUF tensor bytes");
    left -= n;
  }
  return info.nbytes;
}

DenseTensor GgufModel::LoadDenseTensor(std::string_view name) const {
  vez::core::TensorDesc desc = DescribeDenseTensor(name);
  std::ostringstream stream;
  uint64_t written = WriteDenseTensorPayload(name, stream);
  std::string bytes = std::move(stream).str();
  if (bytes.size() != written) Fail("GGUF dense tensor byte count mismatch for " + std::string(name));
  DenseTensor tensor;
  static_cast<vez::core::TensorDesc&>(tensor) = std::move(desc);
  tensor.payload.assign(bytes.begin(), bytes.end());
  return tensor;
}

DenseTensor GgufModel::LoadDenseMatrixRows(std::string_view name, size_t first, size_t count) const {
  const TensorRecord& record = impl_->RequireTensor(name);
  const GgufTensorInfo& info = record.info;
  if (info.ggml_shape.size() != 2) Fail("LoadDenseMatrixRows currently only supports rank-2 tensors");
  if (info.ggml_shape[1] < 0 || info.ggml_shape[0] < 0) Fail("GGUF tensor shape must be non-negative");
  const auto rows = static_cast<uint64_t>(info.ggml_shape[1]);
  if (!(first <= rows && count <= rows - first)) Fail("LoadDenseMatrixRows row range is out of bounds");
  vez::core::TensorDesc desc = DescribeDenseTensor(name);
  const int64_t row_length = info.ggml_shape[0];
  DenseTensor tensor;
  tensor.name = desc.name;
  tensor.dtype = desc.dtype;
  tensor.shape = {static_cast<int64_t>(count), row_length};
  if (count == 0) return tensor;
  const uint64_t row_size = ggml_row_size(record.type, row_length);
  impl_->RequireInFile(record, info.quantized ? "quantized GGUF matrix row" : "dense GGUF matrix rows");
  // The rows asked for must lie inside the tensor's own byte range, which lies inside the file.
  uint64_t end_row_bytes = 0;
  if (__builtin_mul_overflow(first + count, row_size, &end_row_bytes) || end_row_bytes > info.nbytes) {
    Fail(std::string("Failed while reading ") + (info.quantized ? "quantized GGUF matrix row" : "dense GGUF matrix rows"));
  }
  std::ifstream in = impl_->OpenAt(record, info.offset + first * row_size, "Failed to open GGUF tensor payload: ",
                                   "Failed to seek GGUF tensor payload: ");
  if (info.quantized) {
    const ggml_type_traits& traits = RequireToFloat(record.type);
    tensor.payload.resize(count * static_cast<size_t>(row_length) * 4);
    std::vector<char> raw(row_size);
    for (size_t r = 0; r < count; ++r) {
      ReadExact(in, raw.data(), row_size, "quantized GGUF matrix row");
      traits.to_float(raw.data(), reinterpret_cast<float*>(tensor.payload.data()) + r * row_length, row_length);
    }
  } else {
    tensor.payload.resize(count * row_size);
    ReadExact(in, tensor.payload.data(), tensor.payload.size(), "dense GGUF matrix rows");
  }
  return tensor;
}

}  // namespace vez::weights
