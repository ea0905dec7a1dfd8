// The tokenizer of the multi-task entity model: a byte-fallback BPE with fused unknown tokens,
// behind an ASCII-space-to-"▁" normalizer, a prefixing metaspace pre-tokenizer and the
// "<bos> A <eos>" template. Loading accepts exactly that shape and refuses every other option,
// so encoding never meets one. Each token keeps the byte range of the input it came from, so
// labels predicted per token map back onto the text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vez::tokenization {

inline constexpr const char* kTokenizerBlob = "mmbert/tokenizer.json";
inline constexpr const char* kTokenizerConfigBlob = "mmbert/tokenizer_config.json";

struct MmBertTokenizerConfig {
  int64_t model_max_length = 8192;
  std::string padding_side = "right";
  std::string bos_token = "<bos>";
  std::string eos_token = "<eos>";
  std::string pad_token = "<pad>";
  std::string unk_token;
  int64_t bos_token_id = 0;
  int64_t eos_token_id = 0;
  int64_t pad_token_id = 0;
  int64_t unk_token_id = 0;
};

struct MmBertEncodeOptions {
  bool add_special_tokens = true;
  bool truncation = false;
  bool pad_to_max_length = false;
  std::optional<uint64_t> max_length;  // absent: the configuration's model_max_length
};

// UTF-8 byte offsets of the text given to Encode, end exclusive, on character boundaries.
struct MmBertTokenSourceSpan {
  uint64_t start = 0;
  uint64_t end = 0;
  bool has_source = false;  // false for BOS, EOS, padding and the inserted "▁" prefix alone
};

// Five parallel lists, one entry per token.
struct MmBertEncoding {
  std::vector<int64_t> input_ids;
  std::vector<int64_t> attention_mask;
  std::vector<std::string> tokens;
  std::vector<MmBertTokenSourceSpan> source_spans;
  std::vector<int64_t> special_tokens_mask;
};

// Byte length (1 to 4) of the UTF-8 sequence at `offset`; throws std::runtime_error on an
// offset past the end, a bad leading or continuation byte, or a sequence cut short.
size_t Utf8CodepointLength(std::string_view text, size_t offset);

// Immutable once loaded; any number of threads may Encode at once.
class MmBertTokenizer {
 public:
  // Reads the tokenizer blobs of a .vez cache. Throws std::runtime_error.
  static MmBertTokenizer LoadFromVez(const std::string& path);
  // Builds from tokenizer.json and, when given, tokenizer_config.json. Throws std::runtime_error.
  static MmBertTokenizer LoadFromText(std::string_view tokenizer_json,
                                      std::optional<std::string_view> tokenizer_config_json);

  MmBertTokenizer(MmBertTokenizer&&) noexcept;
  MmBertTokenizer& operator=(MmBertTokenizer&&) noexcept;
  ~MmBertTokenizer();

  const MmBertTokenizerConfig& config() const;
  // Throws std::runtime_error on invalid UTF-8 or a limit the options cannot meet.
  MmBertEncoding Encode(std::string_view text, MmBertEncodeOptions options) const;

  struct Impl;

 private:
  explicit MmBertTokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vez::tokenization
