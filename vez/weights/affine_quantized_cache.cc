// Opening and validating a ".vez" cache. The array loads live in
// affine_quantized_cache_arrays.cc.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "vez/core/json.h"
#include "vez/weights/affine_quantized_cache_impl.h"

namespace vez::weights {

namespace json = vez::core::json;
using affine_cache::ArrayRef;

MappedFile::~MappedFile() {
  if (data != nullptr) munmap(const_cast<uint8_t*>(data), size);
  if (fd >= 0) close(fd);
}

namespace {

uint64_t ReadU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::shared_ptr<MappedFile> MapWholeFile(const std::filesystem::path& path) {
  auto file = std::make_shared<MappedFile>();
  file->path = path.string();
  file->fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file->fd < 0) throw std::runtime_error("Failed to open affine cache file: " + file->path);
  struct stat st {};
  if (fstat(file->fd, &st) != 0) {
    throw std::runtime_error("Failed to stat affine cache file: " + file->path + " errno=" + std::to_string(errno));
  }
  if (st.st_size < 0) throw std::runtime_error("Affine cache file has negative size: " + file->path);
  if (st.st_size < static_cast<off_t>(affine_cache::kHeaderSize)) {
    throw std::runtime_error("Affine cache file is too small: " + file->path);
  }
  void* data = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, file->fd, 0);
  if (data == MAP_FAILED) {
    throw std::runtime_error("Failed to mmap affine cache file: " + file->path + " errno=" + std::to_string(errno));
  }
  file->data = static_cast<const uint8_t*>(data);
  file->size = static_cast<uint64_t>(st.st_size);
  return file;
}

void ValidateHeader(const MappedFile& file) {
  if (std::memcmp(file.data, affine_cache::kMagic, 16) != 0) {
    throw std::runtime_error("Unsupported affine cache magic: " + file.path);
  }
  uint64_t version = ReadU64(file.data + 16);
  if (version != affine_cache::kVersion) {
    throw std::runtime_error("Unsupported affine cache version: " + std::to_string(version));
  }
  // Subtracting instead of adding keeps the range tests free of overflow.
  uint64_t meta_offset = ReadU64(file.data + 24), meta_length = ReadU64(file.data + 32);
  if (meta_offset > file.size || meta_length > file.size - meta_offset) {
    throw std::runtime_error("Affine cache metadata points outside file: " + file.path);
  }
  uint64_t data_offset = ReadU64(file.data + 40), data_length = ReadU64(file.data + 48);
  if (data_offset > file.size || data_length > file.size - data_offset) {
    throw std::runtime_error("Affine cache data points outside file: " + file.path);
  }
}

std::optional<ArrayRef> ParseOptionalRef(const json::Value& record, std::string_view key, const std::string& context) {
  const json::Value* member = record.Find(key);
  if (member == nullptr || member->IsNull()) return std::nullopt;
  return affine_cache::ParseArrayRef(*member, context);
}

// A required reference; a missing key reads like a reference of the wrong kind.
ArrayRef ParseRequiredRef(const json::Value& record, std::string_view key, const std::string& context) {
  const json::Value* member = record.Find(key);
  static const json::Value kNull;
  return affine_cache::ParseArrayRef(member == nullptr ? kNull : *member, context);
}

void ParseMetadata(AffineQuantizedCache::Impl& impl, const json::Value& doc) {
  const uint64_t size = impl.file->size;
  affine_cache::RequireObject(doc, "affine cache metadata");
  std::string format = affine_cache::RequireString(doc, "format", "affine cache metadata");
  if (format != affine_cache::kFormatName) throw std::runtime_error("Unsupported affine cache format: " + format);
  uint64_t version = affine_cache::RequireSize(doc, "version", "affine cache metadata");
  if (version != affine_cache::kVersion) {
    throw std::runtime_error("Unsupported affine cache version: " + std::to_string(version));
  }

  if (const json::Value* section = doc.Find("affine_tensors")) {
    for (const auto& [name, record] : affine_cache::RequireObject(*section, "affine_tensors")) {
      const std::string context = "affine_tensors." + name;
      affine_cache::RequireObject(record, context);
      AffineTensorRecord r;
      r.rows = affine_cache::RequireSize(record, "rows", context);
      r.cols = affine_cache::RequireSize(record, "cols", context);
      r.group_size = affine_cache::RequireSize(record, "group_size", context);
      r.bits = affine_cache::RequireSize(record, "bits", context);
      r.mode = affine_cache::RequireString(record, "mode", context);
      const json::Value* exact = record.Find("exact_gguf_q8_0");
      if (exact == nullptr || !exact->IsBool()) throw std::runtime_error(context + ".exact_gguf_q8_0 must be a boolean");
      r.exact_gguf_q8_0 = exact->AsBool();
      r.packed_weight = ParseRequiredRef(record, "packed_weight", context + ".packed_weight");
      r.scales = ParseRequiredRef(record, "scales", context + ".scales");
      r.biases = ParseOptionalRef(record, "biases", context + ".biases");
      r.llama_q8_0_blocks = ParseOptionalRef(record, "llama_q8_0_blocks", context + ".llama_q8_0_blocks");
      // Older caches name the block array llama_q4_k_blocks.
      std::string_view k_key = record.Find("llama_k_quant_blocks") != nullptr ? "llama_k_quant_blocks" : "llama_q4_k_blocks";
      r.llama_k_quant_blocks = ParseOptionalRef(record, k_key, context + ".llama_k_quant_blocks");
      if (r.llama_k_quant_blocks) {
        const json::Value* type = record.Find("llama_k_quant_type");
        r.llama_k_quant_type = type != nullptr && type->IsString() ? type->AsString() : "q4_K";
      }
      affine_cache::ValidateArrayRef(r.packed_weight, size, name + ".packed_weight");
      affine_cache::ValidateArrayRef(r.scales, size, name + ".scales");
      if (r.biases) affine_cache::ValidateArrayRef(*r.biases, size, name + ".biases");
      if (r.llama_q8_0_blocks) affine_cache::ValidateArrayRef(*r.llama_q8_0_blocks, size, name + ".llama_q8_0_blocks");
      if (r.llama_k_quant_blocks) {
        affine_cache::ValidateArrayRef(*r.llama_k_quant_blocks, size, name + ".llama_k_quant_blocks");
      }
      impl.affine.emplace(name, std::move(r));
    }
  }

  if (const json::Value* section = doc.Find("dense_tensors")) {
    for (const auto& [name, record] : affine_cache::RequireObject(*section, "dense_tensors")) {
      const std::string context = "dense_tensors." + name;
      affine_cache::RequireObject(record, context);
      ArrayRef ref = ParseRequiredRef(record, "array", context + ".array");
      affine_cache::ValidateArrayRef(ref, size, name + ".array");
      impl.dense.emplace(name, std::move(ref));
    }
  }

  if (const json::Value* section = doc.Find("text_blobs")) {
    for (const auto& [name, text] : affine_cache::RequireObject(*section, "text_blobs")) {
      if (!text.IsString()) throw std::runtime_error("text_blobs." + name + " must be a string");
      impl.text_blobs.emplace(name, text.AsString());
    }
  }
}

template <typename Map>
std::vector<std::string_view> KeysOf(const Map& map) {
  std::vector<std::string_view> names;
  names.reserve(map.size());
  for (const auto& entry : map) names.emplace_back(entry.first);
  return names;
}

}  // namespace

AffineQuantizedCache::AffineQuantizedCache(std::filesystem::path path, bool eager_eval)
    : impl_(std::make_unique<Impl>()) {
  impl_->path = std::move(path);
  impl_->eager_eval = eager_eval;
  // On any failure below the shared MappedFile is released, which unmaps and closes.
  impl_->file = MapWholeFile(impl_->path);
  ValidateHeader(*impl_->file);
  const uint8_t* base = impl_->file->data;
  uint64_t meta_offset = ReadU64(base + 24), meta_length = ReadU64(base + 32);
  json::Value doc =
      json::Parse(std::string_view(reinterpret_cast<const char*>(base + meta_offset), static_cast<size_t>(meta_length)));
  ParseMetadata(*impl_, doc);
}

AffineQuantizedCache::~AffineQuantizedCache() = default;
AffineQuantizedCache::AffineQuantizedCache(AffineQuantizedCache&&) noexcept = default;
AffineQuantizedCache& AffineQuantizedCache::operator=(AffineQuantizedCache&&) noexcept = default;

const std::filesystem::path& AffineQuantizedCache::path() const { return impl_->path; }

std::vector<std::string_view> AffineQuantizedCache::affine_tensor_names() const { return KeysOf(impl_->affine); }
std::vector<std::string_view> AffineQuantizedCache::dense_tensor_names() const { return KeysOf(impl_->dense); }
std::vector<std::string_view> AffineQuantizedCache::text_blob_names() const { return KeysOf(impl_->text_blobs); }

bool AffineQuantizedCache::ContainsAffine(std::string_view name) const { return impl_->affine.count(name) > 0; }
bool AffineQuantizedCache::ContainsDense(std::string_view name) const { return impl_->dense.count(name) > 0; }
bool AffineQuantizedCache::ContainsTextBlob(std::string_view name) const { return impl_->text_blobs.count(name) > 0; }

std::optional<std::string> AffineQuantizedCache::LoadTextBlob(std::string_view name) const {
  auto it = impl_->text_blobs.find(name);
  if (it == impl_->text_blobs.end()) return std::nullopt;
  return it->second;
}

}  // namespace vez::weights
