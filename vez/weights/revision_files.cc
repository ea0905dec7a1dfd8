#include "vez/weights/revision_files.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include "mlx/ops.h"

namespace vez::weights::revision {

namespace json = vez::core::json;

namespace {

std::string Prefix(const RevisionWording& w) { return std::string(w.component); }

// A JSON integer of 0 or more.
std::optional<uint64_t> NonNegative(const json::Value* v) {
  if (v == nullptr || !v->IsInt64() || v->AsInt64() < 0) return std::nullopt;
  return static_cast<uint64_t>(v->AsInt64());
}

}  // namespace

uint64_t CheckedProduct(const std::vector<uint64_t>& shape, std::string_view label, const RevisionWording& w) {
  uint64_t product = 1;
  for (uint64_t d : shape) {
    if (d != 0 && product > std::numeric_limits<uint64_t>::max() / d) {
      throw std::runtime_error(Prefix(w) + " tensor shape overflows size_t: " + std::string(label));
    }
    product *= d;
  }
  return product;
}

std::vector<float> WidenToFloat32(StoredDtype dtype, const std::vector<uint8_t>& bytes, uint64_t count) {
  std::vector<float> out(count);
  if (dtype == StoredDtype::Float32) {
    if (count != 0) std::memcpy(out.data(), bytes.data(), count * 4);
    return out;
  }
  for (uint64_t i = 0; i < count; ++i) {
    // Little-endian storage: the element's bits become the upper half of the float.
    const uint32_t bits = static_cast<uint32_t>(bytes[2 * i]) << 16 | static_cast<uint32_t>(bytes[2 * i + 1]) << 24;
    std::memcpy(&out[i], &bits, 4);
  }
  return out;
}

std::string ReadTextFile(const std::filesystem::path& path, uint64_t limit, const RevisionWording& w) {
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) throw std::runtime_error("Cannot stat " + Prefix(w) + " file " + path.string() + ": " + ec.message());
  if (size > limit) throw std::runtime_error(Prefix(w) + " file exceeds configured size limit: " + path.string());
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot open " + Prefix(w) + " file: " + path.string());
  std::string text(size, '\0');
  if (size != 0 && !in.read(text.data(), static_cast<std::streamsize>(size))) {
    throw std::runtime_error("Cannot read " + Prefix(w) + " file: " + path.string());
  }
  return text;
}

const json::Value& RequireMember(const json::Value& value, std::string_view key, const std::string& path,
                                 const RevisionWording& w) {
  if (!value.IsObject()) throw std::runtime_error("Expected JSON object in " + Prefix(w) + " file: " + path);
  const json::Value* member = value.Find(key);
  if (member == nullptr) throw std::runtime_error(Prefix(w) + " JSON is missing " + std::string(key) + " in " + path);
  return *member;
}

const std::string& RequireString(const json::Value& value, std::string_view key, const std::string& path,
                                 const RevisionWording& w) {
  const json::Value& member = RequireMember(value, key, path, w);
  if (!member.IsString()) throw std::runtime_error(Prefix(w) + " JSON member " + std::string(key) + " must be a string");
  return member.AsString();
}

uint64_t RequireSize(const json::Value& value, std::string_view key, const std::string& path,
                     const RevisionWording& w) {
  const json::Value& member = RequireMember(value, key, path, w);
  if (!member.IsInt64() || member.AsInt64() <= 0) {
    throw std::runtime_error(Prefix(w) + " JSON member " + std::string(key) + " must be a positive integer");
  }
  return static_cast<uint64_t>(member.AsInt64());
}

bool IsInteger(const json::Value* value, int64_t expected) {
  return value != nullptr && value->IsInt64() && value->AsInt64() == expected;
}

std::map<std::string, TensorIndexEntry, std::less<>> ReadTensorIndex(const std::filesystem::path& folder,
                                                                     const TensorIndexLimits& limits,
                                                                     const RevisionWording& w) {
  const std::filesystem::path index_path = folder / "index.json";
  const std::string path = index_path.string();
  const json::Value index = json::Parse(ReadTextFile(index_path, limits.max_index_bytes, w));
  if (RequireString(index, "format", path, w) != "rudevezu-tensors") {
    throw std::runtime_error("Unsupported " + Prefix(w) + " tensor index format");
  }
  if (!IsInteger(index.Find("format_version"), 1)) throw std::runtime_error(std::string(w.index_version));
  const json::Value* tensors = index.Find("tensors");
  if (tensors == nullptr || !tensors->IsObject() || tensors->AsObject().size() > limits.max_tensor_count) {
    throw std::runtime_error(std::string(w.index_table));
  }
  const uint64_t file_size = std::filesystem::file_size(folder / "tensors.bin");

  struct Range {
    uint64_t start, end;
    std::string name;
  };
  std::vector<Range> ranges;
  std::map<std::string, TensorIndexEntry, std::less<>> entries;
  uint64_t total = 0;
  for (const auto& [name, entry] : tensors->AsObject()) {
    if (w.check_entry_names && (name.empty() || name.find('\0') != std::string::npos || !entry.IsObject())) {
      throw std::runtime_error(Prefix(w) + " tensor index contains an invalid tensor name/entry");
    }
    TensorIndexEntry e;
    const std::string& dtype = RequireString(entry, "dtype", path, w);
    if (dtype == "float32") {
      e.dtype = StoredDtype::Float32;
    } else if (dtype == "bfloat16") {
      e.dtype = StoredDtype::BFloat16;
    } else {
      throw std::runtime_error(Prefix(w) + " tensor " + name + " has unsupported dtype " + dtype +
                               std::string(w.dtype_suffix));
    }
    const json::Value* shape = entry.Find("shape");
    if (shape == nullptr || !shape->IsArray()) throw std::runtime_error(Prefix(w) + " tensor shape must be an array: " + name);
    for (const json::Value& d : shape->AsArray()) {
      const auto extent = NonNegative(&d);
      if (!extent) throw std::runtime_error(Prefix(w) + " tensor has an invalid shape: " + name);
      e.shape.push_back(*extent);
    }
    const auto offset = NonNegative(&RequireMember(entry, "offset", path, w));
    const auto nbytes = NonNegative(&RequireMember(entry, "nbytes", path, w));
    if (!offset || !nbytes) throw std::runtime_error(Prefix(w) + " tensor has an invalid byte range: " + name);
    const uint64_t count = CheckedProduct(e.shape, name, w);
    const uint64_t width = StoredWidth(e.dtype);
    if (count > std::numeric_limits<uint64_t>::max() / width || *nbytes != count * width || *offset > file_size ||
        file_size - *offset < *nbytes) {
      throw std::runtime_error(Prefix(w) + " tensor byte range/shape mismatch: " + name);
    }
    if (*nbytes > limits.max_tensor_bytes || limits.max_tensor_bytes - *nbytes < total) {
      throw std::runtime_error(std::string(w.byte_limit));
    }
    e.offset = *offset;
    e.nbytes = *nbytes;
    ranges.push_back({*offset, *offset + *nbytes, name});
    entries.emplace(name, std::move(e));
    total += *nbytes;
  }
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
    return std::tie(a.start, a.end, a.name) < std::tie(b.start, b.end, b.name);
  });
  for (size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].start < ranges[i - 1].end) {
      std::string message = Prefix(w) + " tensor byte ranges overlap";
      if (w.overlap_names_ranges) message += ": " + ranges[i - 1].name + " and " + ranges[i].name;
      throw std::runtime_error(message);
    }
  }
  return entries;
}

std::vector<uint8_t> ReadTensorBytes(const std::filesystem::path& folder, const std::string& name,
                                     const TensorIndexEntry& entry, const RevisionWording& w) {
  std::ifstream in(folder / "tensors.bin", std::ios::binary);
  if (!in) throw std::runtime_error("Cannot open " + Prefix(w) + " tensors.bin");
  std::vector<uint8_t> bytes(entry.nbytes);
  if (entry.nbytes != 0) {
    in.seekg(static_cast<std::streamoff>(entry.offset));
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(entry.nbytes))) {
      throw std::runtime_error("Cannot read " + Prefix(w) + " tensor: " + name);
    }
  }
  return bytes;
}

std::optional<DenseCopy> CopyDenseArray(const mlx::core::array& array) {
  StoredDtype dtype;
  if (array.dtype() == mlx::core::float32) {
    dtype = StoredDtype::Float32;
  } else if (array.dtype() == mlx::core::bfloat16) {
    dtype = StoredDtype::BFloat16;
  } else {
    return std::nullopt;
  }
  const mlx::core::array dense = mlx::core::contiguous(array);
  DenseCopy copy{dtype, {}, std::vector<uint8_t>(dense.size() * StoredWidth(dtype))};
  for (int32_t d : dense.shape()) copy.shape.push_back(static_cast<uint64_t>(d));
  if (!copy.bytes.empty()) std::memcpy(copy.bytes.data(), dense.data<uint8_t>(), copy.bytes.size());
  return copy;
}

}  // namespace vez::weights::revision
