// Reader of FST map files (the published format, version 3). The reader checks the header,
// footer and checksum when opened, and every node access stays inside the file, so a damaged
// or hostile file is refused or yields no match, never a read outside it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace zelkor::runeseg {

class FstMap {
 public:
  // A map may share states so widely that a few bytes hold more keys than could ever be
  // walked; maps claiming more keys than this are refused, so that verifying one always ends
  // in reasonable time.
  static constexpr uint64_t kMaxKeys = uint64_t{1} << 24;

  // Checks the format of `bytes` (which must outlive the map). Nullopt when the file is too
  // short, of another version (versions 1 and 2 carry no checksum), not a map, inconsistent
  // in its footer, claims more than kMaxKeys keys, or fails its checksum.
  static std::optional<FstMap> Open(std::string_view bytes);

  // Number of keys recorded in the footer.
  uint64_t size() const { return count_; }

  // The longest key that is a prefix of text[0, length) and satisfies the offset rule of
  // zelkor_entity_longest; returns its length (0 for none) and stores its value in *value.
  int32_t Longest(const uint8_t* text, size_t length, const int32_t* offsets, uint64_t* value) const;

  // Looks up one whole key.
  std::optional<uint64_t> Get(std::string_view key) const;

  // Replaces *lengths with the length of every key that is a prefix of text[0, length),
  // shortest first.
  void Prefixes(const uint8_t* text, size_t length, std::vector<size_t>* lengths) const;

  // Visits every (key, value) in key order. Returns false when a node is damaged, the walk
  // finds more keys than the footer records, or `visit` returns false.
  bool ForEach(const std::function<bool(std::string_view key, uint64_t value)>& visit) const;

 private:
  struct Node;
  FstMap(std::string_view bytes, uint64_t root, uint64_t count) : data_(bytes), root_(root), count_(count) {}
  // Fills the root's transition table; false when the root is damaged.
  bool IndexRoot();
  // Follows text from the root; calls `final`(length, value) at every final state reached
  // after at least one byte, until it returns false.
  template <typename Final>
  void Walk(const uint8_t* text, size_t length, Final&& final) const;
  bool ReadNode(uint64_t addr, Node* node) const;
  bool Transition(const Node& node, size_t i, uint8_t* input, uint64_t* output, uint64_t* target) const;
  bool FindInput(const Node& node, uint8_t input, size_t* index) const;

  std::string_view data_;
  uint64_t root_;
  uint64_t count_;
  // Every lookup starts at the root, so its transitions are decoded once: for each input
  // byte the target (kNoTarget when absent) and the output.
  static constexpr uint64_t kNoTarget = UINT64_MAX;
  std::array<uint64_t, 256> root_target_{};
  std::array<uint64_t, 256> root_output_{};
};

}  // namespace zelkor::runeseg
