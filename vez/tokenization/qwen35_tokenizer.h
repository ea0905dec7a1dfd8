// The byte-level BPE tokenizer of the Qwen3.5 language and vision-language models: UTF-8 text
// to token ids and back.
//
// Text is cut into pieces by fixed pre-tokenisation rules (contractions, letter runs with one
// leading character, single digits, runs of punctuation, whitespace), each byte of a piece is
// mapped to a printable code point, and adjacent symbols are merged by rank. Added tokens such
// as "<|im_end|>" are matched whole when the caller asks for it.
//
// The vocabulary comes from a tokenizer.json document (a model folder's file or the ".vez"
// blob "qwen35/tokenizer.json") or from a GGUF file's tokenizer keys. After loading a tokenizer
// may be used from any number of threads: its vocabulary is read-only, and its cache of
// recently encoded pieces is shared under a lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vez::weights {
class AffineQuantizedCache;
}

namespace vez::tokenization {

class Qwen35Tokenizer {
 public:
  struct Impl;

  explicit Qwen35Tokenizer(std::unique_ptr<Impl> impl);
  ~Qwen35Tokenizer();
  Qwen35Tokenizer(Qwen35Tokenizer&&) noexcept;
  Qwen35Tokenizer& operator=(Qwen35Tokenizer&&) noexcept;

  // "tokenizer.json" inside `model_directory`.
  static Qwen35Tokenizer Load(const std::filesystem::path& model_directory);
  static Qwen35Tokenizer LoadFromJsonText(std::string_view json_text);
  // The keys "tokenizer.ggml.tokens", "tokenizer.ggml.merges" and, when present,
  // "tokenizer.ggml.token_type".
  static Qwen35Tokenizer LoadFromGguf(const std::filesystem::path& gguf_path);
  // The text blob "qwen35/tokenizer.json".
  static Qwen35Tokenizer LoadFromCache(const vez::weights::AffineQuantizedCache& cache);
  static Qwen35Tokenizer LoadFromVez(const std::filesystem::path& vez_path);

  // `add_special_tokens` is accepted for the callers' sake and changes nothing. With
  // `match_special`, added tokens in the text become their own ids. Invalid UTF-8 throws.
  std::vector<int64_t> Encode(std::string_view text, bool add_special_tokens, bool match_special) const;
  // Raw bytes (may end inside a character). Negative and unknown ids are ignored; special
  // tokens are dropped with `skip_special`, else written verbatim.
  std::string Decode(const std::vector<int64_t>& ids, bool skip_special) const;

  std::optional<int64_t> TokenId(std::string_view token) const;
  // Throws "Qwen35Tokenizer token not found: <token>".
  int64_t RequireTokenId(std::string_view token) const;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vez::tokenization
