// The graph splitter's algorithm: a transcript cut into topic chunks. Phase 1 embeds sentence
// chunks, links similar ones and cuts after each Louvain community; Phase 2 splits the longest
// segment until lengths balance; Phase 3 merges segments that are too short; Phase 4 cuts those
// far too long. Lengths are characters of the normalised text; output chunks carry positions in
// the raw input.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "reranker/graph_splitter_service/chunk_embeddings.h"
#include "reranker/graph_splitter_service/graph_splitter_state.h"

// The normalised text (line breaks to spaces, paragraph breaks to one line feed, space runs to
// one, trimmed) with the raw byte offset of each of its bytes and one closing entry.
struct PreprocessResult {
  std::string text;
  std::vector<int> raw_offsets;
};
PreprocessResult preprocess_text(std::string_view raw);
// The whole normalised text as one chunk.
std::vector<ChunkResult> single_chunk_result(const PreprocessResult& pre, std::string_view raw);
// Segments as chunks: trailing blanks and commas trimmed, a full stop added where no sentence
// end is, bounds mapped back to the raw text.
std::vector<ChunkResult> build_output_chunks(const std::vector<Segment>& segments, const PreprocessResult& pre,
                                             std::string_view raw);

// Phase 3: every segment shorter than `min_len` joins its shorter neighbour.
void merge_segments_smart(std::vector<Segment>& segments, int min_len);
// Phase 4: a segment clearly over `max` in near-equal pieces at refined boundaries, none shorter
// than `min_len`.
std::vector<Segment> split_oversized(const Segment& segment, std::string_view text, int max, int min_len);

// Phase 2's tool: one segment cut at its most natural topic boundary, or returned whole.
std::vector<Segment> split_one_segment(const GraphSplitterState& state, const SplitParams& params, const Segment& segment,
                                       std::string_view text, const GraphProgress& progress, GraphTokenUsage* usage,
                                       SplitDiagnostics* diagnostics);

// The whole algorithm. Throws "GRAPH_SPLITTER_CANCELLED" and whatever the progress function throws.
std::vector<ChunkResult> process(const GraphSplitterState& state, const SplitParams& params, std::string_view text,
                                 const GraphProgress& progress, GraphTokenUsage* usage, SplitDiagnostics* diagnostics);

// Phase 1's minimum segment length for a raw text of `raw_chars` characters.
int dynamic_min_segment_length(int raw_chars);
