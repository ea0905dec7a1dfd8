// The keys of an entity dictionary unpacked into a byte trie held in memory. The tokenizer
// looks for a name at nearly every character of every text; walking the packed map means
// decoding a node at every byte, while the trie is a few array reads per byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zelkor::runeseg {

class KeyTrie {
 public:
  // Unpacking stops (and Add returns false) past this many trie nodes: a packed map shares
  // suffixes that the trie would have to copy, and such a map is walked packed instead.
  static constexpr size_t kMaxNodes = size_t{1} << 22;

  // Adds one key with its value; keys must come in increasing byte order, each once.
  bool Add(std::string_view key, uint64_t value);
  // Lays the trie out for lookups; call once after the last Add.
  void Finish();

  // Same contract as FstMap::Longest: the longest key that is a prefix of text[0, length)
  // and ends where offsets[n] > offsets[0]; its length (0 for none), its value in *value.
  int32_t Longest(const uint8_t* text, size_t length, const int32_t* offsets, uint64_t* value) const;

 private:
  // While adding, children are chained: first and last child, next sibling (0 for none;
  // node 0, the root, is never anyone's child).
  struct BuildNode {
    uint32_t first_child = 0;
    uint32_t last_child = 0;
    uint32_t next_sibling = 0;
    uint8_t input = 0;
    bool final = false;
    uint64_t value = 0;
  };
  struct Node {
    uint32_t first = 0;  // index of its first child in inputs_/targets_
    uint16_t count = 0;
    bool final = false;
    uint64_t value = 0;
  };

  std::vector<BuildNode> build_{BuildNode{}};
  std::vector<uint32_t> path_{0};  // nodes along the last key added
  std::vector<Node> nodes_;
  std::vector<uint8_t> inputs_;
  std::vector<uint32_t> targets_;
};

}  // namespace zelkor::runeseg
