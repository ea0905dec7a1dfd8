#include "zelkor_runeseg/fst_map.h"

#include <climits>
#include <string>
#include <vector>

#include "zelkor_runeseg/crc32c.h"
#include "zelkor_runeseg/fst_format.h"

namespace zelkor::runeseg {

using fst::ReadLe;

// One decoded node. Positions are byte addresses in the file; `start` is the state byte (the
// node's address) and `end` the lowest byte the node occupies.
struct FstMap::Node {
  enum Kind { kEmptyFinal, kOneTransNext, kOneTrans, kAnyTrans } kind = kEmptyFinal;
  uint64_t start = 0;
  uint64_t end = 0;
  bool is_final = false;
  uint64_t final_output = 0;
  size_t ntrans = 0;
  size_t tsize = 0;   // bytes per transition address delta
  size_t osize = 0;   // bytes per output
  size_t ntrans_len = 0;
  size_t index_size = 0;
  uint8_t input = 0;  // one-transition nodes
  uint64_t output = 0;
  uint64_t target = 0;
};

std::optional<FstMap> FstMap::Open(std::string_view bytes) {
  if (bytes.size() < fst::kMinFileSize) return std::nullopt;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  if (ReadLe(p, 8) != fst::kVersion) return std::nullopt;
  if (ReadLe(p + 8, 8) != 0) return std::nullopt;  // type 0: a map (or set) of byte keys
  const uint32_t stored = static_cast<uint32_t>(ReadLe(p + n - 4, 4));
  if (MaskCrc32c(Crc32c(p, n - 4)) != stored) return std::nullopt;
  const uint64_t count = ReadLe(p + n - 20, 8);
  if (count > kMaxKeys) return std::nullopt;
  const uint64_t root = ReadLe(p + n - 12, 8);
  // The root is the last node written: its state byte sits just before the footer. Only the
  // map holding nothing but the empty key has its root at the empty address.
  if (root == fst::kEmptyAddress) {
    if (n != fst::kMinFileSize) return std::nullopt;
  } else if (root != n - fst::kFooterSize - 1) {
    return std::nullopt;
  }
  FstMap map(bytes, root, count);
  if (!map.IndexRoot()) return std::nullopt;
  return map;
}

bool FstMap::IndexRoot() {
  root_target_.fill(kNoTarget);
  root_output_.fill(0);
  Node node;
  if (!ReadNode(root_, &node)) return false;
  for (size_t i = 0; i < node.ntrans; ++i) {
    uint8_t input;
    uint64_t out, target;
    if (!Transition(node, i, &input, &out, &target)) return false;
    if (target != fst::kEmptyAddress && target >= node.end) return false;
    root_target_[input] = target;
    root_output_[input] = out;
  }
  return true;
}

template <typename Final>
void FstMap::Walk(const uint8_t* text, size_t length, Final&& final) const {
  if (length == 0 || root_target_[text[0]] == kNoTarget) return;
  Node node;
  if (!ReadNode(root_target_[text[0]], &node)) return;
  uint64_t sum = root_output_[text[0]];
  for (size_t i = 1;; ++i) {
    if (node.is_final && !final(i, sum + node.final_output)) return;
    if (i >= length) return;
    size_t t;
    uint8_t input;
    uint64_t out, target;
    if (!FindInput(node, text[i], &t) || !Transition(node, t, &input, &out, &target)) return;
    // Targets lie below their node, so a walk always ends.
    if (target != fst::kEmptyAddress && target >= node.end) return;
    sum += out;
    if (!ReadNode(target, &node)) return;
  }
}

bool FstMap::ReadNode(uint64_t addr, Node* node) const {
  *node = Node{};
  if (addr == fst::kEmptyAddress) {
    node->kind = Node::kEmptyFinal;
    node->is_final = true;
    return true;
  }
  const auto* d = reinterpret_cast<const uint8_t*>(data_.data());
  const int64_t low = static_cast<int64_t>(fst::kHeaderSize);
  if (addr < fst::kHeaderSize || addr >= data_.size() - fst::kFooterSize) return false;
  const int64_t start = static_cast<int64_t>(addr);
  const uint8_t state = d[addr];
  node->start = addr;
  auto common_input = [](uint8_t idx) { return static_cast<uint8_t>(fst::kCommonInputs[idx - 1]); };

  switch (state >> 6) {
    case 0b11: {  // one transition to the node written just before, output zero
      node->kind = Node::kOneTransNext;
      node->ntrans = 1;
      const uint8_t common = state & 0x3F;
      const int64_t end = start - (common ? 0 : 1);
      if (end - 1 < low) return false;
      node->input = common ? common_input(common) : d[start - 1];
      node->end = static_cast<uint64_t>(end);
      node->target = static_cast<uint64_t>(end - 1);
      return true;
    }
    case 0b10: {  // one transition
      node->kind = Node::kOneTrans;
      node->ntrans = 1;
      const uint8_t common = state & 0x3F;
      const int64_t input_len = common ? 0 : 1;
      const int64_t sizes_at = start - input_len - 1;
      if (sizes_at < low) return false;
      const uint8_t sizes = d[sizes_at];
      node->tsize = sizes >> 4;
      node->osize = sizes & 0x0F;
      if (node->tsize > 8 || node->osize > 8) return false;
      const int64_t end = sizes_at - static_cast<int64_t>(node->tsize) - static_cast<int64_t>(node->osize);
      if (end < low) return false;
      node->end = static_cast<uint64_t>(end);
      node->input = common ? common_input(common) : d[start - 1];
      node->output = node->osize ? ReadLe(d + end, node->osize) : 0;
      const uint64_t delta = ReadLe(d + sizes_at - node->tsize, node->tsize);
      if (delta != fst::kEmptyAddress && (delta > node->end || node->end - delta < fst::kHeaderSize)) return false;
      node->target = delta == fst::kEmptyAddress ? fst::kEmptyAddress : node->end - delta;
      return true;
    }
    default: {  // any number of transitions
      node->kind = Node::kAnyTrans;
      node->is_final = (state & 0x40) != 0;
      size_t ntrans = state & 0x3F;
      node->ntrans_len = ntrans ? 0 : 1;
      if (ntrans == 0) {
        if (start - 1 < low) return false;
        ntrans = d[start - 1];
        if (ntrans == 1) ntrans = 256;  // one transition is always held in the state byte
      }
      node->ntrans = ntrans;
      const int64_t sizes_at = start - static_cast<int64_t>(node->ntrans_len) - 1;
      if (sizes_at < low) return false;
      const uint8_t sizes = d[sizes_at];
      node->tsize = sizes >> 4;
      node->osize = sizes & 0x0F;
      if (node->tsize > 8 || node->osize > 8) return false;
      node->index_size = ntrans > fst::kTransIndexThreshold ? 256 : 0;
      const int64_t total_trans = static_cast<int64_t>(ntrans + ntrans * node->tsize + node->index_size);
      const int64_t outputs = static_cast<int64_t>(ntrans * node->osize);
      const int64_t final_size = node->is_final ? static_cast<int64_t>(node->osize) : 0;
      const int64_t end = sizes_at - total_trans - outputs - final_size;
      if (end < low) return false;
      node->end = static_cast<uint64_t>(end);
      if (node->is_final && node->osize) node->final_output = ReadLe(d + end, node->osize);
      return true;
    }
  }
}

bool FstMap::Transition(const Node& node, size_t i, uint8_t* input, uint64_t* output, uint64_t* target) const {
  if (i >= node.ntrans) return false;
  if (node.kind != Node::kAnyTrans) {
    *input = node.input;
    *output = node.output;
    *target = node.target;
    return true;
  }
  const auto* d = reinterpret_cast<const uint8_t*>(data_.data());
  // Layout below the pack-size byte, going down: [index], inputs (last transition first),
  // address deltas, outputs, [final output]. ReadNode has checked that all of it lies above
  // node.end.
  const uint64_t below_sizes = node.start - node.ntrans_len - 1 - node.index_size;
  *input = d[below_sizes - i - 1];
  const uint64_t delta_at = below_sizes - node.ntrans - (i + 1) * node.tsize;
  const uint64_t delta = ReadLe(d + delta_at, node.tsize);
  if (delta == fst::kEmptyAddress) {
    *target = fst::kEmptyAddress;
  } else {
    if (delta > node.end || node.end - delta < fst::kHeaderSize) return false;
    *target = node.end - delta;
  }
  if (node.osize == 0) {
    *output = 0;
  } else {
    const uint64_t trans_bytes = node.ntrans + node.ntrans * node.tsize + node.index_size;
    const uint64_t out_at = node.start - node.ntrans_len - 1 - trans_bytes - (i + 1) * node.osize;
    *output = ReadLe(d + out_at, node.osize);
  }
  return true;
}

bool FstMap::FindInput(const Node& node, uint8_t input, size_t* index) const {
  switch (node.kind) {
    case Node::kEmptyFinal:
      return false;
    case Node::kOneTransNext:
    case Node::kOneTrans:
      *index = 0;
      return node.input == input;
    case Node::kAnyTrans:
      break;
  }
  const auto* d = reinterpret_cast<const uint8_t*>(data_.data());
  const uint64_t below_sizes = node.start - node.ntrans_len - 1;
  if (node.index_size) {
    const size_t i = d[below_sizes - node.index_size + input];
    if (i >= node.ntrans) return false;
    *index = i;
    return true;
  }
  const uint8_t* inputs = d + below_sizes - node.ntrans;
  for (size_t p = 0; p < node.ntrans; ++p) {
    if (inputs[p] == input) {
      *index = node.ntrans - p - 1;
      return true;
    }
  }
  return false;
}

int32_t FstMap::Longest(const uint8_t* text, size_t length, const int32_t* offsets, uint64_t* value) const {
  int32_t best = 0;
  if (length > static_cast<size_t>(INT32_MAX)) length = INT32_MAX;
  Walk(text, length, [&](size_t n, uint64_t v) {
    if (offsets[0] < offsets[n]) {
      best = static_cast<int32_t>(n);
      *value = v;
    }
    return true;
  });
  return best;
}

void FstMap::Prefixes(const uint8_t* text, size_t length, std::vector<size_t>* lengths) const {
  lengths->clear();
  Walk(text, length, [&](size_t n, uint64_t) {
    lengths->push_back(n);
    return true;
  });
}

std::optional<uint64_t> FstMap::Get(std::string_view key) const {
  Node node;
  if (!ReadNode(root_, &node)) return std::nullopt;
  uint64_t sum = 0;
  for (unsigned char c : key) {
    size_t t;
    uint8_t input;
    uint64_t out, target;
    if (!FindInput(node, c, &t) || !Transition(node, t, &input, &out, &target)) return std::nullopt;
    if (target != fst::kEmptyAddress && target >= node.end) return std::nullopt;
    sum += out;
    if (!ReadNode(target, &node)) return std::nullopt;
  }
  if (!node.is_final) return std::nullopt;
  return sum + node.final_output;
}

bool FstMap::ForEach(const std::function<bool(std::string_view key, uint64_t value)>& visit) const {
  struct Frame {
    Node node;
    size_t next = 0;
    uint64_t sum = 0;
  };
  std::vector<Frame> stack;
  std::string key;
  Frame root;
  if (!ReadNode(root_, &root.node)) return false;
  uint64_t seen = 0;
  if (root.node.is_final) {
    if (++seen > count_ || !visit(key, root.node.final_output)) return false;
  }
  stack.push_back(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.node.ntrans) {
      stack.pop_back();
      if (!key.empty()) key.pop_back();
      continue;
    }
    uint8_t input;
    uint64_t out, target;
    if (!Transition(top.node, top.next++, &input, &out, &target)) return false;
    if (target != fst::kEmptyAddress && target >= top.node.end) return false;
    Frame child;
    child.sum = top.sum + out;
    if (!ReadNode(target, &child.node)) return false;
    key.push_back(static_cast<char>(input));
    if (child.node.is_final) {
      if (++seen > count_ || !visit(key, child.sum + child.node.final_output)) return false;
    }
    stack.push_back(child);  // `top` is not used past this point
  }
  return seen == count_;
}

}  // namespace zelkor::runeseg
