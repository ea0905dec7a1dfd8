// Building blocks shared by the library's byte-level BPE tokenizers: the merge key, and the
// steps that finish a vocabulary once its entries are in. They are templates over the
// tokenizer's private state, which must have the members token_to_id, id_to_token,
// merge_ranks, added_tokens, special_tokens and special_mask.
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vez::tokenization {

// Left symbol, a line feed, right symbol: a byte that never occurs inside a byte-level symbol.
inline std::string MergeKey(std::string_view left, std::string_view right) {
  std::string key;
  key.reserve(left.size() + 1 + right.size());
  key.append(left);
  key.push_back('\n');
  key.append(right);
  return key;
}

// A merge line "left right" (split at the first space). The first rank given to a key stays.
template <typename Impl>
void AddMerge(Impl& impl, std::string_view text, int32_t rank) {
  size_t space = text.find(' ');
  if (text.empty() || space == std::string_view::npos) {
    throw std::runtime_error("Invalid BPE merge entry: " + std::string(text));
  }
  impl.merge_ranks.emplace(MergeKey(text.substr(0, space), text.substr(space + 1)), rank);
}

template <typename Impl>
void AddSpecialToken(Impl& impl, const std::string& content) {
  if (std::find(impl.added_tokens.begin(), impl.added_tokens.end(), content) == impl.added_tokens.end()) {
    impl.added_tokens.push_back(content);
  }
  if (std::find(impl.special_tokens.begin(), impl.special_tokens.end(), content) == impl.special_tokens.end()) {
    impl.special_tokens.push_back(content);
  }
}

// Sizes the id tables to `largest_id` + 1, fills them from token_to_id, marks the special ids
// and orders the added tokens longest first for whole-token matching.
template <typename Impl>
void FinalizeTokenizerMetadata(Impl& impl, int64_t largest_id) {
  if (largest_id < 0) throw std::runtime_error("Qwen35Tokenizer vocabulary is empty");
  const auto size = static_cast<size_t>(largest_id) + 1;
  impl.id_to_token.resize(size);
  impl.special_mask.assign(size, false);
  for (const auto& [text, id] : impl.token_to_id) {
    if (id >= 0 && id <= largest_id) impl.id_to_token[static_cast<size_t>(id)] = text;
  }
  for (const std::string& content : impl.special_tokens) {
    auto it = impl.token_to_id.find(content);
    if (it != impl.token_to_id.end() && it->second >= 0 && it->second <= largest_id) {
      impl.special_mask[static_cast<size_t>(it->second)] = true;
    }
  }
  std::stable_sort(impl.added_tokens.begin(), impl.added_tokens.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

}  // namespace vez::tokenization
