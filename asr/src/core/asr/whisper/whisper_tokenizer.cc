#include "asr/src/core/asr/whisper/whisper_tokenizer.h"

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>

#include "vez/core/json.h"
#include "vez/core/utf8.h"
#include "vez/tokenization/byte_level.h"
#include "vez/weights/affine_quantized_cache.h"

namespace asr::whisper {

namespace json = vez::core::json;

namespace {

constexpr int64_t kFirstLanguageId = 50259;
constexpr int64_t kLastLanguageId = 50357;

// The byte-encoder string of every byte value, built once per process.
const std::array<std::string, 256>& ByteEncoder() {
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> strings;
    const auto& tables = vez::tokenization::ByteLevelTables();
    for (int b = 0; b < 256; ++b) vez::core::AppendUtf8(strings[b], tables.to_codepoint[b]);
    return strings;
  }();
  return table;
}

std::string PairKey(const std::string& a, const std::string& b) {
  std::string key = a;
  key.push_back('\0');
  key += b;
  return key;
}

bool IsSpecial(const std::string& token) {
  return token.size() >= 4 && token.compare(0, 2, "<|") == 0 && token.compare(token.size() - 2, 2, "|>") == 0;
}

// The symbols suppressed as non-speech, as plain UTF-8 text.
const std::vector<std::string>& NonSpeechSymbols() {
  static const std::vector<std::string> symbols = {
      "\"", "#", "(", ")", "*", "+", "/", ":", ";", "<", "=", ">", "@", "[", "\\", "]", "^", "_", "`", "{", "|", "}",
      "~", "\u300C", "\u300D", "\u300E", "\u300F", "<<", ">>", "<<<", ">>>", "--", "---", "-(", "-[", "('", "(\"",
      "((", "))", "(((", ")))", "[[", "]]", "{{", "}}", "\u266A\u266A", "\u266A\u266A\u266A", "\u2669", "\u266A",
      "\u266B", "\u266C", "\u266D", "\u266E", "\u266F"};
  return symbols;
}

}  // namespace

WhisperTokenizer::WhisperTokenizer() : byte_decoder_(vez::tokenization::ByteLevelTables().to_byte) {}

WhisperTokenizer WhisperTokenizer::FromCache(const vez::weights::AffineQuantizedCache& cache, uint64_t vocab_size) {
  const auto vocab = cache.LoadTextBlob("whisper/vocab.json");
  if (!vocab) throw std::runtime_error("Whisper .vez cache missing text blob: whisper/vocab.json");
  const auto added = cache.LoadTextBlob("whisper/added_tokens.json");
  if (!added) throw std::runtime_error("Whisper .vez cache missing text blob: whisper/added_tokens.json");
  const auto merges = cache.LoadTextBlob("whisper/merges.txt");
  return FromText(*vocab, *added, vocab_size, merges ? std::string_view(*merges) : std::string_view());
}

WhisperTokenizer WhisperTokenizer::FromText(std::string_view vocab_json, std::string_view added_tokens_json,
                                            uint64_t vocab_size, std::string_view merges_text) {
  WhisperTokenizer t;
  t.id_to_token_.assign(vocab_size, std::string());
  const auto size = static_cast<int64_t>(std::min<uint64_t>(vocab_size, std::numeric_limits<int64_t>::max()));

  const json::Value vocab = json::Parse(vocab_json);
  if (!vocab.IsObject()) throw std::runtime_error("vocab.json must be a JSON object");
  for (const auto& [key, value] : vocab.AsObject()) {
    if (!value.IsInt64() || value.AsInt64() < 0 || value.AsInt64() >= size) continue;
    t.id_to_token_[static_cast<size_t>(value.AsInt64())] = key;
    t.token_to_id_[key] = value.AsInt64();
  }

  const json::Value added = json::Parse(added_tokens_json);
  if (added.IsObject()) {
    for (const auto& [key, value] : added.AsObject()) {
      if (!value.IsInt64()) continue;
      const int64_t id = value.AsInt64();
      t.special_token_ids_[key] = id;
      t.token_to_id_[key] = id;
      if (id >= 0 && id < size) t.id_to_token_[static_cast<size_t>(id)] = key;
      if (id >= kFirstLanguageId && id <= kLastLanguageId) t.language_ids_.push_back(id);
    }
  }
  std::sort(t.language_ids_.begin(), t.language_ids_.end());

  const std::pair<const char*, int64_t WhisperTokenizer::*> kNamed[] = {
      {"<|startoftranscript|>", &WhisperTokenizer::start_of_transcript_id},
      {"<|endoftext|>", &WhisperTokenizer::end_of_text_id},
      {"<|transcribe|>", &WhisperTokenizer::transcribe_id},
      {"<|translate|>", &WhisperTokenizer::translate_id},
      {"<|notimestamps|>", &WhisperTokenizer::no_timestamps_id},
      {"<|nospeech|>", &WhisperTokenizer::no_speech_id},
      {"<|startofprev|>", &WhisperTokenizer::start_of_prev_id},
      {"<|startoflm|>", &WhisperTokenizer::start_of_lm_id},
  };
  for (const auto& [name, member] : kNamed) {
    auto it = t.special_token_ids_.find(name);
    if (it != t.special_token_ids_.end()) t.*member = it->second;
  }
  if (auto it = t.token_to_id_.find(" "); it != t.token_to_id_.end()) t.blank_id = it->second;
  auto first_timestamp = t.special_token_ids_.find("<|0.00|>");
  t.timestamp_begin_id =
      first_timestamp != t.special_token_ids_.end() ? first_timestamp->second : t.no_timestamps_id + 1;

  // The plain-text look-ups find nothing with a space or a non-ASCII symbol in a byte-level
  // vocabulary (where a space is U+0120); they are kept as they are for vocabularies that do.
  auto add_symbol = [&t](const std::string& text) {
    for (const std::string& form : {text, " " + text}) {
      auto it = t.token_to_id_.find(form);
      if (it != t.token_to_id_.end() && it->second >= 0) t.non_speech_ids_.push_back(it->second);
    }
  };
  for (const std::string& symbol : NonSpeechSymbols()) add_symbol(symbol);
  for (const char* extra : {" -", " '"}) {
    auto it = t.token_to_id_.find(extra);
    if (it != t.token_to_id_.end() && it->second >= 0) t.non_speech_ids_.push_back(it->second);
  }
  std::sort(t.non_speech_ids_.begin(), t.non_speech_ids_.end());
  t.non_speech_ids_.erase(std::unique(t.non_speech_ids_.begin(), t.non_speech_ids_.end()), t.non_speech_ids_.end());

  int64_t rank = 0;
  size_t start = 0;
  while (start <= merges_text.size()) {
    size_t end = merges_text.find('\n', start);
    if (end == std::string_view::npos) end = merges_text.size();
    std::string_view line = merges_text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    const size_t space = line.find(' ');
    if (space == std::string_view::npos || space == 0 || space + 1 == line.size()) continue;
    t.merge_ranks_.emplace(PairKey(std::string(line.substr(0, space)), std::string(line.substr(space + 1))), rank);
    ++rank;
  }
  return t;
}

std::vector<int64_t> WhisperTokenizer::Encode(std::string_view text) const {
  if (text.empty()) return {};
  if (merge_ranks_.empty()) throw std::runtime_error("Whisper tokenizer merges.txt is unavailable");
  const auto& encoder = ByteEncoder();
  std::vector<std::string> symbols;
  symbols.reserve(text.size());
  for (unsigned char byte : text) symbols.push_back(encoder[byte]);
  while (symbols.size() >= 2) {
    int64_t best_rank = std::numeric_limits<int64_t>::max();
    std::string best;
    for (size_t i = 0; i + 1 < symbols.size(); ++i) {
      std::string key = PairKey(symbols[i], symbols[i + 1]);
      auto it = merge_ranks_.find(key);
      if (it != merge_ranks_.end() && it->second < best_rank) {
        best_rank = it->second;
        best = std::move(key);
      }
    }
    if (best.empty()) break;
    std::vector<std::string> merged;
    merged.reserve(symbols.size());
    for (size_t i = 0; i < symbols.size(); ++i) {
      if (i + 1 < symbols.size() && PairKey(symbols[i], symbols[i + 1]) == best) {
        merged.push_back(symbols[i] + symbols[i + 1]);
        ++i;
      } else {
        merged.push_back(symbols[i]);
      }
    }
    symbols = std::move(merged);
  }
  std::vector<int64_t> ids;
  ids.reserve(symbols.size());
  for (const std::string& symbol : symbols) {
    auto it = token_to_id_.find(symbol);
    if (it == token_to_id_.end()) throw std::runtime_error("Whisper BPE produced a token absent from vocab.json");
    ids.push_back(it->second);
  }
  return ids;
}

std::string WhisperTokenizer::DecodeToken(std::string_view token) const {
  std::string out;
  size_t i = 0;
  while (i < token.size()) {
    const auto lead = static_cast<unsigned char>(token[i]);
    size_t length = 1;
    uint32_t cp = lead;
    if ((lead & 0x80) == 0) {
      length = 1;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      cp = lead & 0x07;
    }
    // Continuation bytes are taken as they come; a sequence cut short at the end keeps what it has.
    size_t j = 1;
    for (; j < length && i + j < token.size(); ++j) cp = (cp << 6) | (static_cast<unsigned char>(token[i + j]) & 0x3F);
    i += j;
    auto it = byte_decoder_.find(cp);
    if (it != byte_decoder_.end()) out.push_back(static_cast<char>(it->second));
  }
  return out;
}

std::string WhisperTokenizer::TokenText(int64_t id) const {
  if (id < 0 || static_cast<uint64_t>(id) >= id_to_token_.size()) return {};
  const std::string& token = id_to_token_[static_cast<size_t>(id)];
  if (token.empty() || IsSpecial(token)) return {};
  return DecodeToken(token);
}

std::string WhisperTokenizer::Decode(const std::vector<int64_t>& ids) const {
  std::string out;
  for (int64_t id : ids) out += TokenText(id);
  return out;
}

int64_t WhisperTokenizer::LanguageTokenId(std::string_view code) const {
  auto it = special_token_ids_.find("<|" + std::string(code) + "|>");
  return it == special_token_ids_.end() ? -1 : it->second;
}

std::string WhisperTokenizer::LanguageCode(int64_t id) const {
  if (id < 0 || static_cast<uint64_t>(id) >= id_to_token_.size()) return {};
  const std::string& token = id_to_token_[static_cast<size_t>(id)];
  if (token.size() <= 4 || !IsSpecial(token)) return {};
  return token.substr(2, token.size() - 4);
}

bool WhisperTokenizer::IsTimestampToken(int64_t id) const {
  return id >= timestamp_begin_id && id >= 0 && static_cast<uint64_t>(id) < id_to_token_.size();
}

int64_t WhisperTokenizer::TimestampTokenToMs(int64_t id) const {
  return IsTimestampToken(id) ? (id - timestamp_begin_id) * 20 : -1;
}

bool WhisperTokenizer::IsSpecialToken(int64_t id) const {
  if (id < 0 || static_cast<uint64_t>(id) >= id_to_token_.size()) return true;
  return IsSpecial(id_to_token_[static_cast<size_t>(id)]);
}

bool WhisperTokenizer::IsTextToken(int64_t id) const {
  if (id < 0 || static_cast<uint64_t>(id) >= id_to_token_.size() || id >= end_of_text_id) return false;
  if (id == 359 || id == 931) return false;
  return !id_to_token_[static_cast<size_t>(id)].empty();
}

}  // namespace asr::whisper
