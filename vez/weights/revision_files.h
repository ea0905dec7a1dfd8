// The file layer shared by the two kinds of task-adapter revision (initial recurrent states and
// per-layer embeddings): bounded text reads, the JSON member checks, the "rudevezu-tensors" index
// of a revision folder with its byte ranges into "tensors.bin", reads of single tensors, and host
// copies of the dense arrays of a .vez cache.
//
// Both kinds word their errors after their own component ("GDN-state ...", "RudevEZU ..."), and
// the two index readers differ in a few messages and checks; `RevisionWording` carries those
// differences so the validation itself exists once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mlx/array.h"
#include "vez/core/json.h"

namespace vez::weights::revision {

struct RevisionWording {
  std::string_view component;          // "GDN-state" or "RudevEZU"
  std::string_view index_version;      // message of an index "format_version" other than 1
  std::string_view index_table;        // message of a bad or oversized "tensors" table
  bool check_entry_names = false;      // refuse empty names, zero bytes and non-object entries
  std::string_view dtype_suffix;       // appended to the unsupported-dtype message
  std::string_view byte_limit;         // message when the entries pass the byte limit
  bool overlap_names_ranges = false;   // name both ranges in the overlap message
};

// Element dtypes a revision stores; the values are those of the host tensors' enumerations.
enum class StoredDtype : uint8_t { BFloat16 = 0, Float32 = 1 };

inline uint64_t StoredWidth(StoredDtype d) { return d == StoredDtype::BFloat16 ? 2 : 4; }

// Product of the dimensions from 1; fails with "<component> tensor shape overflows size_t: " +
// label when it passes 64 bits. A zero dimension makes it 0.
uint64_t CheckedProduct(const std::vector<uint64_t>& shape, std::string_view label, const RevisionWording& w);

// The elements as float32: float32 copied, bfloat16 widened exactly. `bytes` must hold `count`
// elements (the caller checks).
std::vector<float> WidenToFloat32(StoredDtype dtype, const std::vector<uint8_t>& bytes, uint64_t count);

// The whole file, refused when larger than `limit` bytes.
std::string ReadTextFile(const std::filesystem::path& path, uint64_t limit, const RevisionWording& w);

// The object member `key`; path names the file the text came from.
const core::json::Value& RequireMember(const core::json::Value& value, std::string_view key, const std::string& path,
                                       const RevisionWording& w);
const std::string& RequireString(const core::json::Value& value, std::string_view key, const std::string& path,
                                 const RevisionWording& w);
// An integer above 0.
uint64_t RequireSize(const core::json::Value& value, std::string_view key, const std::string& path,
                     const RevisionWording& w);
// True when the member exists and is the integer `expected`.
bool IsInteger(const core::json::Value* value, int64_t expected);

struct TensorIndexEntry {
  StoredDtype dtype = StoredDtype::Float32;
  std::vector<uint64_t> shape;
  uint64_t offset = 0;
  uint64_t nbytes = 0;
};

struct TensorIndexLimits {
  uint64_t max_index_bytes = 0;
  uint64_t max_tensor_count = 0;
  uint64_t max_tensor_bytes = 0;
};

// Reads and validates `folder`/"index.json" against `folder`/"tensors.bin": dtypes, shapes, byte
// ranges inside the file, the byte limit over every entry and no two ranges overlapping.
std::map<std::string, TensorIndexEntry, std::less<>> ReadTensorIndex(const std::filesystem::path& folder,
                                                                     const TensorIndexLimits& limits,
                                                                     const RevisionWording& w);

// The entry's bytes of `folder`/"tensors.bin" (a fresh open per tensor).
std::vector<uint8_t> ReadTensorBytes(const std::filesystem::path& folder, const std::string& name,
                                     const TensorIndexEntry& entry, const RevisionWording& w);

struct DenseCopy {
  StoredDtype dtype;
  std::vector<uint64_t> shape;
  std::vector<uint8_t> bytes;
};

// A host copy of an evaluated float32 or bfloat16 array; nullopt for any other dtype.
std::optional<DenseCopy> CopyDenseArray(const mlx::core::array& array);

}  // namespace vez::weights::revision
