#include "zelkor_runeseg/key_trie.h"

#include <algorithm>
#include <climits>

namespace zelkor::runeseg {

bool KeyTrie::Add(std::string_view key, uint64_t value) {
  // Keys come sorted, so the new key shares the longest possible prefix with the last one
  // along path_, and everything past that prefix is new.
  size_t shared = 0;
  while (shared + 1 < path_.size() && shared < key.size() &&
         build_[path_[shared + 1]].input == static_cast<uint8_t>(key[shared])) {
    ++shared;
  }
  path_.resize(shared + 1);
  for (size_t i = shared; i < key.size(); ++i) {
    if (build_.size() >= kMaxNodes) return false;
    const auto index = static_cast<uint32_t>(build_.size());
    build_.emplace_back();
    build_.back().input = static_cast<uint8_t>(key[i]);
    BuildNode& parent = build_[path_.back()];
    if (parent.last_child == 0) {
      parent.first_child = index;
    } else {
      build_[parent.last_child].next_sibling = index;
    }
    parent.last_child = index;
    path_.push_back(index);
  }
  build_[path_.back()].final = true;
  build_[path_.back()].value = value;
  return true;
}

void KeyTrie::Finish() {
  nodes_.resize(build_.size());
  inputs_.reserve(build_.size());
  targets_.reserve(build_.size());
  for (size_t i = 0; i < build_.size(); ++i) {
    Node& node = nodes_[i];
    node.first = static_cast<uint32_t>(inputs_.size());
    node.final = build_[i].final;
    node.value = build_[i].value;
    for (uint32_t c = build_[i].first_child; c != 0; c = build_[c].next_sibling) {
      inputs_.push_back(build_[c].input);
      targets_.push_back(c);
      ++node.count;
    }
  }
  build_.clear();
  build_.shrink_to_fit();
  path_.clear();
}

int32_t KeyTrie::Longest(const uint8_t* text, size_t length, const int32_t* offsets, uint64_t* value) const {
  if (length > static_cast<size_t>(INT32_MAX)) length = INT32_MAX;
  int32_t best = 0;
  const Node* node = &nodes_[0];
  for (size_t i = 0; i < length; ++i) {
    const uint8_t* begin = inputs_.data() + node->first;
    const uint8_t* end = begin + node->count;
    const uint8_t* at = std::lower_bound(begin, end, text[i]);
    if (at == end || *at != text[i]) break;
    node = &nodes_[targets_[at - inputs_.data()]];
    if (node->final && offsets[0] < offsets[i + 1]) {
      best = static_cast<int32_t>(i + 1);
      *value = node->value;
    }
  }
  return best;
}

}  // namespace zelkor::runeseg
