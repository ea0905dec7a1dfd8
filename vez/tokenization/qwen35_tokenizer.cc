#include "vez/tokenization/qwen35_tokenizer.h"

#include <array>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "vez/core/json.h"
#include "vez/core/read_file.h"
#include "vez/tokenization/bpe_vocabulary.h"
#include "vez/tokenization/byte_level.h"
#include "vez/tokenization/qwen35_pretokenizer.h"
#include "vez/tokenization/ranked_merge.h"
#include "vez/weights/affine_quantized_cache.h"
#include "vez/weights/gguf_model.h"

namespace vez::tokenization {

namespace {

namespace json = vez::core::json;

// Hash maps keyed by std::string that also take string_view look-ups.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <typename V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

constexpr std::string_view kTokenizerBlob = "qwen35/tokenizer.json";

}  // namespace

struct Qwen35Tokenizer::Impl {
  StringMap<int64_t> token_to_id;
  std::vector<std::string> id_to_token;
  StringMap<int32_t> merge_ranks;
  std::vector<std::string> added_tokens;
  std::vector<std::string> special_tokens;
  std::vector<bool> special_mask;
  // The first bytes of the added tokens, so that the walk tries them only where one can begin.
  std::array<bool, 256> added_token_start{};

  // Recently encoded short pieces and their ids: text repeats its words, so most pieces of a
  // longer text were met before. Emptied when full.
  static constexpr size_t kCachedPieceBytes = 32;
  static constexpr size_t kCachedPieces = 8192;
  mutable std::mutex piece_cache_mu;
  mutable StringMap<std::vector<int64_t>> piece_cache;

  // Called once the vocabulary is complete.
  void FinishLoading();
  void EncodePiece(std::string_view piece, std::vector<int64_t>& ids) const;
  void MergePiece(std::string_view piece, std::vector<int64_t>& ids) const;
  // Encodes a run of text that holds no added token.
  void Flush(std::string_view pending, std::vector<int64_t>& ids) const;
};

void Qwen35Tokenizer::Impl::FinishLoading() {
  for (const std::string& content : added_tokens) {
    if (!content.empty()) added_token_start[static_cast<uint8_t>(content[0])] = true;
  }
}


void Qwen35Tokenizer::Impl::EncodePiece(std::string_view piece, std::vector<int64_t>& ids) const {
  if (piece.size() > kCachedPieceBytes) {
    MergePiece(piece, ids);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(piece_cache_mu);
    auto it = piece_cache.find(piece);
    if (it != piece_cache.end()) {
      ids.insert(ids.end(), it->second.begin(), it->second.end());
      return;
    }
  }
  const size_t first = ids.size();
  MergePiece(piece, ids);
  std::vector<int64_t> piece_ids(ids.begin() + static_cast<std::ptrdiff_t>(first), ids.end());
  std::lock_guard<std::mutex> lock(piece_cache_mu);
  if (piece_cache.size() >= kCachedPieces) piece_cache.clear();
  piece_cache.emplace(std::string(piece), std::move(piece_ids));
}

void Qwen35Tokenizer::Impl::MergePiece(std::string_view piece, std::vector<int64_t>& ids) const {
  const ByteTables& tables = ByteLevelTables();
  std::string text;
  text.reserve(piece.size() * 2);
  std::vector<MergeSpan> spans;
  spans.reserve(piece.size());
  for (char ch : piece) {
    const auto start = static_cast<uint32_t>(text.size());
    AppendUtf8(text, tables.to_codepoint[static_cast<uint8_t>(ch)]);
    spans.push_back({start, static_cast<uint32_t>(text.size()) - start});
  }
  std::string key;
  const auto merged = MergeByRank(text, spans, [&](std::string_view left, std::string_view right) {
    key.assign(left);
    key.push_back('\n');
    key.append(right);
    auto it = merge_ranks.find(key);
    return it == merge_ranks.end() ? -1 : it->second;
  });
  for (const MergeSpan& span : merged) {
    const std::string_view symbol = std::string_view(text).substr(span.start, span.length);
    auto it = token_to_id.find(symbol);
    if (it == token_to_id.end()) {
      throw std::runtime_error("Qwen35Tokenizer failed to resolve BPE token: " + std::string(symbol));
    }
    ids.push_back(it->second);
  }
}

void Qwen35Tokenizer::Impl::Flush(std::string_view pending, std::vector<int64_t>& ids) const {
  if (pending.empty()) return;
  std::vector<CodepointSpan> cps;
  for (size_t offset = 0; offset < pending.size();) {
    cps.push_back(DecodeUtf8(pending, offset));
    offset += cps.back().length;
  }
  for (auto [begin, end] : SplitQwen35Pieces(cps)) {
    size_t from = cps[begin].offset;
    size_t to = end < cps.size() ? cps[end].offset : pending.size();
    EncodePiece(pending.substr(from, to - from), ids);
  }
}

Qwen35Tokenizer::Qwen35Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->FinishLoading(); }
Qwen35Tokenizer::~Qwen35Tokenizer() = default;
Qwen35Tokenizer::Qwen35Tokenizer(Qwen35Tokenizer&&) noexcept = default;
Qwen35Tokenizer& Qwen35Tokenizer::operator=(Qwen35Tokenizer&&) noexcept = default;

Qwen35Tokenizer Qwen35Tokenizer::Load(const std::filesystem::path& model_directory) {
  return LoadFromJsonText(core::ReadWholeFile(model_directory / "tokenizer.json"));
}

namespace {

const json::Value& Member(const json::Value& value, std::string_view key, const char* what) {
  const json::Value* member = value.Find(key);
  if (member == nullptr) throw std::runtime_error(std::string("tokenizer.json is missing ") + what);
  return *member;
}

}  // namespace

Qwen35Tokenizer Qwen35Tokenizer::LoadFromJsonText(std::string_view json_text) {
  json::Value root = json::Parse(json_text);
  const json::Value& model = Member(root, "model", "model");
  const json::Value& vocab = Member(model, "vocab", "model.vocab");
  const json::Value& merges = Member(model, "merges", "model.merges");
  const json::Value& added = Member(root, "added_tokens", "added_tokens");
  if (!vocab.IsObject()) throw std::runtime_error("tokenizer.json model.vocab must be an object");
  if (!merges.IsArray()) throw std::runtime_error("tokenizer.json model.merges must be an array");
  if (!added.IsArray()) throw std::runtime_error("tokenizer.json added_tokens must be an array");

  auto impl = std::make_unique<Impl>();
  int64_t largest = -1;
  // The id tables are sized by the largest id. Ids may leave gaps, but an id beyond the number
  // of entries plus the document's length can only come from a crafted file asking for tables
  // far larger than the file.
  const auto limit = static_cast<int64_t>(vocab.AsObject().size() + added.AsArray().size() + json_text.size());
  auto require_in_range = [limit](int64_t id, const std::string& token) {
    if (id >= limit) throw std::runtime_error("tokenizer.json token id is out of range: " + token);
  };
  for (const auto& [token, id] : vocab.AsObject()) {
    if (!id.IsInt64()) throw std::runtime_error("tokenizer.json vocab id must be an integer: " + token);
    require_in_range(id.AsInt64(), token);
    impl->token_to_id[token] = id.AsInt64();
    largest = std::max(largest, id.AsInt64());
  }
  for (const json::Value& entry : added.AsArray()) {
    const json::Value* content = entry.Find("content");
    const json::Value* id = entry.Find("id");
    const json::Value* special = entry.Find("special");
    if (content == nullptr || !content->IsString() || id == nullptr || !id->IsInt64() || special == nullptr ||
        !special->IsBool()) {
      throw std::runtime_error("tokenizer.json added token needs string content, integer id and boolean special");
    }
    require_in_range(id->AsInt64(), content->AsString());
    impl->token_to_id[content->AsString()] = id->AsInt64();
    impl->added_tokens.push_back(content->AsString());
    if (special->AsBool()) impl->special_tokens.push_back(content->AsString());
    largest = std::max(largest, id->AsInt64());
  }
  FinalizeTokenizerMetadata(*impl, largest);
  const json::Array& merge_list = merges.AsArray();
  for (size_t rank = 0; rank < merge_list.size(); ++rank) {
    const json::Value& entry = merge_list[rank];
    if (entry.IsString()) {
      AddMerge(*impl, entry.AsString(), static_cast<int32_t>(rank));
    } else if (entry.IsArray() && entry.AsArray().size() == 2 && entry.AsArray()[0].IsString() &&
               entry.AsArray()[1].IsString()) {
      impl->merge_ranks.emplace(MergeKey(entry.AsArray()[0].AsString(), entry.AsArray()[1].AsString()),
                                static_cast<int32_t>(rank));
    } else {
      throw std::runtime_error("Invalid tokenizer.json BPE merge entry");
    }
  }
  return Qwen35Tokenizer(std::move(impl));
}

Qwen35Tokenizer Qwen35Tokenizer::LoadFromGguf(const std::filesystem::path& gguf_path) {
  vez::weights::GgufModel model(gguf_path);
  std::vector<std::string> tokens = model.GetStringArray("tokenizer.ggml.tokens");
  std::vector<std::string> merges = model.GetStringArray("tokenizer.ggml.merges");
  auto impl = std::make_unique<Impl>();
  impl->special_mask.assign(tokens.size(), false);
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    impl->token_to_id[token] = static_cast<int64_t>(i);
    bool marker = token.size() >= 4 && token.compare(0, 2, "<|") == 0 && token.compare(token.size() - 2, 2, "|>") == 0;
    if (marker || token == "<think>" || token == "</think>") AddSpecialToken(*impl, token);
  }
  if (model.HasKey("tokenizer.ggml.token_type")) {
    std::vector<int32_t> types = model.GetI32Array("tokenizer.ggml.token_type");
    if (types.size() != tokens.size()) {
      throw std::runtime_error("GGUF tokenizer.ggml.token_type size does not match tokens");
    }
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (types[i] != 1) AddSpecialToken(*impl, tokens[i]);
    }
  }
  impl->id_to_token = std::move(tokens);
  FinalizeTokenizerMetadata(*impl, static_cast<int64_t>(impl->id_to_token.size()) - 1);
  for (size_t rank = 0; rank < merges.size(); ++rank) AddMerge(*impl, merges[rank], static_cast<int32_t>(rank));
  return Qwen35Tokenizer(std::move(impl));
}

Qwen35Tokenizer Qwen35Tokenizer::LoadFromCache(const vez::weights::AffineQuantizedCache& cache) {
  std::optional<std::string> blob = cache.LoadTextBlob(kTokenizerBlob);
  if (!blob) throw std::runtime_error("Qwen3.5 .vez cache is missing tokenizer blob: " + std::string(kTokenizerBlob));
  return LoadFromJsonText(*blob);
}

Qwen35Tokenizer Qwen35Tokenizer::LoadFromVez(const std::filesystem::path& vez_path) {
  vez::weights::AffineQuantizedCache cache(vez_path, /*eager_eval=*/false);
  return LoadFromCache(cache);
}

std::vector<int64_t> Qwen35Tokenizer::Encode(std::string_view text, bool add_special_tokens, bool match_special) const {
  (void)add_special_tokens;
  std::vector<int64_t> ids;
  if (!match_special) {
    impl_->Flush(text, ids);
    return ids;
  }
  size_t pending = 0;  // where the run of text since the last added token begins
  size_t pos = 0;
  while (pos < text.size()) {
    if (impl_->added_token_start[static_cast<uint8_t>(text[pos])]) {
      bool matched = false;
      for (const std::string& content : impl_->added_tokens) {
        // An empty content would never advance the walk.
        if (!content.empty() && text.compare(pos, content.size(), content) == 0) {
          impl_->Flush(text.substr(pending, pos - pending), ids);
          ids.push_back(impl_->token_to_id.find(content)->second);
          pos += content.size();
          pending = pos;
          matched = true;
          break;
        }
      }
      if (matched) continue;
    }
    pos += DecodeUtf8(text, pos).length;
  }
  impl_->Flush(text.substr(pending), ids);
  return ids;
}

std::string Qwen35Tokenizer::Decode(const std::vector<int64_t>& ids, bool skip_special) const {
  const ByteTables& tables = ByteLevelTables();
  std::string out;
  std::string pending;
  auto flush = [&] {
    for (size_t offset = 0; offset < pending.size();) {
      CodepointSpan span = DecodeUtf8(pending, offset);
      auto it = tables.to_byte.find(span.codepoint);
      if (it != tables.to_byte.end()) out.push_back(static_cast<char>(it->second));
      offset += span.length;
    }
    pending.clear();
  };
  for (int64_t id : ids) {
    if (id < 0 || static_cast<uint64_t>(id) >= impl_->id_to_token.size()) continue;
    const auto index = static_cast<size_t>(id);
    if (impl_->special_mask[index]) {
      flush();
      if (!skip_special) out += impl_->id_to_token[index];
    } else {
      pending += impl_->id_to_token[index];
    }
  }
  flush();
  return out;
}

std::optional<int64_t> Qwen35Tokenizer::TokenId(std::string_view token) const {
  auto it = impl_->token_to_id.find(token);
  if (it == impl_->token_to_id.end()) return std::nullopt;
  return it->second;
}

int64_t Qwen35Tokenizer::RequireTokenId(std::string_view token) const {
  std::optional<int64_t> id = TokenId(token);
  if (!id) throw std::runtime_error("Qwen35Tokenizer token not found: " + std::string(token));
  return *id;
}

}  // namespace vez::tokenization
