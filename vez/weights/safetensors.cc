#include "vez/weights/safetensors.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>

#include "vez/core/half.h"
#include "vez/core/json.h"
#include "vez/weights/safetensors_metadata.h"
#include "vez/core/read_file.h"

namespace vez::weights {
namespace {

namespace json = vez::core::json;

struct WeightIndex {
  uint64_t declared_total_size = 0;
  std::map<std::string, std::string, std::less<>> weight_map;
};

const json::Object& RequireObject(const json::Value& value, const std::string& ctx) {
  if (!value.IsObject()) throw std::runtime_error(ctx + " must be a JSON object");
  return value.AsObject();
}

const json::Value& RequireMember(const json::Value& value, std::string_view key, const std::string& ctx) {
  const json::Value* member = value.Find(key);
  if (member == nullptr) throw std::runtime_error(ctx + " is missing key '" + std::string(key) + "'");
  return *member;
}

const json::Array& RequireArray(const json::Value& value, const std::string& ctx) {
  if (!value.IsArray()) throw std::runtime_error(ctx + " must be a JSON array");
  return value.AsArray();
}

int64_t ReadInt64(const json::Value& value, const std::string& ctx) {
  if (!value.IsInt64()) throw std::runtime_error(ctx + " must be an int64");
  return value.AsInt64();
}

uint64_t ReadUInt64(const json::Value& value, const std::string& ctx) {
  int64_t v = ReadInt64(value, ctx);
  if (v < 0) throw std::runtime_error(ctx + " must be non-negative");
  return static_cast<uint64_t>(v);
}

bool ByName(const TensorMetadata& a, const TensorMetadata& b) { return a.name < b.name; }

// The header JSON of one shard file; `file_size` and `header_length` are filled on the way.
json::Value ReadShardHeader(const std::filesystem::path& path, uint64_t& file_size, uint64_t& header_length) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Failed to open safetensors shard: " + path.string());
  in.seekg(0, std::ios::end);
  auto end = in.tellg();
  in.seekg(0, std::ios::beg);
  file_size = end < 0 ? 0 : static_cast<uint64_t>(end);

  unsigned char prefix[8];
  if (!in.read(reinterpret_cast<char*>(prefix), 8)) throw std::runtime_error("Failed to read safetensors header length");
  header_length = 0;
  for (int i = 7; i >= 0; --i) header_length = (header_length << 8) | prefix[i];
  // A length beyond the file would be a short read anyway; refusing it first avoids allocating
  // whatever a crafted prefix asks for.
  if (header_length > file_size - 8) {
    throw std::runtime_error("Failed to read safetensors header JSON: " + path.string());
  }
  std::string header(header_length, '\0');
  if (!in.read(header.data(), static_cast<std::streamsize>(header_length))) {
    throw std::runtime_error("Failed to read safetensors header JSON: " + path.string());
  }
  return json::Parse(header);
}

ShardMetadata LoadShardMetadata(const std::filesystem::path& directory, const std::string& shard,
                                const WeightIndex* index) {
  std::filesystem::path path = directory / shard;
  ShardMetadata result;
  result.file_name = shard;
  json::Value root = ReadShardHeader(path, result.file_size, result.header_length);
  const uint64_t header_length = result.header_length;
  const std::string path_text = path.string();
  const json::Object& members = RequireObject(root, path_text);

  for (const auto& [name, entry] : members) {
    if (name == "__metadata__") continue;
    RequireObject(entry, path_text + ":" + name);
    TensorMetadata tensor;
    tensor.name = name;
    tensor.shard = shard;

    const json::Value& dtype = RequireMember(entry, "dtype", name);
    if (!dtype.IsString()) throw std::runtime_error("Tensor dtype must be a string for " + name);
    auto parsed = vez::core::TryParseDType(dtype.AsString());
    if (!parsed) throw std::runtime_error("Unsupported safetensors dtype for " + name + ": " + dtype.AsString());
    tensor.dtype = *parsed;

    const json::Array& shape = RequireArray(RequireMember(entry, "shape", name + ".shape"), name + ".shape");
    for (const json::Value& extent : shape) {
      if (!extent.IsInt64()) throw std::runtime_error(name + ".shape[] must be an int64");
      tensor.shape.push_back(extent.AsInt64());
    }

    const json::Array& offsets =
        RequireArray(RequireMember(entry, "data_offsets", name + ".data_offsets"), name + ".data_offsets");
    if (offsets.size() != 2) throw std::runtime_error(name + ".data_offsets must contain exactly two offsets");
    tensor.data_begin = ReadUInt64(offsets[0], name + ".data_offsets[0]");
    tensor.data_end = ReadUInt64(offsets[1], name + ".data_offsets[1]");
    // int64 offsets plus a header bounded by the file size cannot wrap a u64.
    tensor.file_begin = tensor.data_begin + 8 + header_length;
    tensor.file_end = tensor.data_end + 8 + header_length;
    if (tensor.data_end < tensor.data_begin) throw std::runtime_error("Invalid offset order for tensor " + name);
    if (static_cast<uint64_t>(tensor.NBytes()) != tensor.data_end - tensor.data_begin) {
      throw std::runtime_error("Tensor byte size mismatch for " + name);
    }
    if (index != nullptr) {
      auto it = index->weight_map.find(name);
      if (it == index->weight_map.end()) throw std::runtime_error("Tensor missing from weight_map: " + name);
      if (it->second != shard) throw std::runtime_error("Tensor shard mismatch for " + name);
    }
    result.tensors.push_back(std::move(tensor));
  }
  std::sort(result.tensors.begin(), result.tensors.end(), ByName);
  return result;
}

SafetensorsManifest SingleFileManifest(const std::filesystem::path& directory, const std::string& file_name) {
  SafetensorsManifest manifest;
  manifest.model_directory = directory;
  manifest.shards.push_back(LoadShardMetadata(directory, file_name, nullptr));
  manifest.tensors = manifest.shards.front().tensors;
  for (const TensorMetadata& tensor : manifest.tensors) {
    manifest.computed_total_size += static_cast<uint64_t>(tensor.NBytes());
  }
  manifest.declared_total_size = manifest.computed_total_size;
  return manifest;
}

}  // namespace

const TensorMetadata* SafetensorsManifest::FindTensor(std::string_view name) const {
  auto it = std::lower_bound(tensors.begin(), tensors.end(), name,
                             [](const TensorMetadata& t, std::string_view n) { return t.name < n; });
  if (it == tensors.end() || it->name != name) return nullptr;
  return &*it;
}

SafetensorsManifest LoadSafetensorsManifest(const std::filesystem::path& directory) {
  std::filesystem::path index_path = directory / "model.safetensors.index.json";
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(index_path, ec))) {
    json::Value root = json::Parse(core::ReadWholeFile(index_path));
    const std::string ctx = index_path.string();
    RequireObject(root, ctx);
    const json::Value& metadata = RequireMember(root, "metadata", ctx);
    RequireObject(metadata, ctx + ".metadata");
    WeightIndex index;
    index.declared_total_size =
        ReadUInt64(RequireMember(metadata, "total_size", ctx + ".metadata"), ctx + ".metadata.total_size");
    const json::Value& weight_map = RequireMember(root, "weight_map", ctx);
    std::set<std::string> shard_names;
    for (const auto& [name, value] : RequireObject(weight_map, ctx + ".weight_map")) {
      if (!value.IsString()) throw std::runtime_error("weight_map entries must be strings");
      index.weight_map.emplace(name, value.AsString());
      shard_names.insert(value.AsString());
    }
    SafetensorsManifest manifest;
    manifest.model_directory = directory;
    manifest.declared_total_size = index.declared_total_size;
    for (const std::string& shard : shard_names) {
      manifest.shards.push_back(LoadShardMetadata(directory, shard, &index));
    }
    for (const ShardMetadata& shard : manifest.shards) {
      for (const TensorMetadata& tensor : shard.tensors) {
        manifest.computed_total_size += static_cast<uint64_t>(tensor.NBytes());
        manifest.tensors.push_back(tensor);
      }
    }
    std::sort(manifest.tensors.begin(), manifest.tensors.end(), ByName);
    if (manifest.tensors.size() != index.weight_map.size()) {
      throw std::runtime_error("Safetensors tensor count does not match weight_map");
    }
    if (manifest.computed_total_size != manifest.declared_total_size) {
      throw std::runtime_error("Safetensors computed_total_size does not match declared_total_size");
    }
    return manifest;
  }
  for (const char* name : {"model.safetensors", "adapter_model.safetensors"}) {
    if (std::filesystem::exists(directory / name, ec)) return SingleFileManifest(directory, name);
  }
  throw std::runtime_error(
      "Safetensors model dir must contain model.safetensors or adapter_model.safetensors or "
      "model.safetensors.index.json: " +
      directory.string());
}

SafetensorsManifest LoadSafetensorsFileManifest(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) {
    throw std::runtime_error("Safetensors file not found: " + file.string());
  }
  return SingleFileManifest(file.parent_path(), file.filename().string());
}

TensorBuffer LoadTensorBuffer(const SafetensorsManifest& manifest, std::string_view name) {
  const TensorMetadata* tensor = manifest.FindTensor(name);
  if (tensor == nullptr) throw std::runtime_error("Tensor not found in manifest: " + std::string(name));
  TensorBuffer buffer;
  static_cast<TensorMetadata&>(buffer) = *tensor;
  std::filesystem::path path = manifest.model_directory / tensor->shard;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Failed to open tensor shard: " + path.string());
  in.seekg(static_cast<std::streamoff>(tensor->file_begin));
  if (!in) throw std::runtime_error("Failed to seek tensor shard: " + path.string());
  const auto nbytes = static_cast<uint64_t>(tensor->NBytes());
  // The header never promised the bytes exist: a tensor lying past the end of the shard must be
  // a short read, not an allocation of whatever size a crafted header names.
  in.seekg(0, std::ios::end);
  auto size = static_cast<uint64_t>(std::max<std::streamoff>(in.tellg(), 0));
  if (tensor->file_begin > size || nbytes > size - tensor->file_begin) {
    throw std::runtime_error("Failed to read tensor payload: " + path.string());
  }
  in.seekg(static_cast<std::streamoff>(tensor->file_begin));
  buffer.payload.assign(nbytes, 0);
  if (nbytes > 0 && !in.read(reinterpret_cast<char*>(buffer.payload.data()), static_cast<std::streamsize>(nbytes))) {
    throw std::runtime_error("Failed to read tensor payload: " + path.string());
  }
  if (buffer.payload.size() != nbytes) {
    throw std::runtime_error("Loaded tensor byte count does not match metadata for " + std::string(name));
  }
  return buffer;
}

std::vector<double> TensorBuffer::FirstValues(size_t count) const {
  const int64_t width = vez::core::ByteWidth(dtype);
  if (payload.size() % static_cast<size_t>(width) != 0) {
    throw std::runtime_error("Tensor byte payload is not aligned to its dtype");
  }
  const auto elements = static_cast<uint64_t>(vez::core::ElementCount(shape));
  // Never read past the payload, whatever the shape claims.
  uint64_t n = std::min<uint64_t>({count, elements, payload.size() / static_cast<size_t>(width)});
  std::vector<double> out;
  out.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t* p = payload.data() + i * width;
    switch (dtype) {
      case vez::core::DType::kBool: out.push_back((p[0] & 1) ? 1.0 : 0.0); break;
      case vez::core::DType::kUInt8: out.push_back(p[0]); break;
      case vez::core::DType::kInt32: {
        int32_t v;
        std::memcpy(&v, p, 4);
        out.push_back(v);
        break;
      }
      case vez::core::DType::kInt64: {
        int64_t v;
        std::memcpy(&v, p, 8);
        out.push_back(static_cast<double>(v));
        break;
      }
      case vez::core::DType::kFloat16: {
        uint16_t v;
        std::memcpy(&v, p, 2);
        out.push_back(vez::core::HalfBitsToFloat(v));
        break;
      }
      case vez::core::DType::kBFloat16: {
        uint16_t v;
        std::memcpy(&v, p, 2);
        out.push_back(vez::core::BFloat16BitsToFloat(v));
        break;
      }
      case vez::core::DType::kFloat32: {
        float v;
        std::memcpy(&v, p, 4);
        out.push_back(v);
        break;
      }
      default: break;
    }
  }
  return out;
}

std::string TensorBuffer::Fnv1a64Hex() const {
  uint64_t state = 0xcbf29ce484222325ull;
  for (uint8_t byte : payload) {
    state ^= byte;
    state *= 0x100000001b3ull;
  }
  char text[19];
  std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(state));
  return text;
}

std::map<std::string, std::string> LoadSafetensorsFileMetadata(const std::filesystem::path& file) {
  uint64_t file_size = 0, header_length = 0;
  const json::Value root = ReadShardHeader(file, file_size, header_length);
  std::map<std::string, std::string> metadata;
  const json::Value* table = root.Find("__metadata__");
  if (table != nullptr && table->IsObject()) {
    for (const auto& [key, value] : table->AsObject()) {
      if (value.IsString()) metadata.emplace(key, value.AsString());
    }
  }
  return metadata;
}

}  // namespace vez::weights
