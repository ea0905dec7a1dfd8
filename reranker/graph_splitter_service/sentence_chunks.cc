#include "reranker/graph_splitter_service/sentence_chunks.h"

#include <algorithm>
#include <stdexcept>

#include "common/common_log.h"
#include "reranker/graph_splitter_service/graph_splitter_state.h"

namespace {

bool is_strip_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view strip(std::string_view s) {
  while (!s.empty() && is_strip_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_strip_space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_word_boundary(std::string_view text, size_t p) {
  const auto b = static_cast<unsigned char>(text[p]);
  if (b < 0x80) {
    return b == ' ' || (b >= '\t' && b <= '\r') || b == '!' || b == ',' || b == '.' || b == ':' || b == ';' || b == '?';
  }
  for (std::string_view m : {"\u3002", "\uFF01", "\uFF1F", "\uFF0C", "\uFF1A", "\uFF1B"})
    if (text.compare(p, m.size(), m) == 0) return true;
  return false;
}

std::vector<std::string> word_fallback_chunks(std::string_view text, int chunk_size) {
  std::vector<size_t> starts;  // byte offset of each character
  for (size_t p = 0; p < text.size(); p += utf8_char_len(static_cast<unsigned char>(text[p]))) starts.push_back(p);
  const int n = static_cast<int>(starts.size());
  const int step = chunk_size < 2 ? 1 : chunk_size;
  const auto bytes_of = [&](int a, int b) {
    const size_t from = starts[a], to = b < n ? starts[b] : text.size();
    return std::string(text.substr(from, to - from));
  };
  std::vector<std::string> chunks;
  for (int start = 0; start <= n - 1;) {
    const int target = static_cast<int>(std::min<long long>(static_cast<long long>(start) + step, n));
    int end = -1;
    for (int p = start; p < n; ++p) {
      if (!is_word_boundary(text, starts[p])) continue;
      if (p < target) {
        end = p + 1;
        continue;
      }
      if (end < 0) end = p + 1;
      break;
    }
    if (end < 0) {
      CommonLog::warn("[GraphSplit] create_sentence_chunks: no safe word boundary; keeping " + std::to_string(n - start) +
                      " chars intact");
      end = n;
    }
    std::string chunk = bytes_of(start, end);
    if (!chunk.empty()) chunks.push_back(std::move(chunk));
    if (end > n - 1) break;
    start = end;
  }
  CommonLog::info("[GraphSplit] create_sentence_chunks: no sentence boundary, word-boundary fallback chunks=" +
                  std::to_string(chunks.size()) + " (chunk_size=" + std::to_string(step) + ")");
  return chunks;
}

}  // namespace

std::vector<std::string> split_into_sentences_py(std::string_view text) {
  std::vector<std::string> sentences;
  size_t piece_start = 0;
  for (size_t p = 0; p < text.size();) {
    const size_t marker = sentence_end_len_at(text, p);
    if (marker == 0) {
      p += utf8_char_len(static_cast<unsigned char>(text[p]));
      continue;
    }
    const std::string_view pair = strip(text.substr(piece_start, p + marker - piece_start));
    if (!pair.empty()) sentences.emplace_back(pair);
    p += marker;
    piece_start = p;
  }
  return sentences;
}

std::vector<std::string> create_sentence_chunks_py(std::string_view text, int chunk_size, int overlap, bool allow_fallback) {
  const std::vector<std::string> sentences = split_into_sentences_py(text);
  if (sentences.empty()) {
    if (allow_fallback && !text.empty()) return word_fallback_chunks(text, chunk_size);
    return {};
  }
  const long long limit = static_cast<long long>(static_cast<double>(chunk_size) * 1.2);
  std::vector<int> lengths;
  for (const std::string& s : sentences) lengths.push_back(utf8_char_count(s));
  std::vector<std::string> chunks;
  std::vector<size_t> group;
  long long running = 0;
  const auto close = [&] {
    std::string chunk;
    for (size_t k = 0; k < group.size(); ++k) {
      if (k) chunk.push_back(' ');
      chunk += sentences[group[k]];
    }
    chunks.push_back(std::move(chunk));
  };
  for (size_t i = 0; i < sentences.size(); ++i) {
    if (!group.empty() && running + lengths[i] > limit) {
      close();
      if (overlap < 0) throw std::length_error("chunk overlap must not be negative");
      const size_t keep = std::min(static_cast<size_t>(overlap), group.size());
      group.erase(group.begin(), group.end() - static_cast<std::ptrdiff_t>(keep));
      running = 0;
      for (size_t k = 0; k < group.size(); ++k) running += lengths[group[k]] + (k ? 1 : 0);
    }
    group.push_back(i);
    running += lengths[i];
  }
  if (!group.empty()) close();
  CommonLog::info("[GraphSplit] create_sentence_chunks: sentences=" + std::to_string(sentences.size()) +
                  " chunks=" + std::to_string(chunks.size()) + " (chunk_size=" + std::to_string(chunk_size) + ")");
  return chunks;
}

int utf8_byte_to_char(std::string_view text, size_t byte_offset) {
  if (byte_offset == 0) return 0;
  int n = 0;
  size_t total = 0;
  while (total < text.size()) {
    total += utf8_char_len(static_cast<unsigned char>(text[total]));
    ++n;
    if (total >= byte_offset) break;
  }
  return n;
}

int refine_split_point_char(std::string_view text, int p) {
  const int total = utf8_char_count(text);
  if (p < 1) return 0;
  if (p >= total) return total;
  const size_t from = char_to_byte(text, std::max(0, p - 200));
  const size_t to = char_to_byte(text, std::min(p + 50, total));
  const std::string_view window = text.substr(from, to - from);
  const auto best_of = [&](std::initializer_list<std::string_view> markers) -> long long {
    size_t best_pos = std::string_view::npos, best_len = 0;
    for (std::string_view m : markers) {
      const size_t found = window.rfind(m);
      if (found == std::string_view::npos) continue;
      if (best_pos == std::string_view::npos || found > best_pos) {
        best_pos = found;
        best_len = m.size();
      }
    }
    if (best_pos == std::string_view::npos) return -1;
    return utf8_byte_to_char(text, from + best_pos + best_len);
  };
  if (long long r = best_of({"\u3002", "\uFF01", "\uFF1F", ".", "!", "?", "\n", ";"}); r >= 0) return static_cast<int>(r);
  if (long long r = best_of({",", ":", "\uFF0C", "\uFF1A"}); r >= 0) return static_cast<int>(r);
  const size_t space = window.rfind(' ');
  if (space != std::string_view::npos) return utf8_byte_to_char(text, from + space + 1);
  return -1;
}
