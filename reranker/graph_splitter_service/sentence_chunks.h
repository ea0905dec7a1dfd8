// Text primitives of the graph splitter: sentences at sentence-end markers, chunks of about a
// given number of characters packed from whole sentences with a few sentences of overlap (or cut
// at word boundaries when the text has no sentence end), byte-to-character conversion, and the
// move of a proposed cut to a nearby sentence end, punctuation mark or space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Pieces ending in a sentence-end marker, stripped of surrounding space, tab, LF and CR; text
// after the last marker belongs to no sentence.
std::vector<std::string> split_into_sentences_py(std::string_view text);

// Chunks of whole sentences joined by one space, about `chunk_size` characters each (a chunk
// closes before it would pass 1.2 times that), neighbours sharing `overlap` sentences. Without
// sentences and with `allow_fallback`, chunks cut at word boundaries. Throws std::length_error
// for a negative overlap once a chunk closes.
std::vector<std::string> create_sentence_chunks_py(std::string_view text, int chunk_size, int overlap, bool allow_fallback);

// Characters whose first byte lies before `byte_offset` (a character the offset falls inside
// counts).
int utf8_byte_to_char(std::string_view text, size_t byte_offset);

// `position` (characters) moved to just after the nearest preceding sentence end or strong
// mark, else weak mark, else space within 200 characters before and 50 after; -1 when there is
// none. Positions below 1 give 0, at or past the end the length.
int refine_split_point_char(std::string_view text, int position);
