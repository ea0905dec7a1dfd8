#include "zelkor_runeseg/fst_builder.h"

#include <algorithm>

#include "zelkor_runeseg/crc32c.h"
#include "zelkor_runeseg/fst_format.h"

namespace zelkor::runeseg {

FstBuilder::FstBuilder() {
  Put(fst::kVersion, 8);
  Put(0, 8);  // type: map
  stack_.emplace_back();
}

void FstBuilder::Put(uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

bool FstBuilder::Add(std::string_view key, uint64_t value) {
  if (key.empty() || (count_ > 0 && key <= std::string_view(last_key_))) return false;
  size_t prefix = 0;
  while (prefix < key.size() && prefix < last_key_.size() && key[prefix] == last_key_[prefix]) ++prefix;
  FreezeTo(prefix);
  for (size_t i = prefix; i < key.size(); ++i) {
    stack_.back().pending_input = static_cast<uint8_t>(key[i]);
    stack_.emplace_back();
  }
  stack_.back().is_final = true;
  stack_.back().final_output = value;
  last_key_.assign(key);
  ++count_;
  return true;
}

void FstBuilder::FreezeTo(size_t depth) {
  while (stack_.size() > depth + 1) {
    Pending node = std::move(stack_.back());
    stack_.pop_back();
    uint64_t addr = Compile(node);
    Pending& parent = stack_.back();
    parent.trans.push_back({static_cast<uint8_t>(parent.pending_input), addr});
    parent.pending_input = -1;
  }
}

uint64_t FstBuilder::Compile(const Pending& node) {
  if (node.is_final && node.trans.empty() && node.final_output == 0) return fst::kEmptyAddress;
  std::string sig;
  sig.push_back(node.is_final ? 1 : 0);
  sig.append(reinterpret_cast<const char*>(&node.final_output), 8);
  for (const Trans& t : node.trans) {
    sig.push_back(static_cast<char>(t.input));
    sig.append(reinterpret_cast<const char*>(&t.target), 8);
  }
  if (auto it = registry_.find(sig); it != registry_.end()) return it->second;

  const uint64_t addr = out_.size();
  auto delta_of = [&](uint64_t target) { return target == fst::kEmptyAddress ? 0 : addr - target; };
  if (node.trans.size() == 1 && !node.is_final) {
    const Trans& t = node.trans[0];
    const uint8_t common = fst::CommonIndex(t.input);
    if (t.target == last_addr_) {
      if (!common) out_.push_back(static_cast<char>(t.input));
      out_.push_back(static_cast<char>(0xC0 | common));
    } else {
      const uint64_t delta = delta_of(t.target);
      const uint8_t tsize = fst::PackSize(delta);
      Put(delta, tsize);
      out_.push_back(static_cast<char>(tsize << 4));  // no output
      if (!common) out_.push_back(static_cast<char>(t.input));
      out_.push_back(static_cast<char>(0x80 | common));
    }
  } else {
    const size_t n = node.trans.size();
    uint8_t tsize = 0;
    for (const Trans& t : node.trans) tsize = std::max(tsize, fst::PackSize(delta_of(t.target)));
    const bool any_outs = node.final_output != 0;
    const uint8_t osize = any_outs ? fst::PackSize(node.final_output) : 0;
    if (any_outs) {
      if (node.is_final) Put(node.final_output, osize);
      for (size_t i = 0; i < n; ++i) Put(0, osize);  // transition outputs are all zero
    }
    for (size_t i = n; i-- > 0;) Put(delta_of(node.trans[i].target), tsize);
    for (size_t i = n; i-- > 0;) out_.push_back(static_cast<char>(node.trans[i].input));
    if (n > fst::kTransIndexThreshold) {
      std::string index(256, static_cast<char>(0xFF));
      for (size_t i = 0; i < n; ++i) index[node.trans[i].input] = static_cast<char>(i);
      out_ += index;
    }
    out_.push_back(static_cast<char>((tsize << 4) | osize));
    uint8_t state = node.is_final ? 0x40 : 0x00;
    if (n >= 1 && n <= 0x3F) {
      state |= static_cast<uint8_t>(n);
    } else {
      out_.push_back(static_cast<char>(n == 256 ? 1 : n));
    }
    out_.push_back(static_cast<char>(state));
  }
  last_addr_ = out_.size() - 1;
  registry_.emplace(std::move(sig), last_addr_);
  return last_addr_;
}

std::string FstBuilder::Finish() {
  FreezeTo(0);
  const uint64_t root = Compile(stack_.back());
  stack_.clear();
  Put(count_, 8);
  Put(root, 8);
  const uint32_t sum = MaskCrc32c(Crc32c(reinterpret_cast<const uint8_t*>(out_.data()), out_.size()));
  Put(sum, 4);
  return std::move(out_);
}

}  // namespace zelkor::runeseg
