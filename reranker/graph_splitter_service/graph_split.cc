// Phases 1 and 2 of the graph splitter and the driver (see graph_split.h).
#include "reranker/graph_splitter_service/graph_split.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

#include "common/common_log.h"
#include "reranker/graph_splitter_service/louvain.h"
#include "reranker/graph_splitter_service/sentence_chunks.h"

namespace {

std::string fixed6(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

std::string join_ints(const std::vector<int>& values, const char* separator) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += separator;
    out += std::to_string(values[i]);
  }
  return out;
}

std::string segment_text(std::string_view text, const Segment& s) {
  const size_t b0 = char_to_byte(text, s.start), b1 = char_to_byte(text, s.end);
  return std::string(text.substr(b0, b1 - b0));
}

// Where a chunk ends in `text` (byte offset past it), by its last or first occurrence, falling
// back to the chunk's last sentence; npos when neither is found.
size_t chunk_end_in(std::string_view text, const std::string& chunk, bool last_occurrence) {
  const auto find = [&](std::string_view piece) {
    const size_t pos = last_occurrence ? text.rfind(piece) : text.find(piece);
    return pos == std::string_view::npos ? pos : pos + piece.size();
  };
  size_t end = find(chunk);
  if (end != std::string_view::npos) return end;
  const std::vector<std::string> sentences = split_into_sentences_py(chunk);
  if (sentences.empty()) return std::string_view::npos;
  return find(sentences.back());
}

struct Stats {
  double mean = 0, std = 0;
  int max = 0, min = 0;
  size_t max_index = 0;
};

Stats stats_of(const std::vector<int>& lengths) {
  Stats s;
  if (lengths.empty()) return s;
  double sum = 0;
  s.max = s.min = lengths[0];
  for (size_t i = 0; i < lengths.size(); ++i) {
    sum += lengths[i];
    if (lengths[i] > s.max) {
      s.max = lengths[i];
      s.max_index = i;
    }
    s.min = std::min(s.min, lengths[i]);
  }
  s.mean = sum / static_cast<double>(lengths.size());
  double sq = 0;
  for (int l : lengths) sq += (l - s.mean) * (l - s.mean);
  s.std = std::sqrt(sq / static_cast<double>(lengths.size()));
  return s;
}

std::vector<int> lengths_of(const std::vector<Segment>& segments) {
  std::vector<int> out;
  for (const Segment& s : segments) out.push_back(s.length());
  return out;
}

void report(const GraphProgress& progress, int percent, const std::string& stage, const std::string& message) {
  if (progress) progress(percent, stage, message);
}

}  // namespace

int dynamic_min_segment_length(int raw_chars) {
  if (raw_chars < 1000) return 150;
  const double t = std::tanh(0.5 * std::log(static_cast<double>(raw_chars) / 10000.0));
  return static_cast<int>(std::round(std::fma(225.0, t, 375.0)));
}

std::vector<Segment> split_one_segment(const GraphSplitterState& state, const SplitParams& params, const Segment& segment,
                                       std::string_view text, const GraphProgress& progress, GraphTokenUsage* usage,
                                       SplitDiagnostics* diagnostics) {
  const std::string s = segment_text(text, segment);
  const int L = segment.length();
  CommonLog::info("[GraphSplit] split_one_segment: chars=[" + std::to_string(segment.start) + "," +
                  std::to_string(segment.end) + ") len=" + std::to_string(L));
  const std::vector<std::string> sub = create_sentence_chunks_py(s, 250, 1, params.allow_char_chunk_fallback);
  const int n = static_cast<int>(sub.size());
  CommonLog::info("[GraphSplit] split_one_segment: sub_chunks=" + std::to_string(n));
  const auto cut_at = [&](int r) { return std::vector<Segment>{{segment.start, segment.start + r}, {segment.start + r, segment.end}}; };
  const auto cannot = [&] {
    CommonLog::warn("[GraphSplit] Cannot split segment at all");
    return std::vector<Segment>{segment};
  };
  if (n < 2) {
    CommonLog::info("[GraphSplit] <2 chunks, cannot split via embedding");
    if (L > 1000) {
      CommonLog::info("[GraphSplit] Force center split for segment > 1000 chars (" + std::to_string(L) + ")");
      const int r = refine_split_point_char(s, L / 2);
      if (r >= 1 && r < L) {
        CommonLog::info("[GraphSplit] Force split at refined=" + std::to_string(r));
        return cut_at(r);
      }
    }
    return cannot();
  }
  std::vector<std::vector<float>> vectors;
  std::string error;
  if (!get_embeddings(state, sub, vectors, progress, usage, &error)) {
    record_embedding_failure(diagnostics, "phase2", "embedding_request_failed", error, n, 0);
    return {segment};
  }
  int valid = 0;
  for (const auto& v : vectors) valid += !v.empty();
  CommonLog::info("[GraphSplit] split_one_segment: valid embeddings=" + std::to_string(valid) + "/" + std::to_string(n));
  if (valid < n) {
    record_embedding_failure(diagnostics, "phase2", "embedding_result_incomplete",
                             "embedding response did not contain one usable vector per chunk", n, valid);
    return {segment};
  }
  const auto sim = compute_similarity_matrix(vectors);

  int raw = -1;
  bool a_plan = false;
  if (n >= 3) {
    const int min_edges = static_cast<int>(0.2 * n);
    std::vector<std::vector<int>> pair;
    for (double t : {0.75, 0.7, 0.6}) {
      LouvainGraph graph(n);
      int edges = 0;
      for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j)
          if (sim[i][j] > t) {
            graph.add_edge(i, j, sim[i][j]);
            ++edges;
          }
      CommonLog::info("[GraphSplit] A-plan: thresh=" + fixed6(t) + " edges=" + std::to_string(edges) +
                      " min_edges=" + std::to_string(min_edges));
      if (edges < min_edges) continue;
      double resolution = 1.0;
      for (int attempt = 0; attempt < 5; ++attempt) {
        auto communities = graph.detect_communities(resolution);
        const size_t k = communities.size();
        CommonLog::info("[GraphSplit] A-plan: resolution=" + fixed6(resolution) + " communities=" + std::to_string(k));
        if (k == 2) {
          pair = std::move(communities);
          break;
        }
        resolution += k > 2 ? -0.1 : 0.1;
      }
      if (!pair.empty()) break;
    }
    if (!pair.empty()) {
      a_plan = true;
      const auto smallest = [](const std::vector<int>& c) { return c.empty() ? 0 : *std::min_element(c.begin(), c.end()); };
      if (smallest(pair[1]) < smallest(pair[0])) std::swap(pair[0], pair[1]);
      const int end_node = pair[0].empty() ? 0 : *std::max_element(pair[0].begin(), pair[0].end());
      const size_t end = chunk_end_in(s, sub[end_node], true);
      raw = end == std::string_view::npos ? -1 : (end == 0 ? 0 : utf8_byte_to_char(s, end));
      CommonLog::info("[GraphSplit] A-plan: chunk=" + std::to_string(end_node) + " raw=" + std::to_string(raw));
    }
  }
  if (!a_plan) CommonLog::info("[GraphSplit] A-plan FAILED: no 2-community split found");
  if (raw == -1) {
    CommonLog::info("[GraphSplit] B-plan: weakest link");
    const int m = n - 1;
    std::vector<double> a(m);
    std::string listed;
    for (int k = 0; k < m; ++k) {
      a[k] = sim[k][k + 1];
      listed += (k ? ", " : "") + fixed6(a[k]).substr(0, 6);
    }
    CommonLog::info("[GraphSplit] B-plan adjacent sims: [" + listed + "]");
    int lo = static_cast<int>(0.3 * m), hi = static_cast<int>(0.7 * m);
    if (!(lo < hi)) {
      lo = 0;
      hi = m;
    }
    CommonLog::info("[GraphSplit] B-plan search range: [" + std::to_string(lo) + ", " + std::to_string(hi) + ")");
    double min_val = 1e9;
    for (int k = lo; k < hi; ++k)
      if (a[k] < min_val) min_val = a[k];
    int min_idx = -1;
    for (int k = lo; k < hi; ++k)
      if (std::fabs(a[k] - min_val) < 1e-15) {
        min_idx = k;
        break;
      }
    CommonLog::info("[GraphSplit] B-plan: min_val=" + fixed6(min_val) + " min_idx=" + std::to_string(min_idx));
    if (min_idx >= 0) {
      const size_t end = chunk_end_in(s, sub[min_idx], false);
      raw = end == std::string_view::npos ? -1 : utf8_byte_to_char(s, end);
      CommonLog::info("[GraphSplit] B-plan: raw_split_point=" + std::to_string(raw));
    }
  }
  if (raw != -1) {
    int r = refine_split_point_char(s, raw);
    if (r < 150 || L - r < 150) {
      CommonLog::info("[GraphSplit] Too close to edge (refined=" + std::to_string(r) + "), forcing center");
      r = refine_split_point_char(s, L / 2);
    }
    CommonLog::info("[GraphSplit] split: left=" + std::to_string(r) + " right=" + std::to_string(L - r));
    if (r >= 1 && r < L) return cut_at(r);
  }
  if (L > 1000) {
    CommonLog::info("[GraphSplit] Force center split for segment > 1000 chars");
    const int r = refine_split_point_char(s, L / 2);
    if (r >= 1 && r < L) return cut_at(r);
  }
  return cannot();
}

std::vector<ChunkResult> process(const GraphSplitterState& state, const SplitParams& params, std::string_view raw,
                                 const GraphProgress& progress, GraphTokenUsage* usage, SplitDiagnostics* diagnostics) {
  const PreprocessResult pre = preprocess_text(raw);
  const std::string& t = pre.text;
  const int total_chars = utf8_char_count(t);
  CommonLog::info("[GraphSplit] ====== process START ======");
  CommonLog::info("[GraphSplit] raw_len=" + std::to_string(raw.size()) + " preprocessed chars=" + std::to_string(total_chars) +
                  " bytes=" + std::to_string(t.size()));
  report(progress, 10, "prepare", "text preprocessing completed");
  if (params.min_process_chars >= 1 && total_chars < params.min_process_chars) {
    CommonLog::info("[GraphSplit] text < " + std::to_string(params.min_process_chars) + " chars, single segment");
    return single_chunk_result(pre, raw);
  }
  const int dynamic_min_seg = dynamic_min_segment_length(utf8_char_count(raw));
  const int final_min_seg = params.min_segment_len >= 1 ? std::max(dynamic_min_seg, params.min_segment_len) : dynamic_min_seg;
  CommonLog::info("[GraphSplit] dynamic_min_seg=" + std::to_string(dynamic_min_seg) + " params.min_segment_len=" +
                  std::to_string(params.min_segment_len) + " final_min_seg=" + std::to_string(final_min_seg));
  report(progress, 20, "prepare", "split parameters prepared");

  CommonLog::info("[GraphSplit] ===== Phase 1: macro segmentation =====");
  const std::vector<std::string> chunks =
      create_sentence_chunks_py(t, params.chunk_size, params.chunk_overlap_sentences, params.allow_char_chunk_fallback);
  const int n = static_cast<int>(chunks.size());
  CommonLog::info("[GraphSplit] Phase 1: created " + std::to_string(n) + " chunks");
  report(progress, 25, "phase1", "macro chunks prepared");
  std::vector<Segment> segments;
  if (n < 3) {
    CommonLog::info("[GraphSplit] Phase 1: <3 chunks, single segment");
    segments.push_back({0, total_chars});
    report(progress, 50, "phase1", "skipped macro embedding due to small chunk count");
  } else {
    CommonLog::info("[GraphSplit] Phase 1: calling get_embeddings...");
    report(progress, 30, "embedding", "starting macro embedding request");
    const GraphProgress embedding_progress = [&](int p, const std::string&, const std::string& message) {
      if (!progress) return;
      progress(p < 0 ? 30 : 30 + std::min(p, 100) * 15 / 100, "embedding",
               message.empty() ? "macro embedding in progress" : message);
    };
    std::vector<std::vector<float>> embeddings;
    std::string error;
    const bool ok = get_embeddings(state, chunks, embeddings, embedding_progress, usage, &error);
    int valid = 0;
    size_t dim = 0;
    for (const auto& v : embeddings)
      if (!v.empty()) {
        if (valid++ == 0) dim = v.size();
      }
    CommonLog::info("[GraphSplit] Phase 1: embeddings valid=" + std::to_string(valid) + "/" + std::to_string(n) +
                    " dim=" + std::to_string(dim));
    if (!ok) {
      record_embedding_failure(diagnostics, "phase1", "embedding_request_failed", error, n, valid);
      return single_chunk_result(pre, raw);
    }
    if (valid < n) {
      record_embedding_failure(diagnostics, "phase1", "embedding_result_incomplete",
                               "embedding response did not contain one usable vector per chunk", n, valid);
      return single_chunk_result(pre, raw);
    }
    const auto sim = compute_similarity_matrix(embeddings);
    double lo = 1.0, hi = 0.0, sum = 0;
    long long count = 0;
    for (int i = 0; i < n; ++i)
      for (int j = i + 1; j < n; ++j) {
        if (sim[i][j] < lo) lo = sim[i][j];
        if (sim[i][j] > hi) hi = sim[i][j];
        sum += sim[i][j];
        ++count;
      }
    CommonLog::info("[GraphSplit] Phase 1: sim_matrix stats: min=" + fixed6(lo) + " max=" + fixed6(hi) +
                    " avg=" + fixed6(sum / static_cast<double>(std::max<long long>(count, 1))));
    LouvainGraph graph(n);
    long long edges = 0;
    for (int i = 0; i < n; ++i)
      for (int j = i + 1; j < n; ++j)
        if (sim[i][j] > params.initial_threshold) {
          graph.add_edge(i, j, sim[i][j]);
          ++edges;
        }
    CommonLog::info("[GraphSplit] Phase 1: graph edges=" + std::to_string(edges) + "/" +
                    std::to_string(static_cast<long long>(n - 1) * n / 2) + " threshold=" + fixed6(params.initial_threshold));
    std::vector<std::vector<int>> communities = graph.detect_communities(1.0);
    double resolution = 1.0;
    CommonLog::info("[GraphSplit] Phase 1: Louvain(res=1.0) \u2192 " + std::to_string(communities.size()) + " communities");
    if (communities.size() <= 1) {
      CommonLog::info("[GraphSplit] Phase 1: only 1 community, trying higher resolutions...");
      for (double r : {1.5, 2.0, 2.5, 3.0, 4.0, 5.0}) {
        auto c = graph.detect_communities(r);
        CommonLog::info("[GraphSplit] Phase 1: Louvain(res=" + fixed6(r) + ") \u2192 " + std::to_string(c.size()) + " communities");
        if (c.size() >= 2) {
          communities = std::move(c);
          resolution = r;
          break;
        }
      }
    }
    if (communities.size() >= 11) {
      CommonLog::info("[GraphSplit] Phase 1: too many communities (" + std::to_string(communities.size()) +
                      "), trying lower resolutions...");
      for (double r : {0.8, 0.6, 0.4}) {
        auto c = graph.detect_communities(r);
        CommonLog::info("[GraphSplit] Phase 1: Louvain(res=" + fixed6(r) + ") \u2192 " + std::to_string(c.size()) + " communities");
        if (c.size() >= 2 && c.size() <= 10) {
          communities = std::move(c);
          resolution = r;
          break;
        }
      }
    }
    CommonLog::info("[GraphSplit] Phase 1: final communities=" + std::to_string(communities.size()) +
                    " resolution=" + fixed6(resolution));
    const auto smallest = [](const std::vector<int>& c) { return c.empty() ? 0 : *std::min_element(c.begin(), c.end()); };
    std::stable_sort(communities.begin(), communities.end(),
                     [&](const std::vector<int>& a, const std::vector<int>& b) { return smallest(a) < smallest(b); });
    for (size_t c = 0; c < communities.size(); ++c)
      CommonLog::info("[GraphSplit] Phase 1: community[" + std::to_string(c) + "] nodes=[" + join_ints(communities[c], ",") + "]");
    int prev = 0;
    for (size_t c = 0; c + 1 < communities.size(); ++c) {
      if (communities[c].empty()) continue;
      const int end_node = *std::max_element(communities[c].begin(), communities[c].end());
      const size_t end = chunk_end_in(t, chunks[end_node], true);
      if (end == std::string_view::npos) {
        CommonLog::warn("[GraphSplit] Phase 1: rfind failed for end_node=" + std::to_string(end_node));
        continue;
      }
      const int raw_char = end == 0 ? 0 : utf8_byte_to_char(t, end);
      const int refined = refine_split_point_char(t, raw_char);
      CommonLog::info("[GraphSplit] Phase 1: comm[" + std::to_string(c) + "] end_node=" + std::to_string(end_node) +
                      " raw_char=" + std::to_string(raw_char) + " refined=" + std::to_string(refined));
      if (refined > prev) {
        segments.push_back({prev, refined});
        prev = refined;
      }
    }
    if (prev < total_chars) segments.push_back({prev, total_chars});
  }
  CommonLog::info("[GraphSplit] Phase 1 result: " + std::to_string(segments.size()) + " segments");
  report(progress, 55, "phase1", "macro segmentation completed");
  for (size_t i = 0; i < segments.size(); ++i)
    CommonLog::info("[GraphSplit] Phase 1 seg[" + std::to_string(i) + "] = [" + std::to_string(segments[i].start) + ", " +
                    std::to_string(segments[i].end) + ") len=" + std::to_string(segments[i].length()));

  CommonLog::info("[GraphSplit] ===== Phase 2: iterative balancing =====");
  report(progress, 60, "phase2", "starting iterative balancing");
  const unsigned m = params.max_iterations > 1 ? static_cast<unsigned>(params.max_iterations) : 1u;
  // Three chunk sizes in 64 bits: a chunk size near the int limit must not overflow the limit.
  const long long limit = std::max<long long>(3LL * params.chunk_size, 1000);
  for (int i = 0; i < params.max_iterations; ++i) {
    if (segments.empty()) break;
    const std::vector<int> lengths = lengths_of(segments);
    const Stats st = stats_of(lengths);
    const size_t count = segments.size();
    CommonLog::info("[GraphSplit] Iter #" + std::to_string(i) + ": segs=" + std::to_string(count) + " lengths=[" +
                    join_ints(lengths, ", ") + "] max=" + std::to_string(st.max) + " mean=" +
                    std::to_string(static_cast<long long>(st.mean)) + " std=" + std::to_string(static_cast<long long>(st.std)));
    if (st.std <= params.std_dev_threshold && count >= 2 && st.max <= limit) {
      CommonLog::info("[GraphSplit] std <= " + fixed6(params.std_dev_threshold) + " and no oversized segment, done");
      break;
    }
    if (st.max <= 1199 && 1.3 * st.mean > st.max && count >= 2 && st.max <= limit) {
      CommonLog::info("[GraphSplit] max segment within reasonable range, done");
      break;
    }
    const unsigned from = 15u * static_cast<unsigned>(i) / m + 60u;
    const unsigned to = (15u * static_cast<unsigned>(i) + 15u) / m + 60u;
    const std::string iteration = std::to_string(i + 1) + "/" + std::to_string(params.max_iterations);
    CommonLog::info("[GraphSplit] Splitting seg[" + std::to_string(st.max_index) + "] len=" + std::to_string(st.max));
    report(progress, static_cast<int>(from), "phase2", "balancing iteration " + iteration);
    const GraphProgress balancing = [&](int p, const std::string&, const std::string& message) {
      if (!progress) return;
      int percent = static_cast<int>(from);
      if (from + 1 < to) percent += std::clamp(p, 0, 100) * static_cast<int>(to - 1 - from) / 100;
      progress(percent, "phase2", message.empty() ? "balancing with embedding" : message);
    };
    const std::vector<Segment> pieces =
        split_one_segment(state, params, segments[st.max_index], t, balancing, usage, diagnostics);
    if (pieces.size() >= 2) {
      segments.erase(segments.begin() + static_cast<std::ptrdiff_t>(st.max_index));
      segments.insert(segments.begin() + static_cast<std::ptrdiff_t>(st.max_index), pieces.begin(), pieces.end());
      const std::vector<int> new_lengths = lengths_of(segments);
      CommonLog::info("[GraphSplit] Split accepted (" + std::to_string(pieces.size()) + " parts). new_lengths=[" +
                      join_ints(new_lengths, ", ") + "] new_std=" +
                      std::to_string(static_cast<long long>(stats_of(new_lengths).std)));
      report(progress, static_cast<int>(to), "phase2", "balancing iteration " + std::to_string(i + 1) + " completed");
      continue;
    }
    if (diagnostics && diagnostics->embedding_failed)
      CommonLog::error("[GraphSplit] Phase 2 stopped because embedding failed; keeping existing semantic segments "
                       "without length fallback");
    CommonLog::warn("[GraphSplit] Cannot split longest, stop");
    break;
  }

  CommonLog::info("[GraphSplit] ===== Phase 3: merge short (min=" + std::to_string(final_min_seg) + ") =====");
  report(progress, 80, "phase3", "merging short segments");
  merge_segments_smart(segments, final_min_seg);
  for (size_t i = 0; i < segments.size(); ++i)
    CommonLog::info("[GraphSplit] Phase 3 seg[" + std::to_string(i) + "] len=" + std::to_string(segments[i].length()));

  if (diagnostics && diagnostics->embedding_failed) {
    CommonLog::warn("[GraphSplit] Phase 4 skipped because embedding failed; no punctuation/length fallback will be applied");
  } else {
    const int max = params.max_segment_len > 0 ? params.max_segment_len : 4000;
    CommonLog::info("[GraphSplit] ===== Phase 4: split oversized (max=" + std::to_string(max) + ", min=" +
                    std::to_string(final_min_seg) + ") =====");
    report(progress, 88, "phase4", "splitting oversized segments");
    std::vector<Segment> split;
    for (const Segment& s : segments)
      for (const Segment& piece : split_oversized(s, t, max, final_min_seg)) split.push_back(piece);
    segments = std::move(split);
    for (size_t i = 0; i < segments.size(); ++i)
      CommonLog::info("[GraphSplit] Phase 4 seg[" + std::to_string(i) + "] len=" + std::to_string(segments[i].length()));
  }

  report(progress, 95, "finalize", "building final chunks");
  const std::vector<int> lengths = lengths_of(segments);
  const Stats st = stats_of(lengths);
  CommonLog::info("[GraphSplit] ====== FINAL STATS ======");
  CommonLog::info("[GraphSplit] segments=" + std::to_string(segments.size()) + " lengths=[" + join_ints(lengths, ", ") + "]");
  CommonLog::info("[GraphSplit] min=" + std::to_string(st.min) + " max=" + std::to_string(st.max) + " mean=" +
                  std::to_string(static_cast<long long>(st.mean)) + " std=" + std::to_string(static_cast<long long>(st.std)));
  std::vector<ChunkResult> out = build_output_chunks(segments, pre, raw);
  CommonLog::info("[GraphSplit] ====== DONE: " + std::to_string(out.size()) + " chunks ======");
  return out;
}
