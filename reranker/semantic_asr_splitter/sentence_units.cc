#include "reranker/semantic_asr_splitter/sentence_units.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string_view>

#include "reranker/semantic_asr_splitter/text_units.h"

namespace semantic_asr_splitter {

void throw_cancelled() { throw std::runtime_error("ASR semantic splitting was cancelled"); }

std::string join_token_text(const std::vector<CorrectToken>& tokens, const std::vector<size_t>& positions) {
  std::vector<std::string_view> pieces;
  pieces.reserve(positions.size());
  for (size_t p : positions) pieces.emplace_back(tokens[p].text);
  return join_text(pieces);
}

SentenceUnit make_sentence(const std::vector<CorrectToken>& tokens, std::vector<size_t> positions, int32_t index) {
  if (positions.empty()) throw std::logic_error("cannot create an empty sentence");
  SentenceUnit unit;
  unit.index = index;
  unit.start_ms = tokens[positions.front()].start_ms;
  unit.end_ms = tokens[positions.front()].end_ms;
  bool speaker_conflict = false;
  for (size_t p : positions) {
    const CorrectToken& t = tokens[p];
    unit.start_ms = std::min(unit.start_ms, t.start_ms);
    unit.end_ms = std::max(unit.end_ms, t.end_ms);
    if (!t.speaker || speaker_conflict) continue;
    if (!unit.speaker) {
      unit.speaker = t.speaker;
    } else if (*unit.speaker != *t.speaker) {
      unit.speaker.reset();
      speaker_conflict = true;
    }
  }
  unit.text = join_token_text(tokens, positions);
  unit.token_indices = std::move(positions);
  return unit;
}

namespace {

struct UnitBuilder {
  const std::vector<CorrectToken>& tokens;
  std::vector<SentenceUnit> units;
  std::vector<size_t> open;

  void close() {
    if (open.empty()) return;
    units.push_back(make_sentence(tokens, std::move(open), static_cast<int32_t>(units.size())));
    open.clear();
  }
};

bool pseudo_sentence_closes(const std::vector<CorrectToken>& tokens, const std::vector<size_t>& open, size_t next,
                            const SemanticAsrSplitterConfig& config) {
  if (open.empty()) return false;
  const CorrectToken& first = tokens[open.front()];
  const CorrectToken& last = tokens[open.back()];
  if (last.end_ms - first.start_ms >= config.pseudo_sentence_max_duration_ms) return true;
  const std::string text = join_token_text(tokens, open);
  if (static_cast<int64_t>(utf8_offsets(text).size() - 1) >= config.pseudo_sentence_max_chars) return true;
  if (semantic_unit_count(text) >= config.pseudo_sentence_max_units) return true;
  if (next < tokens.size()) {
    const CorrectToken& following = tokens[next];
    if (following.start_ms - last.end_ms > config.sentence_gap_ms) return true;
    if (following.speaker && last.speaker && *following.speaker != *last.speaker) return true;
  }
  return false;
}

// Joins a unit cut by a paragraph boundary mid-sentence onto the unit before it.
std::vector<SentenceUnit> rejoin_paragraph_cuts(const std::vector<CorrectToken>& tokens, std::vector<SentenceUnit> units,
                                                const SemanticAsrSplitterConfig& config) {
  std::vector<SentenceUnit> joined;
  for (SentenceUnit& unit : units) {
    if (!joined.empty()) {
      const SentenceUnit& prev = joined.back();
      const CorrectToken& prev_last = tokens[prev.token_indices.back()];
      const CorrectToken& first = tokens[unit.token_indices.front()];
      const bool paragraph_cut = prev_last.paragraph_id && first.paragraph_id && *prev_last.paragraph_id != *first.paragraph_id;
      const bool speakers_differ = prev.speaker && unit.speaker && *prev.speaker != *unit.speaker;
      if (paragraph_cut && !speakers_differ && !ends_with_terminal_punctuation(prev.text) &&
          prev.end_ms - prev.start_ms <= config.preserve_complete_sentence_until_ms &&
          unit.start_ms - prev.end_ms <= config.pause_gap_ms) {
        std::vector<size_t> positions = prev.token_indices;
        positions.insert(positions.end(), unit.token_indices.begin(), unit.token_indices.end());
        joined.back() = make_sentence(tokens, std::move(positions), prev.index);
        continue;
      }
    }
    joined.push_back(std::move(unit));
  }
  for (size_t i = 0; i < joined.size(); ++i) joined[i].index = static_cast<int32_t>(i);
  return joined;
}

}  // namespace

std::vector<SentenceUnit> build_sentences(const std::vector<CorrectToken>& tokens,
                                          const SemanticAsrSplitterConfig& config) {
  UnitBuilder b{tokens, {}, {}};
  if (tokens.empty()) return {};
  std::vector<bool> terminal(tokens.size());
  bool any_terminal = false;
  for (size_t i = 0; i < tokens.size(); ++i) any_terminal |= (terminal[i] = contains_terminal_punctuation(tokens[i].text));

  if (!config.enable_unpunctuated_fallback_v2) {
    for (size_t i = 0; i < tokens.size(); ++i) {
      b.open.push_back(i);
      if (any_terminal ? terminal[i] : pseudo_sentence_closes(tokens, b.open, i + 1, config)) b.close();
    }
    b.close();
    return std::move(b.units);
  }

  for (size_t run_start = 0; run_start < tokens.size();) {
    size_t run_end = run_start + 1;
    while (run_end < tokens.size() && tokens[run_end].paragraph_id == tokens[run_start].paragraph_id) ++run_end;
    const bool run_terminal = std::any_of(terminal.begin() + run_start, terminal.begin() + run_end, [](bool t) { return t; });
    for (size_t i = run_start; i < run_end; ++i) {
      b.open.push_back(i);
      if (run_terminal && terminal[i]) b.close();
    }
    b.close();
    run_start = run_end;
  }
  return rejoin_paragraph_cuts(tokens, std::move(b.units), config);
}

std::vector<float> normalized(std::vector<float> v) {
  double sum = 0;
  for (float x : v) {
    if (!std::isfinite(x)) throw std::runtime_error("embedding contains a non-finite value");
    sum += static_cast<double>(x) * static_cast<double>(x);
  }
  const double norm = std::sqrt(sum);
  if (v.empty() || norm <= 1e-12) throw std::runtime_error("embedding has zero norm");
  for (float& x : v) x = static_cast<float>(static_cast<double>(x) / norm);
  return v;
}

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.empty() || b.empty()) return 0.0;
  if (a.size() != b.size()) throw std::runtime_error("embedding dimensions do not match");
  double dot = 0;
  for (size_t k = 0; k < a.size(); ++k) dot += static_cast<double>(a[k]) * static_cast<double>(b[k]);
  return std::clamp(dot, -1.0, 1.0);
}

EmbeddingCache::EmbeddingCache(EmbeddingProvider provider, CancelledPredicate cancelled)
    : provider_(std::move(provider)), cancelled_(std::move(cancelled)) {
  cache_.max_load_factor(1.0f);
}

std::vector<std::vector<float>> EmbeddingCache::encode(const std::vector<std::string>& texts) {
  if (texts.empty()) return {};
  if (!provider_) throw std::runtime_error("Jina embedding provider is required");
  check_cancelled(cancelled_);
  std::vector<std::string> missing;
  {
    std::unordered_map<std::string_view, bool> queued;
    for (const std::string& text : texts)
      if (!cache_.count(text) && queued.emplace(text, true).second) missing.push_back(text);
  }
  if (!missing.empty()) {
    std::vector<std::vector<float>> vectors = provider_(missing);
    if (vectors.size() != missing.size())
      throw std::runtime_error("Jina returned " + std::to_string(vectors.size()) + " embeddings for " +
                               std::to_string(missing.size()) + " texts");
    const size_t dimension = vectors.empty() ? 0 : vectors[0].size();
    for (size_t k = 0; k < vectors.size(); ++k) {
      if (vectors[k].size() != dimension) throw std::runtime_error("Jina embedding dimensions differ");
      cache_.emplace(missing[k], normalized(std::move(vectors[k])));
    }
  }
  std::vector<std::vector<float>> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) out.push_back(cache_.at(text));
  return out;
}

}  // namespace semantic_asr_splitter
