// Token budgets for language-model prompts: the "cl100k_base" byte-pair encoding loaded from a
// local rank file (never fetched), and cutting a text to a number of tokens.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "go/context.h"
#include "go/error.h"

namespace engine::utils {

using BpeRanks = std::unordered_map<std::string, int>;

// Reads a rank file: one "<base64 token bytes> <rank>" per line; blank lines and lines without a
// space are skipped; a later line wins. Errors wrap their cause ("failed to read BPE file %s: …",
// "failed to decode BPE token: …", "failed to parse BPE rank: …").
go::Error LoadTiktokenBpe(const std::string& path, BpeRanks* ranks);

// The encoder: cl100k_base's splitting of text into pieces, then byte-pair merging by rank.
class BpeEncoder {
 public:
  explicit BpeEncoder(BpeRanks ranks) : ranks_(std::move(ranks)) {}
  // The tokens of `text`, each as its bytes. Special-token text is encoded as ordinary text.
  std::vector<std::string> Encode(std::string_view text) const;

 private:
  void EncodePiece(std::string_view piece, std::vector<std::string>* out) const;
  BpeRanks ranks_;
};

// cl100k_base's pre-tokenisation: contractions, letter runs with one leading non-letter, numbers
// of up to three digits, punctuation runs, and white space (exposed for tests).
std::vector<std::string> SplitCl100k(std::string_view text);

// Loads the encoder from `path` once per process; a failure is logged and leaves it absent.
void InitTiktoken(const go::Context& ctx, const std::string& path);

// `text` cut to `max_tokens` tokens (the joined bytes of the first ones; a cut may fall inside a
// character). Without an encoder: the first `max_tokens` characters when that is shorter. A
// budget of 0 or less returns the text.
std::string TruncateToMaxTokens(std::string_view text, int max_tokens);

}  // namespace engine::utils
