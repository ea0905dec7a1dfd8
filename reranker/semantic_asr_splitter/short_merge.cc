#include "reranker/semantic_asr_splitter/short_merge.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <utility>

#include "reranker/semantic_asr_splitter/text_units.h"

namespace semantic_asr_splitter {
namespace {

using nlohmann::json;

struct PairEvaluation {
  bool evaluated = false;
  bool both_short = false;
  double merge_score = 0;
  double similarity = 0;
  int64_t gap_ms = 0;
  bool speaker_change = false;
  bool ultra_short = false;
  bool has_candidate = false;
};


class SpanEmbeddings {
 public:
  explicit SpanEmbeddings(const std::vector<std::vector<float>>& units) : units_(units) {}

  // Unit-length mean of the embeddings of units first..last, computed once per span.
  const std::vector<float>& operator()(Span span) {
    const auto key = std::make_pair(span.first, span.last);
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
    std::vector<float> mean;
    if (span.last >= span.first) {
      const std::vector<float>& first = units_[span.first];
      mean.assign(first.size(), 0.0f);
      for (int32_t u = span.first; u <= span.last; ++u) {
        if (units_[u].size() != first.size()) throw std::runtime_error("embedding dimensions differ");
        for (size_t k = 0; k < mean.size(); ++k) mean[k] += units_[u][k];
      }
      const float count = static_cast<float>(span.last - span.first + 1);
      for (float& x : mean) x /= count;
      mean = normalized(std::move(mean));
    }
    return cache_.emplace(key, std::move(mean)).first->second;
  }

 private:
  const std::vector<std::vector<float>>& units_;
  std::map<std::pair<int32_t, int32_t>, std::vector<float>> cache_;
};

double quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  const double pos = std::clamp(q, 0.0, 1.0) * static_cast<double>(values.size() - 1);
  const size_t lo = static_cast<size_t>(std::floor(pos)), hi = static_cast<size_t>(std::ceil(pos));
  return values[lo] + (values[hi] - values[lo]) * (pos - static_cast<double>(lo));
}

}  // namespace

std::vector<Span> merge_short_sentences(const std::vector<SentenceUnit>& units,
                                        const std::vector<std::vector<float>>& unit_embeddings,
                                        const SemanticAsrSplitterConfig& config, json& merge_log) {
  const size_t n = units.size();
  std::vector<Span> spans;
  spans.reserve(n);
  for (size_t i = 0; i < n; ++i) spans.push_back({static_cast<int32_t>(i), static_cast<int32_t>(i)});
  if (n < 2) return spans;

  SpanEmbeddings span_embedding(unit_embeddings);
  std::vector<double> adjacent;
  adjacent.reserve(n - 1);
  for (size_t i = 0; i + 1 < n; ++i)
    adjacent.push_back(cosine(span_embedding(spans[i]), span_embedding(spans[i + 1])));
  const double threshold = quantile(std::move(adjacent), config.merge_similarity_quantile);
  merge_log.push_back({{"event", "adaptive_thresholds"},
                       {"duration_basis", "timeline_milliseconds"},
                       {"similarity_quantile", config.merge_similarity_quantile},
                       {"similarity_threshold", threshold},
                       {"speaker_change_is_hard_boundary", false},
                       {"gap_is_hard_boundary", false}});

  const auto duration = [&](Span s) { return units[s.last].end_ms - units[s.first].start_ms; };
  const auto deviation = [&](int64_t x) -> int64_t {
    if (x < config.preferred_min_duration_ms) return config.preferred_min_duration_ms - x;
    if (x > config.preferred_max_duration_ms) return x - config.preferred_max_duration_ms;
    return 0;
  };
  const auto penalty = [&](int64_t x) {
    return static_cast<double>(deviation(x)) / 1000.0 * config.duration_penalty_per_second;
  };

  const auto evaluate = [&](size_t j) {
    PairEvaluation e;
    e.evaluated = true;
    const Span left = spans[j], right = spans[j + 1];
    const int64_t ld = duration(left), rd = duration(right);
    const bool left_short = ld < config.target_min_duration_ms, right_short = rd < config.target_min_duration_ms;
    if (!left_short && !right_short) return e;
    if (config.merge_respects_terminal_punctuation) {
      std::vector<std::string_view> texts;
      for (int32_t u = left.first; u <= right.last; ++u) texts.emplace_back(units[u].text);
      const std::string joined = join_text(texts);
      if (contains_terminal_punctuation(joined) && !ends_with_terminal_punctuation(joined)) return e;
    }
    e.similarity = cosine(span_embedding(left), span_embedding(right));
    e.ultra_short = std::min(ld, rd) < config.ultra_short_duration_ms;
    e.both_short = left_short && right_short;
    const SentenceUnit& left_last = units[left.last];
    const SentenceUnit& right_first = units[right.first];
    e.speaker_change = left_last.speaker && right_first.speaker && *left_last.speaker != *right_first.speaker;
    const int64_t combined = units[right.last].end_ms - units[left.first].start_ms;
    const double current = std::max({left_short ? penalty(ld) : 0.0, right_short ? penalty(rd) : 0.0, 0.0});
    const double combined_penalty = penalty(combined);
    if (!e.ultra_short && combined_penalty > current + config.merge_duration_penalty_tolerance) return e;
    e.gap_ms = std::max<int64_t>(0, right_first.start_ms - left_last.end_ms);
    if (e.gap_ms > config.large_gap_ms && combined > config.target_max_duration_ms) return e;
    if (combined > config.target_max_duration_ms && !(e.ultra_short && combined <= config.merge_hard_max_duration_ms))
      return e;
    if (e.similarity < threshold && !e.ultra_short && !e.both_short) return e;
    e.has_candidate = true;
    e.merge_score = e.similarity + (e.both_short ? config.merge_both_short_bonus : 0.0) -
                    (e.speaker_change ? config.merge_speaker_change_penalty : 0.0) -
                    std::min(static_cast<double>(e.gap_ms) / 1000.0 * config.merge_gap_penalty_per_second,
                             config.merge_gap_penalty_max) -
                    static_cast<double>(std::max<int64_t>(0, combined - config.target_max_duration_ms)) / 1000.0 *
                        config.merge_over_target_penalty_per_second -
                    combined_penalty;
    return e;
  };

  std::vector<PairEvaluation> slots(n - 1);
  while (spans.size() >= 2) {
    // A slot keeps its evaluation while its two spans are unchanged, even as merges further left
    // move it down the list: the pair's place is where it stands now.
    const PairEvaluation* best = nullptr;
    size_t best_pair = 0;
    for (size_t j = 0; j + 1 < spans.size(); ++j) {
      if (!slots[j].evaluated) slots[j] = evaluate(j);
      const PairEvaluation& e = slots[j];
      if (!e.has_candidate) continue;
      if (best == nullptr || std::tie(e.both_short, e.merge_score, e.similarity) >
                                 std::tie(best->both_short, best->merge_score, best->similarity)) {
        best = &e;
        best_pair = j;
      }
    }
    if (best == nullptr) break;
    const size_t j = best_pair;
    const Span left = spans[j], right = spans[j + 1];
    merge_log.push_back({{"event", "adaptive_short_merge"},
                         {"left_sentence_ids", {units[left.first].index, units[left.last].index}},
                         {"right_sentence_ids", {units[right.first].index, units[right.last].index}},
                         {"combined_duration_ms", units[right.last].end_ms - units[left.first].start_ms},
                         {"similarity", best->similarity},
                         {"merge_score", best->merge_score},
                         {"gap_ms", best->gap_ms},
                         {"speaker_change", best->speaker_change},
                         {"ultra_short", best->ultra_short}});
    spans[j].last = right.last;
    spans.erase(spans.begin() + static_cast<std::ptrdiff_t>(j) + 1);
    slots.erase(slots.begin() + static_cast<std::ptrdiff_t>(j));
    if (j > 0) slots[j - 1] = PairEvaluation{};
    if (j < slots.size()) slots[j] = PairEvaluation{};
  }
  return spans;
}

}  // namespace semantic_asr_splitter
