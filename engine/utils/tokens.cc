#include "engine/utils/tokens.h"

#include <openssl/evp.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <climits>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "engine/tools/log/log.h"
#include "engine/utils/text.h"

namespace engine::utils {

namespace {

bool Base64Decode(const std::string& in, std::string* out) {
  if (in.size() % 4 != 0) return false;
  std::string buf(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buf.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return false;
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') ++pad;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
  buf.resize(static_cast<size_t>(n) - pad);
  *out = std::move(buf);
  return true;
}

}  // namespace

go::Error LoadTiktokenBpe(const std::string& path, BpeRanks* ranks) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return go::Errorf("failed to read BPE file %s: %w", path, go::Errorf("open %s: no such file or directory", path));
  std::stringstream content;
  content << in.rdbuf();
  BpeRanks result;
  std::string line;
  while (std::getline(content, line)) {
    line = TrimSpace(line);
    if (line.empty()) continue;
    size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    std::string token;
    if (!Base64Decode(line.substr(0, space), &token)) {
      return go::Errorf("failed to decode BPE token: %w", go::New("illegal base64 data"));
    }
    std::string rank_text = line.substr(space + 1);
    char* end = nullptr;
    errno = 0;
    long rank = std::strtol(rank_text.c_str(), &end, 10);
    if (rank_text.empty() || *end != '\0' || errno == ERANGE || rank > INT_MAX || rank < INT_MIN) {
      return go::Errorf("failed to parse BPE rank: %w",
                        go::Errorf("strconv.Atoi: parsing %q: invalid syntax", rank_text));
    }
    result[token] = static_cast<int>(rank);
  }
  *ranks = std::move(result);
  return go::Error();
}

namespace {

bool IsLetter(UChar32 c) { return U_GET_GC_MASK(c) & U_GC_L_MASK; }
bool IsNumber(UChar32 c) { return U_GET_GC_MASK(c) & U_GC_N_MASK; }
bool IsSpace(UChar32 c) { return u_isUWhiteSpace(c); }
bool IsNewline(UChar32 c) { return c == '\r' || c == '\n'; }

}  // namespace

std::vector<std::string> SplitCl100k(std::string_view text) {
  // Decode once; positions below are character indexes.
  DecodedText decoded = DecodeUtf8(text);
  const std::vector<int32_t>& cs = decoded.runes;
  const std::vector<size_t>& offsets = decoded.offsets;
  const size_t n = cs.size();
  std::vector<std::string> pieces;
  size_t i = 0;
  auto lower = [](UChar32 c) { return c < 128 ? static_cast<UChar32>(std::tolower(c)) : c; };
  while (i < n) {
    size_t end = 0;
    UChar32 c = cs[i];
    // 's 't 're 've 'm 'll 'd, in any case.
    if (c == '\'' && i + 1 < n) {
      UChar32 a = lower(cs[i + 1]), b = i + 2 < n ? lower(cs[i + 2]) : 0;
      if (a == 's' || a == 't' || a == 'm' || a == 'd') {
        end = i + 2;
      } else if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) {
        end = i + 3;
      }
    }
    // [^\r\n\p{L}\p{N}]?\p{L}+
    if (!end) {
      size_t j = i;
      if (!IsLetter(c) && !IsNewline(c) && !IsNumber(c) && i + 1 < n && IsLetter(cs[i + 1])) j = i + 1;
      if (IsLetter(cs[j])) {
        while (j < n && IsLetter(cs[j])) ++j;
        end = j;
      }
    }
    // \p{N}{1,3}
    if (!end && IsNumber(c)) {
      size_t j = i;
      while (j < n && j < i + 3 && IsNumber(cs[j])) ++j;
      end = j;
    }
    // " ?[^\s\p{L}\p{N}]+[\r\n]*"
    if (!end) {
      size_t j = i;
      if (c == ' ') ++j;
      size_t k = j;
      while (k < n && !IsSpace(cs[k]) && !IsLetter(cs[k]) && !IsNumber(cs[k])) ++k;
      if (k > j) {
        while (k < n && IsNewline(cs[k])) ++k;
        end = k;
      }
    }
    if (!end && IsSpace(c)) {
      size_t run = i;
      while (run < n && IsSpace(cs[run])) ++run;
      // \s*[\r\n]+ : up to the last line break of the run.
      size_t last_newline = n;
      for (size_t k = i; k < run; ++k) {
        if (IsNewline(cs[k])) last_newline = k;
      }
      if (last_newline != n) {
        end = last_newline + 1;
      } else if (run == n) {
        end = run;  // \s+(?!\S) at the end of the text
      } else if (run - i > 1) {
        end = run - 1;  // \s+(?!\S): leave the last space to the next piece
      } else {
        end = run;  // \s+
      }
    }
    if (!end) end = i + 1;
    pieces.emplace_back(text.substr(offsets[i], offsets[end] - offsets[i]));
    i = end;
  }
  return pieces;
}

void BpeEncoder::EncodePiece(std::string_view piece, std::vector<std::string>* out) const {
  if (ranks_.count(std::string(piece))) {
    out->emplace_back(piece);
    return;
  }
  // Boundaries between parts; merge the adjacent pair of lowest rank until none is known.
  std::vector<size_t> bounds;
  for (size_t k = 0; k <= piece.size(); ++k) bounds.push_back(k);
  for (;;) {
    int best = INT_MAX;
    size_t best_at = 0;
    for (size_t k = 0; k + 2 < bounds.size(); ++k) {
      auto it = ranks_.find(std::string(piece.substr(bounds[k], bounds[k + 2] - bounds[k])));
      if (it != ranks_.end() && it->second < best) {
        best = it->second;
        best_at = k;
      }
    }
    if (best == INT_MAX) break;
    bounds.erase(bounds.begin() + static_cast<std::ptrdiff_t>(best_at) + 1);
  }
  for (size_t k = 0; k + 1 < bounds.size(); ++k) out->emplace_back(piece.substr(bounds[k], bounds[k + 1] - bounds[k]));
}

std::vector<std::string> BpeEncoder::Encode(std::string_view text) const {
  std::vector<std::string> tokens;
  for (const std::string& piece : SplitCl100k(text)) EncodePiece(piece, &tokens);
  return tokens;
}

namespace {
std::once_flag g_once;
std::unique_ptr<BpeEncoder> g_encoder;
}  // namespace

void InitTiktoken(const go::Context& ctx, const std::string& path) {
  std::call_once(g_once, [&] {
    BpeRanks ranks;
    if (go::Error err = LoadTiktokenBpe(path, &ranks)) {
      log::ErrorWithContextf(ctx, "failed to load tiktoken encoding from %s: %+v", path, err);
      return;
    }
    g_encoder = std::make_unique<BpeEncoder>(std::move(ranks));
    log::InfoWithContextf(ctx, "loaded tiktoken cl100k_base from %s", path);
  });
}

std::string TruncateToMaxTokens(std::string_view text, int max_tokens) {
  if (max_tokens <= 0) return std::string(text);
  if (g_encoder) {
    std::vector<std::string> tokens = g_encoder->Encode(text);
    if (tokens.size() <= static_cast<size_t>(max_tokens)) return std::string(text);
    std::string out;
    for (int k = 0; k < max_tokens; ++k) out += tokens[static_cast<size_t>(k)];
    return out;
  }
  // Without the encoder, a character stands for a token.
  size_t chars = 0;
  size_t cut = text.size();
  for (size_t k = 0; k < text.size(); ++k) {
    if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) {
      if (chars == static_cast<size_t>(max_tokens)) cut = k;
      ++chars;
    }
  }
  if (static_cast<size_t>(max_tokens) < text.size() && static_cast<size_t>(max_tokens) < chars) {
    return std::string(text.substr(0, cut));
  }
  return std::string(text);
}

}  // namespace engine::utils
