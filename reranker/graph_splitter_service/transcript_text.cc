// Normalisation of the raw transcript and the output chunks (see graph_split.h).
#include "reranker/graph_splitter_service/graph_split.h"
#include "reranker/graph_splitter_service/sentence_chunks.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void trim_end(std::string& s) {
  while (!s.empty() && is_blank(s.back())) s.pop_back();
}

int raw_char_offset(std::string_view raw, int byte_offset) {
  return byte_offset <= 0 ? 0 : utf8_byte_to_char(raw, static_cast<size_t>(byte_offset));
}

}  // namespace

PreprocessResult preprocess_text(std::string_view raw) {
  // Pass 1: a single line feed becomes a space, a run of two or more one line feed.
  std::string p1;
  std::vector<int> o1;
  for (size_t i = 0; i < raw.size();) {
    if (raw[i] != '\n') {
      p1.push_back(raw[i]);
      o1.push_back(static_cast<int>(i));
      ++i;
      continue;
    }
    size_t j = i;
    while (j < raw.size() && raw[j] == '\n') ++j;
    p1.push_back(j - i == 1 ? ' ' : '\n');
    o1.push_back(static_cast<int>(i));
    i = j;
  }
  o1.push_back(static_cast<int>(raw.size()));
  // Pass 2: runs of spaces become one.
  std::string p2;
  std::vector<int> o2;
  for (size_t i = 0; i < p1.size(); ++i) {
    if (p1[i] == ' ' && !p2.empty() && p2.back() == ' ' && i > 0 && p1[i - 1] == ' ') continue;
    p2.push_back(p1[i]);
    o2.push_back(o1[i]);
  }
  o2.push_back(o1.back());
  // Pass 3: trim.
  PreprocessResult out;
  size_t first = 0, last = p2.size();
  while (first < p2.size() && is_blank(p2[first])) ++first;
  while (last > first && is_blank(p2[last - 1])) --last;
  if (first == last) {
    out.raw_offsets = {static_cast<int>(raw.size())};
    return out;
  }
  out.text = p2.substr(first, last - first);
  out.raw_offsets.assign(o2.begin() + static_cast<std::ptrdiff_t>(first), o2.begin() + static_cast<std::ptrdiff_t>(last) + 1);
  return out;
}

std::vector<ChunkResult> single_chunk_result(const PreprocessResult& pre, std::string_view raw) {
  ChunkResult c;
  c.text = pre.text;
  c.raw_start_byte = pre.raw_offsets.front();
  c.raw_end_byte = pre.raw_offsets.back();
  c.raw_start_char = raw_char_offset(raw, c.raw_start_byte);
  c.raw_end_char = raw_char_offset(raw, c.raw_end_byte);
  return {c};
}

std::vector<ChunkResult> build_output_chunks(const std::vector<Segment>& segments, const PreprocessResult& pre,
                                             std::string_view raw) {
  std::vector<ChunkResult> out;
  const std::string& t = pre.text;
  const size_t k = pre.raw_offsets.size();
  for (const Segment& s : segments) {
    if (s.end <= s.start) continue;
    const size_t b0 = char_to_byte(t, s.start), b1 = char_to_byte(t, s.end);
    if (b1 <= b0) continue;
    std::string text = t.substr(b0, b1 - b0);
    trim_end(text);
    const bool terminal = ends_with(text, ".") || ends_with(text, "!") || ends_with(text, "?") ||
                          ends_with(text, "\u3002") || ends_with(text, "\uFF01") || ends_with(text, "\uFF1F");
    if (!text.empty() && !terminal) {
      for (;;) {
        if (ends_with(text, ",") || ends_with(text, ":") || ends_with(text, ";")) {
          text.pop_back();
        } else if (ends_with(text, "\uFF0C") || ends_with(text, "\uFF1A") || ends_with(text, "\uFF1B")) {
          text.resize(text.size() - 3);
        } else {
          break;
        }
      }
      trim_end(text);
      if (!text.empty()) text.push_back('.');
    }
    ChunkResult c;
    c.text = std::move(text);
    c.raw_start_byte = pre.raw_offsets[std::min(k - 1, b0)];
    c.raw_end_byte = pre.raw_offsets[std::min(k - 1, b1)];
    c.raw_start_char = raw_char_offset(raw, c.raw_start_byte);
    c.raw_end_char = raw_char_offset(raw, c.raw_end_byte);
    out.push_back(std::move(c));
  }
  return out;
}
