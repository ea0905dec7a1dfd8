// An entity dictionary in memory: the FST map from case-folded names to term records, and the
// terms file, both read whole and verified once. Shared process-wide: opening a (root, id)
// that some handle still holds returns the same dictionary.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelkor_runeseg/fst_map.h"

namespace zelkor::runeseg {

// Keys are filtered by their first three bytes and, when at least this long, by their first
// kLongPrefix bytes.
constexpr size_t kLongPrefix = 6;

// Largest accepted size of either dictionary file.
constexpr uint64_t kMaxDictionaryFile = 64ull << 20;

class Dictionary {
 public:
  // Loads and verifies root/id; null on any failure. Shared while any pointer lives.
  static std::shared_ptr<const Dictionary> Open(const std::string& root, const std::string& id);

  // Reads one dictionary file whole: nullopt when it is missing, unreadable or too large.
  static std::optional<std::string> Read(const std::string& path);

  const FstMap& map() const { return *map_; }
  // Same result as map().Longest; most text positions begin no key at all, and a filter of
  // the keys' first three bytes answers those without walking the map.
  int32_t Longest(const uint8_t* text, size_t length, const int32_t* offsets, uint64_t* value) const;
  // The term of a record, or false.
  bool Term(uint64_t record, std::string_view* term) const;

 private:
  Dictionary() = default;
  std::string fst_;
  std::string terms_;
  std::optional<FstMap> map_;
  std::vector<uint64_t> prefix_bits_;       // hashed first three bytes of every key
  // Whole keys of 3 to kLongPrefix - 1 bytes, by length, and the first kLongPrefix bytes of
  // the longer ones, hashed.
  std::array<std::vector<uint64_t>, kLongPrefix - 3> short_key_bits_;
  std::vector<uint64_t> long_prefix_bits_;
  bool short_keys_ = false;                 // some key is shorter than three bytes
};

// True when `id` is 64 characters of 0-9 and a-f.
bool IsDictionaryId(std::string_view id);

}  // namespace zelkor::runeseg
