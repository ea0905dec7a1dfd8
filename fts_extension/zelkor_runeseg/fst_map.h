// Reader of FST map files (the published format, version 3). The reader checks the header,
// footer and checksum when opened, and every node access stays inside the file, so a damaged
// or hostile file is refused or yields no match, never a read outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace zelkor::runeseg {

class FstMap {
 public:
  // Checks the format of `bytes` (which must outlive the map). Nullopt when the file is too
  // short, of another version (versions 1 and 2 carry no checksum), not a map, inconsistent
  // in its footer, or fails its checksum.
  static std::optional<FstMap> Open(std::string_view bytes);

  // Number of keys recorded in the footer.
  uint64_t size() const { return count_; }

  // The longest key that is a prefix of text[0, length) and satisfies the offset rule of
  // zelkor_entity_longest; returns its length (0 for none) and stores its value in *value.
  int32_t Longest(const uint8_t* text, size_t length, const int32_t* offsets, uint64_t* value) const;

  // Looks up one whole key.
  std::optional<uint64_t> Get(std::string_view key) const;

  // Visits every (key, value) in key order. Returns false when a node is damaged, the walk
  // finds more keys than the footer records, or `visit` returns false.
  bool ForEach(const std::function<bool(std::string_view key, uint64_t value)>& visit) const;

 private:
  struct Node;
  FstMap(std::string_view bytes, uint64_t root, uint64_t count) : data_(bytes), root_(root), count_(count) {}
  bool ReadNode(uint64_t addr, Node* node) const;
  bool Transition(const Node& node, size_t i, uint8_t* input, uint64_t* output, uint64_t* target) const;
  bool FindInput(const Node& node, uint8_t input, size_t* index) const;

  std::string_view data_;
  uint64_t root_;
  uint64_t count_;
};

}  // namespace zelkor::runeseg
