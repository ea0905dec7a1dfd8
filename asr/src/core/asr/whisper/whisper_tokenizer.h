// The Whisper tokenizer: byte-level BPE between text and token ids, and the ids of the special
// tokens decoding needs (start of transcript, end of text, task, timestamps, languages, symbols
// suppressed as non-speech). Built once per model from the ".vez" cache's text blobs, then shared
// read-only by every decoding thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vez::weights {
class AffineQuantizedCache;
}

namespace asr::whisper {

class WhisperTokenizer {
 public:
  // The default ids of the table below, an empty vocabulary and the byte decoder.
  WhisperTokenizer();

  // Reads "whisper/vocab.json" and "whisper/added_tokens.json" (both required) and
  // "whisper/merges.txt" (optional: without it the tokenizer decodes but cannot encode).
  static WhisperTokenizer FromCache(const vez::weights::AffineQuantizedCache& cache, uint64_t vocab_size);
  static WhisperTokenizer FromText(std::string_view vocab_json, std::string_view added_tokens_json,
                                   uint64_t vocab_size, std::string_view merges_text);

  // Empty text gives no ids; otherwise needs merges ("Whisper tokenizer merges.txt is
  // unavailable"). The text is not split into words: merges may join across spaces.
  std::vector<int64_t> Encode(std::string_view text) const;
  // The text of every id that is in the table, non-empty and not special.
  std::string Decode(const std::vector<int64_t>& ids) const;
  std::string DecodeToken(std::string_view token) const;
  std::string TokenText(int64_t id) const;

  bool CanEncode() const { return !merge_ranks_.empty(); }
  // The id of "<|code|>", or -1.
  int64_t LanguageTokenId(std::string_view code) const;
  // The text between "<|" and "|>" of a special token longer than four bytes, else "".
  std::string LanguageCode(int64_t id) const;
  bool IsTimestampToken(int64_t id) const;
  // (id − timestamp_begin_id) · 20 ms for a timestamp token, −1 otherwise.
  int64_t TimestampTokenToMs(int64_t id) const;
  bool IsSpecialToken(int64_t id) const;
  bool IsTextToken(int64_t id) const;

  const std::vector<int64_t>& language_ids() const { return language_ids_; }
  const std::vector<int64_t>& non_speech_ids() const { return non_speech_ids_; }
  size_t vocab_size() const { return id_to_token_.size(); }

  int64_t start_of_transcript_id = 50258;
  int64_t end_of_text_id = 50257;
  int64_t transcribe_id = 50360;
  int64_t translate_id = 50359;
  int64_t no_timestamps_id = 50364;
  int64_t no_speech_id = 50363;
  int64_t start_of_prev_id = 50361;
  int64_t start_of_lm_id = 50362;
  int64_t blank_id = -1;  // the entry whose key is a single plain space
  int64_t timestamp_begin_id = 50365;

 private:
  std::vector<std::string> id_to_token_;
  std::unordered_map<std::string, int64_t> token_to_id_;
  std::unordered_map<std::string, int64_t> special_token_ids_;
  std::vector<int64_t> language_ids_;
  std::vector<int64_t> non_speech_ids_;
  std::unordered_map<uint32_t, uint8_t> byte_decoder_;
  std::unordered_map<std::string, int64_t> merge_ranks_;
};

}  // namespace asr::whisper
