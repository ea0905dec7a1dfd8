#include "ner_label_service/tokenization/mmbert_tokenizer.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <stdexcept>
#include <unordered_map>

#include "vez/core/json.h"
#include "vez/tokenization/ranked_merge.h"
#include "vez/weights/affine_quantized_cache.h"

namespace vez::tokenization {
namespace {

using core::json::Array;
using core::json::Object;
using core::json::Value;

constexpr std::string_view kMetaspace = "\xE2\x96\x81";  // U+2581

struct AddedToken {
  std::string content;
  int64_t id = 0;
  bool special = false;
};

struct EncodedToken {
  int64_t id = 0;
  std::string text;
  MmBertTokenSourceSpan span;
  bool special = false;
};

struct Symbol {
  std::string text;
  size_t start = 0;
  size_t end = 0;
};

std::string MergeKey(std::string_view left, std::string_view right) {
  std::string key;
  key.reserve(left.size() + 1 + right.size());
  key.append(left).push_back('\0');
  key.append(right);
  return key;
}

MmBertTokenSourceSpan Join(MmBertTokenSourceSpan current, const MmBertTokenSourceSpan& other) {
  if (!current.has_source) return other;
  if (!other.has_source) return current;
  current.start = std::min(current.start, other.start);
  current.end = std::max(current.end, other.end);
  return current;
}

std::runtime_error Fail(const std::string& message) { return std::runtime_error(message); }

const Object& RequireObject(const Value& value, const std::string& label) {
  if (!value.IsObject()) throw Fail(label + " must be a JSON object");
  return value.AsObject();
}

const Array& RequireArray(const Value& value, const std::string& label) {
  if (!value.IsArray()) throw Fail(label + " must be a JSON array");
  return value.AsArray();
}

const Value& RequireMember(const Object& object, const std::string& key, const std::string& label) {
  auto it = object.find(key);
  if (it == object.end()) throw Fail(label + " is missing required key '" + key + "'");
  return it->second;
}

const std::string& ReadString(const Object& object, const std::string& key, const std::string& label) {
  const Value& v = RequireMember(object, key, label);
  if (!v.IsString()) throw Fail(label + "." + key + " must be a string");
  return v.AsString();
}

int64_t ReadInt64(const Object& object, const std::string& key, const std::string& label) {
  const Value& v = RequireMember(object, key, label);
  if (!v.IsInt64()) throw Fail(label + "." + key + " must be an integer");
  return v.AsInt64();
}

bool ReadBool(const Object& object, const std::string& key, const std::string& label) {
  const Value& v = RequireMember(object, key, label);
  if (!v.IsBool()) throw Fail(label + "." + key + " must be a boolean");
  return v.AsBool();
}

std::string ReadConfiguredToken(const Object& object, const std::string& key, const std::string& fallback) {
  auto it = object.find(key);
  if (it == object.end() || it->second.IsNull()) return fallback;
  if (it->second.IsString()) return it->second.AsString();
  if (it->second.IsObject()) {
    const Value* content = it->second.Find("content");
    if (content != nullptr && content->IsString()) return content->AsString();
  }
  throw Fail("tokenizer_config.json." + key + " must be a token string");
}

void ValidateTemplateItem(const Array& single, size_t index, const std::string& kind, const std::string& id) {
  const std::string label = "tokenizer.json.post_processor.single[" + std::to_string(index) + "]";
  const Value& item = single[index];
  if (!item.IsObject() || item.AsObject().size() != 1) {
    throw Fail(label + " must contain exactly one template item");
  }
  const Object& body = RequireObject(RequireMember(item.AsObject(), kind, label), label + "." + kind);
  if (ReadString(body, "id", label) != id || ReadInt64(body, "type_id", label) != 0) {
    throw Fail(label + " does not match the mmBERT single-sequence template");
  }
}

}  // namespace

size_t Utf8CodepointLength(std::string_view text, size_t offset) {
  if (offset >= text.size()) throw Fail("UTF-8 offset is out of range");
  const auto lead = static_cast<unsigned char>(text[offset]);
  size_t length;
  if (lead < 0x80) {
    length = 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
  } else {
    throw Fail("Invalid UTF-8 leading byte");
  }
  if (length > text.size() - offset) throw Fail("Invalid truncated UTF-8 sequence");
  for (size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[offset + i]) & 0xC0) != 0x80) {
      throw Fail("Invalid UTF-8 continuation byte");
    }
  }
  return length;
}

struct MmBertTokenizer::Impl {
  MmBertTokenizerConfig config;
  std::unordered_map<std::string, int64_t> vocab;
  std::unordered_map<std::string, int32_t> merge_ranks;
  std::vector<AddedToken> added_tokens;  // longest content first, then smaller id
  // The positions in added_tokens of the tokens starting with each byte, in that order: a text
  // position is compared only with the added tokens that can start there (vocabularies carry
  // thousands).
  std::array<std::vector<uint32_t>, 256> added_by_first_byte;

  void AppendNormalSegment(std::string_view stretch, size_t offset, std::vector<EncodedToken>& out) const;
  void AppendBpePiece(std::string_view word, const MmBertTokenSourceSpan* spans, std::vector<EncodedToken>& out) const;
  void AppendUnknownByte(const MmBertTokenSourceSpan& span, std::vector<EncodedToken>& out) const;
};

MmBertTokenizer::MmBertTokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MmBertTokenizer::MmBertTokenizer(MmBertTokenizer&&) noexcept = default;
MmBertTokenizer& MmBertTokenizer::operator=(MmBertTokenizer&&) noexcept = default;
MmBertTokenizer::~MmBertTokenizer() = default;

const MmBertTokenizerConfig& MmBertTokenizer::config() const { return impl_->config; }

MmBertTokenizer MmBertTokenizer::LoadFromVez(const std::string& path) {
  std::optional<std::string> tokenizer;
  std::optional<std::string> tokenizer_config;
  {
    weights::AffineQuantizedCache cache(path, false);
    tokenizer = cache.LoadTextBlob(kTokenizerBlob);
    tokenizer_config = cache.LoadTextBlob(kTokenizerConfigBlob);
  }
  if (!tokenizer) throw Fail(std::string("mmBERT VEZ is missing tokenizer blob: ") + kTokenizerBlob);
  std::optional<std::string_view> config_text;
  if (tokenizer_config) config_text = *tokenizer_config;
  return LoadFromText(*tokenizer, config_text);
}

MmBertTokenizer MmBertTokenizer::LoadFromText(std::string_view tokenizer_json,
                                              std::optional<std::string_view> tokenizer_config_json) {
  const Value document = core::json::Parse(tokenizer_json);
  const Object& root = RequireObject(document, "tokenizer.json");
  const std::string R = "tokenizer.json";
  const Value& normalizer_value = RequireMember(root, "normalizer", R);
  const Value& pre_tokenizer_value = RequireMember(root, "pre_tokenizer", R);
  const Value& model_value = RequireMember(root, "model", R);
  const Value& post_processor_value = RequireMember(root, "post_processor", R);
  const Value& added_value = RequireMember(root, "added_tokens", R);

  {
    const std::string N = "tokenizer.json.normalizer";
    const Object& normalizer = RequireObject(normalizer_value, N);
    if (ReadString(normalizer, "type", N) != "Replace") throw Fail("mmBERT tokenizer requires Replace normalizer");
    const Object& pattern = RequireObject(RequireMember(normalizer, "pattern", N), N + ".pattern");
    if (ReadString(pattern, "String", N + ".pattern") != " " || ReadString(normalizer, "content", N) != kMetaspace) {
      throw Fail("mmBERT tokenizer requires ASCII-space to metaspace normalization");
    }
  }
  {
    const std::string P = "tokenizer.json.pre_tokenizer";
    const Object& pre = RequireObject(pre_tokenizer_value, P);
    if (ReadString(pre, "type", P) != "Metaspace" || ReadString(pre, "replacement", P) != kMetaspace ||
        !ReadBool(pre, "add_prefix_space", P)) {
      throw Fail("mmBERT tokenizer requires prefixing Metaspace pre-tokenization");
    }
  }
  const std::string M = "tokenizer.json.model";
  const Object& model = RequireObject(model_value, M);
  if (ReadString(model, "type", M) != "BPE" || !ReadBool(model, "fuse_unk", M) ||
      !ReadBool(model, "byte_fallback", M) || ReadBool(model, "ignore_merges", M)) {
    throw Fail("Unsupported mmBERT BPE tokenizer configuration");
  }
  if (!RequireMember(model, "dropout", M).IsNull()) throw Fail("mmBERT BPE dropout must be disabled");
  if (!RequireMember(model, "continuing_subword_prefix", M).IsNull() ||
      !RequireMember(model, "end_of_word_suffix", M).IsNull()) {
    throw Fail("Unsupported mmBERT BPE prefix/suffix configuration");
  }
  {
    const std::string T = "tokenizer.json.post_processor";
    const Object& post = RequireObject(post_processor_value, T);
    if (ReadString(post, "type", T) != "TemplateProcessing") {
      throw Fail("mmBERT tokenizer requires TemplateProcessing post-processor");
    }
    const Array& single = RequireArray(RequireMember(post, "single", T), T + ".single");
    if (single.size() != 3) throw Fail("mmBERT tokenizer requires the <bos> A <eos> single template");
    ValidateTemplateItem(single, 0, "SpecialToken", "<bos>");
    ValidateTemplateItem(single, 1, "Sequence", "A");
    ValidateTemplateItem(single, 2, "SpecialToken", "<eos>");
  }

  const Object& vocab = RequireObject(RequireMember(model, "vocab", M), M + ".vocab");
  const Array& merges = RequireArray(RequireMember(model, "merges", M), M + ".merges");
  const Array& added = RequireArray(added_value, "tokenizer.json.added_tokens");

  auto impl = std::make_unique<Impl>();
  int64_t largest = -1;
  impl->vocab.reserve(vocab.size() + added.size());
  for (const auto& [text, id] : vocab) {
    if (!id.IsInt64() || id.AsInt64() < 0) throw Fail("tokenizer.json.model.vocab IDs must be non-negative integers");
    impl->vocab.emplace(text, id.AsInt64());
    largest = std::max(largest, id.AsInt64());
  }
  for (const Value& entry_value : added) {
    const std::string A = "tokenizer.json.added_tokens entry";
    const Object& entry = RequireObject(entry_value, A);
    AddedToken token;
    token.content = ReadString(entry, "content", A);
    token.id = ReadInt64(entry, "id", A);
    if (token.content.empty() || token.id < 0) {
      throw Fail("mmBERT added tokens require non-empty content and non-negative IDs");
    }
    for (const char* flag : {"single_word", "lstrip", "rstrip", "normalized"}) {
      if (ReadBool(entry, flag, A)) throw Fail(std::string("Unsupported mmBERT added-token matching flag: ") + flag);
    }
    token.special = ReadBool(entry, "special", A);
    impl->vocab[token.content] = token.id;
    largest = std::max(largest, token.id);
    impl->added_tokens.push_back(std::move(token));
  }
  if (largest == -1) throw Fail("mmBERT tokenizer vocabulary is empty");
  std::sort(impl->added_tokens.begin(), impl->added_tokens.end(), [](const AddedToken& a, const AddedToken& b) {
    if (a.content.size() != b.content.size()) return a.content.size() > b.content.size();
    return a.id < b.id;
  });
  for (size_t i = 0; i < impl->added_tokens.size(); ++i) {
    impl->added_by_first_byte[static_cast<uint8_t>(impl->added_tokens[i].content[0])].push_back(static_cast<uint32_t>(i));
  }

  impl->merge_ranks.reserve(merges.size());
  for (size_t rank = 0; rank < merges.size(); ++rank) {
    if (!merges[rank].IsString()) throw Fail("tokenizer.json.model.merges must contain strings");
    const std::string& line = merges[rank].AsString();
    const size_t space = line.find(' ');
    if (space == std::string::npos || space == 0 || space + 1 == line.size()) {
      throw Fail("Invalid mmBERT BPE merge entry");
    }
    impl->merge_ranks.emplace(
        MergeKey(std::string_view(line).substr(0, space), std::string_view(line).substr(space + 1)),
        static_cast<int32_t>(rank));
  }

  MmBertTokenizerConfig& config = impl->config;
  config.unk_token = ReadString(model, "unk_token", M);
  if (tokenizer_config_json) {
    const Value settings_document = core::json::Parse(*tokenizer_config_json);
    const Object& settings = RequireObject(settings_document, "tokenizer_config.json");
    auto length = settings.find("model_max_length");
    if (length != settings.end() && !length->second.IsNull()) {
      if (!length->second.IsInt64() || length->second.AsInt64() < 1) {
        throw Fail("tokenizer_config.json.model_max_length must be positive");
      }
      config.model_max_length = length->second.AsInt64();
    }
    config.padding_side = ReadConfiguredToken(settings, "padding_side", config.padding_side);
    config.bos_token = ReadConfiguredToken(settings, "bos_token", config.bos_token);
    config.eos_token = ReadConfiguredToken(settings, "eos_token", config.eos_token);
    config.pad_token = ReadConfiguredToken(settings, "pad_token", config.pad_token);
    config.unk_token = ReadConfiguredToken(settings, "unk_token", config.unk_token);
  }
  if (config.padding_side != "right") throw Fail("mmBERT tokenizer supports right padding only");
  const auto find_id = [&](const std::string& token) {
    auto it = impl->vocab.find(token);
    if (it == impl->vocab.end()) throw Fail("mmBERT tokenizer is missing configured token: " + token);
    return it->second;
  };
  config.bos_token_id = find_id(config.bos_token);
  config.eos_token_id = find_id(config.eos_token);
  config.pad_token_id = find_id(config.pad_token);
  config.unk_token_id = find_id(config.unk_token);

  const Object& post = RequireObject(RequireMember(root, "post_processor", R), "tokenizer.json.post_processor");
  const Object& specials = RequireObject(RequireMember(post, "special_tokens", "tokenizer.json.post_processor"),
                                         "tokenizer.json.post_processor.special_tokens");
  for (const auto& [text, id] :
       {std::pair{config.bos_token, config.bos_token_id}, std::pair{config.eos_token, config.eos_token_id}}) {
    auto it = specials.find(text);
    if (it == specials.end()) throw Fail("mmBERT post-processor is missing special token: " + text);
    const std::string S = "tokenizer.json.post_processor special token";
    const Object& entry = RequireObject(it->second, S);
    const Array& ids = RequireArray(RequireMember(entry, "ids", S), S + " ids");
    if (ids.size() != 1 || !ids[0].IsInt64() || ids[0].AsInt64() != id) {
      throw Fail("mmBERT post-processor special-token ID mismatch: " + text);
    }
  }
  return MmBertTokenizer(std::move(impl));
}

MmBertEncoding MmBertTokenizer::Encode(std::string_view text, MmBertEncodeOptions options) const {
  const Impl& impl = *impl_;
  std::vector<EncodedToken> tokens;
  size_t segment = 0;
  size_t scan = 0;
  while (scan < text.size()) {
    const AddedToken* match = nullptr;
    for (uint32_t index : impl.added_by_first_byte[static_cast<uint8_t>(text[scan])]) {
      const AddedToken& token = impl.added_tokens[index];
      if (token.content.size() <= text.size() - scan && text.compare(scan, token.content.size(), token.content) == 0) {
        match = &token;
        break;
      }
    }
    if (match == nullptr) {
      scan += Utf8CodepointLength(text, scan);
      continue;
    }
    impl.AppendNormalSegment(text.substr(segment, scan - segment), segment, tokens);
    tokens.push_back({match->id, match->content, {scan, scan + match->content.size(), true}, match->special});
    scan += match->content.size();
    segment = scan;
  }
  impl.AppendNormalSegment(text.substr(segment), segment, tokens);

  const MmBertTokenizerConfig& config = impl.config;
  const uint64_t limit = options.max_length ? *options.max_length : static_cast<uint64_t>(config.model_max_length);
  const uint64_t extra = options.add_special_tokens ? 2 : 0;
  if (options.add_special_tokens && limit < 2) {
    if (options.truncation || options.pad_to_max_length) {
      throw Fail("mmBERT max_length is too small for BOS/EOS tokens");
    }
  } else if (options.truncation && tokens.size() + extra > limit) {
    tokens.resize(limit - extra);
  }

  MmBertEncoding encoding;
  const auto append = [&](int64_t id, const std::string& token, int64_t attention, MmBertTokenSourceSpan span,
                          int64_t special) {
    encoding.input_ids.push_back(id);
    encoding.attention_mask.push_back(attention);
    encoding.tokens.push_back(token);
    encoding.source_spans.push_back(span);
    encoding.special_tokens_mask.push_back(special);
  };
  if (options.add_special_tokens) append(config.bos_token_id, config.bos_token, 1, {}, 1);
  for (const EncodedToken& token : tokens) append(token.id, token.text, 1, token.span, token.special ? 1 : 0);
  if (options.add_special_tokens) append(config.eos_token_id, config.eos_token, 1, {}, 1);
  if (options.pad_to_max_length) {
    if (encoding.input_ids.size() > limit)
      throw Fail("mmBERT encoding exceeds max_length while truncation is disabled");
    while (encoding.input_ids.size() < limit) append(config.pad_token_id, config.pad_token, 0, {}, 1);
  }
  return encoding;
}

void MmBertTokenizer::Impl::AppendNormalSegment(std::string_view stretch, size_t offset,
                                                std::vector<EncodedToken>& out) const {
  if (stretch.empty()) return;
  std::string normalized;
  std::vector<MmBertTokenSourceSpan> spans;
  normalized.reserve(stretch.size() + kMetaspace.size());
  spans.reserve(stretch.size() + kMetaspace.size());
  for (size_t at = 0; at < stretch.size();) {
    const size_t length = Utf8CodepointLength(stretch, at);
    const MmBertTokenSourceSpan span{offset + at, offset + at + length, true};
    const std::string_view written = stretch[at] == ' ' ? kMetaspace : stretch.substr(at, length);
    normalized.append(written);
    spans.insert(spans.end(), written.size(), span);
    at += length;
  }
  if (normalized.compare(0, kMetaspace.size(), kMetaspace) != 0) {
    normalized.insert(0, kMetaspace);
    spans.insert(spans.begin(), kMetaspace.size(), MmBertTokenSourceSpan{});
  }
  // Every word starts with "▁" and holds no other.
  for (size_t start = 0; start < normalized.size();) {
    size_t next = normalized.find(kMetaspace, start + kMetaspace.size());
    if (next == std::string::npos) next = normalized.size();
    AppendBpePiece(std::string_view(normalized).substr(start, next - start), spans.data() + start, out);
    start = next;
  }
}

void MmBertTokenizer::Impl::AppendBpePiece(std::string_view word, const MmBertTokenSourceSpan* spans,
                                           std::vector<EncodedToken>& out) const {
  std::vector<MergeSpan> characters;
  for (size_t at = 0; at < word.size();) {
    const size_t length = Utf8CodepointLength(word, at);
    characters.push_back({static_cast<uint32_t>(at), static_cast<uint32_t>(length)});
    at += length;
  }
  std::string key;
  std::vector<Symbol> symbols;
  for (const MergeSpan& span : MergeByRank(word, characters, [&](std::string_view left, std::string_view right) {
         key.assign(left).push_back('\0');
         key.append(right);
         auto it = merge_ranks.find(key);
         return it == merge_ranks.end() ? -1 : it->second;
       })) {
    symbols.push_back({std::string(word.substr(span.start, span.length)), span.start, span.start + span.length});
  }
  for (const Symbol& symbol : symbols) {
    auto it = vocab.find(symbol.text);
    if (it != vocab.end()) {
      MmBertTokenSourceSpan span;
      for (size_t i = symbol.start; i < symbol.end; ++i) span = Join(span, spans[i]);
      out.push_back({it->second, symbol.text, span, false});
      continue;
    }
    for (size_t i = symbol.start; i < symbol.end; ++i) {
      char name[8];
      std::snprintf(name, sizeof(name), "<0x%02X>", static_cast<unsigned char>(word[i]));
      auto byte = vocab.find(name);
      if (byte != vocab.end()) {
        out.push_back({byte->second, name, spans[i], false});
      } else {
        AppendUnknownByte(spans[i], out);
      }
    }
  }
}

// Consecutive unknown bytes fuse into one token, also across words and stretches.
void MmBertTokenizer::Impl::AppendUnknownByte(const MmBertTokenSourceSpan& span, std::vector<EncodedToken>& out) const {
  if (!out.empty() && out.back().id == config.unk_token_id) {
    out.back().span = Join(out.back().span, span);
    return;
  }
  out.push_back({config.unk_token_id, config.unk_token, span, false});
}

}  // namespace vez::tokenization
