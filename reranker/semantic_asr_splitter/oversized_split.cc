// The recursive cut of oversized sentence units (see sentence_splitting.h).
#include <algorithm>
#include <cmath>
#include <limits>

#include "reranker/semantic_asr_splitter/sentence_splitting.h"
#include "reranker/semantic_asr_splitter/text_units.h"

namespace semantic_asr_splitter {
namespace {

using nlohmann::json;

// The last code point of the cleaned text that is not a closing quote or bracket, with its
// position; false when there is none.
bool last_non_closer(const std::string& cleaned, const std::vector<size_t>& offsets, size_t& position, char32_t& c) {
  for (size_t i = offsets.size() - 1; i-- > 0;) {
    c = code_point_at(cleaned, offsets[i]);
    if (!is_closer(c)) {
      position = i;
      return true;
    }
  }
  return false;
}

bool ends_with_semicolon(const std::string& text) {
  const std::string cleaned = clean_text(text);
  const std::vector<size_t> offsets = utf8_offsets(cleaned);
  size_t position;
  char32_t c;
  return last_non_closer(cleaned, offsets, position, c) && (c == 0x3B || c == 0xFF1B);
}

class OversizedSplitter {
 public:
  OversizedSplitter(const std::vector<CorrectToken>& tokens, const SemanticAsrSplitterConfig& config,
                    EmbeddingCache& cache, json& split_log, const CancelledPredicate& cancelled)
      : tokens_(tokens), config_(config), cache_(cache), log_(split_log), cancelled_(cancelled) {}

  std::vector<Piece> split_piece(const Piece& piece, int32_t id) {
    check_cancelled(cancelled_);
    const size_t n = piece.size();
    if (n == 0 || duration(piece, 0, n - 1) <= config_.sentence_max_duration_ms) return {piece};
    if (config_.enable_unpunctuated_fallback_v2 && !contains_terminal_punctuation(join_token_text(tokens_, piece)))
      return split_unpunctuated_items(piece, id, tokens_, config_, cache_, log_, cancelled_);
    if (is_preserved_sentence(piece)) return {piece};

    size_t target = n - 1;
    for (size_t j = 0; j + 1 < n; ++j) {
      if (token(piece, j).end_ms - token(piece, 0).start_ms >= config_.sentence_max_duration_ms) {
        target = j;
        break;
      }
    }
    std::string source;
    std::vector<size_t> candidates = punctuation_candidates(piece, target);
    if (!candidates.empty()) {
      source = "nearest_allowed_punctuation";
    } else {
      candidates = fallback_candidates(piece, target, source);
    }
    if (candidates.empty()) return {piece};

    std::vector<std::string> contexts;
    contexts.reserve(2 * candidates.size());
    for (size_t c : candidates) {
      contexts.push_back(utf8_tail(side_text(piece, 0, c), config_.split_context_max_chars));
      contexts.push_back(utf8_head(side_text(piece, c + 1, n - 1), config_.split_context_max_chars));
    }
    const std::vector<std::vector<float>> vectors = cache_.encode(contexts);
    double best_jump = -std::numeric_limits<double>::infinity();
    int32_t best_units = -1;
    size_t best = candidates.front();
    for (size_t k = 0; k < candidates.size(); ++k) {
      const double jump = semantic_jump(vectors[2 * k], vectors[2 * k + 1]);
      const int32_t units = std::min(semantic_unit_count(side_text(piece, 0, candidates[k])),
                                     semantic_unit_count(side_text(piece, candidates[k] + 1, n - 1)));
      if (jump > best_jump || (std::fabs(jump - best_jump) <= 1e-12 && units > best_units)) {
        best_jump = jump;
        best_units = units;
        best = candidates[k];
      }
    }
    log_.push_back({{"source_sentence_id", id},
                    {"cut_after_token_id", token(piece, best).id},
                    {"semantic_jump", best_jump},
                    {"candidate_count", candidates.size()},
                    {"candidate_source", source},
                    {"cut_gap_ms", std::max<int64_t>(0, gap_after(piece, best))}});
    std::vector<Piece> pieces = split_piece(Piece(piece.begin(), piece.begin() + best + 1), id);
    for (Piece& right : split_piece(Piece(piece.begin() + best + 1, piece.end()), id)) pieces.push_back(std::move(right));
    return pieces;
  }

 private:
  const CorrectToken& token(const Piece& piece, size_t j) const { return tokens_[piece[j]]; }
  int64_t duration(const Piece& piece, size_t first, size_t last) const {
    return token(piece, last).end_ms - token(piece, first).start_ms;
  }
  int64_t gap_after(const Piece& piece, size_t j) const { return token(piece, j + 1).start_ms - token(piece, j).end_ms; }
  std::string side_text(const Piece& piece, size_t first, size_t last) const {
    return join_token_text(tokens_, Piece(piece.begin() + first, piece.begin() + last + 1));
  }
  // A side of a cut must be long enough and hold at least one semantic unit. Token texts are
  // never empty after cleaning and a text without words counts its visible characters, so a
  // non-empty side always holds one: only the duration needs checking, which keeps the scan over
  // a long unit linear instead of joining both sides at every position.
  bool side_qualifies(const Piece& piece, size_t first, size_t last) const {
    return duration(piece, first, last) >= config_.soft_split_min_duration_ms;
  }
  bool sides_qualify(const Piece& piece, size_t j) const {
    return side_qualifies(piece, 0, j) && side_qualifies(piece, j + 1, piece.size() - 1);
  }

  // A complete sentence not much longer than the limit, with no large silence inside, stays whole.
  bool is_preserved_sentence(const Piece& piece) const {
    const size_t n = piece.size();
    if (duration(piece, 0, n - 1) > config_.preserve_complete_sentence_until_ms) return false;
    for (size_t j = 0; j + 1 < n; ++j)
      if (gap_after(piece, j) > config_.large_gap_ms) return false;
    return contains_terminal_punctuation(token(piece, n - 1).text);
  }

  // The allowed punctuation cuts nearest the target: the last at or before it, the first after it.
  std::vector<size_t> punctuation_candidates(const Piece& piece, size_t target) const {
    std::vector<size_t> at_or_before, after;
    for (size_t j = 0; j + 1 < piece.size(); ++j) {
      if (!ends_with_allowed_punctuation(token(piece, j).text) || !sides_qualify(piece, j)) continue;
      (j <= target ? at_or_before : after).push_back(j);
    }
    std::vector<size_t> out;
    if (!at_or_before.empty()) out.push_back(at_or_before.back());
    if (!after.empty()) out.push_back(after.front());
    return out;
  }

  std::vector<size_t> fallback_candidates(const Piece& piece, size_t target, std::string& source) const {
    std::vector<size_t> large_gap, boundary, pause, valid;
    for (size_t j = 0; j + 1 < piece.size(); ++j) {
      if (ends_with_semicolon(token(piece, j).text)) continue;
      const int64_t gap = std::max<int64_t>(0, gap_after(piece, j));
      if (gap > config_.large_gap_ms) large_gap.push_back(j);
      if (!sides_qualify(piece, j)) continue;
      valid.push_back(j);
      const CorrectToken& left = token(piece, j);
      const CorrectToken& right = token(piece, j + 1);
      if ((left.speaker && right.speaker && *left.speaker != *right.speaker) || left.fallback_boundary) {
        boundary.push_back(j);
      } else if (gap >= config_.pause_gap_ms) {
        pause.push_back(j);
      }
    }
    std::vector<size_t>* chosen = &valid;
    source = "semantic_fallback";
    if (!large_gap.empty()) {
      chosen = &large_gap;
      source = "large_gap_fallback";
    } else if (!boundary.empty()) {
      chosen = &boundary;
      source = "source_asr_boundary";
    } else if (!pause.empty()) {
      chosen = &pause;
      source = "pause_semantic_fallback";
    }
    const auto distance = [target](size_t j) { return j > target ? j - target : target - j; };
    std::stable_sort(chosen->begin(), chosen->end(), [&](size_t a, size_t b) { return distance(a) < distance(b); });
    const size_t keep = static_cast<size_t>(config_.split_max_candidates > 1 ? config_.split_max_candidates : 1);
    if (chosen->size() > keep) chosen->resize(keep);
    return *chosen;
  }

  const std::vector<CorrectToken>& tokens_;
  const SemanticAsrSplitterConfig& config_;
  EmbeddingCache& cache_;
  json& log_;
  const CancelledPredicate& cancelled_;
};

}  // namespace

bool ends_with_allowed_punctuation(const std::string& text) {
  const std::string cleaned = clean_text(text);
  const std::vector<size_t> offsets = utf8_offsets(cleaned);
  size_t position;
  char32_t c;
  if (!last_non_closer(cleaned, offsets, position, c)) return false;
  switch (c) {
    case 0x21: case 0x2C: case 0x3B: case 0x3F: case 0xFF01: case 0xFF0C: case 0xFF1B: case 0xFF1F: case 0x3002:
      return true;
    case 0x2E: case 0x3A: case 0xFF1A:
      return terminal_at(cleaned, offsets, position, c);
    default:
      return false;
  }
}

std::vector<SentenceUnit> split_oversized_sentences(const std::vector<SentenceUnit>& units,
                                                    const std::vector<CorrectToken>& tokens,
                                                    const SemanticAsrSplitterConfig& config, EmbeddingCache& cache,
                                                    json& split_log, const CancelledPredicate& cancelled,
                                                    const UnitProgress& progress) {
  OversizedSplitter splitter(tokens, config, cache, split_log, cancelled);
  std::vector<SentenceUnit> out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    const SentenceUnit& unit = units[i];
    if (unit.end_ms - unit.start_ms > config.sentence_max_duration_ms) {
      for (Piece& piece : splitter.split_piece(unit.token_indices, unit.index))
        if (!piece.empty()) out.push_back(make_sentence(tokens, std::move(piece), static_cast<int32_t>(out.size())));
    } else {
      out.push_back(unit);
      out.back().index = static_cast<int32_t>(out.size() - 1);
    }
    if (progress) progress(i + 1, units.size());
  }
  return out;
}

}  // namespace semantic_asr_splitter
