// The terms file of an entity dictionary ("priority.terms"): the magic "ZLKTERM1", the payload
// length N (8 bytes, little-endian), the SHA-256 of the payload (32 bytes), then the payload of
// term records and texts. A record (8 bytes at payload offset r) holds a 32-bit offset o and a
// 32-bit length n; the term is the n bytes at payload offset r + 8 + o.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zelkor::runeseg {

constexpr std::string_view kTermsMagic = "ZLKTERM1";
constexpr size_t kTermsHeaderSize = 48;

// SHA-256 of the concatenation of `parts`, as raw bytes.
std::string Sha256(std::initializer_list<std::string_view> parts);
// The same in lowercase hexadecimal.
std::string Sha256Hex(std::initializer_list<std::string_view> parts);

// True when `file` has the magic, a length of exactly 48 + N, and the payload's digest.
bool CheckTermsFile(std::string_view file);

// The term of the record at payload offset `record`, when the record and its text lie inside
// the file and the text is well-formed UTF-8.
bool TermAt(std::string_view file, uint64_t record, std::string_view* term);

// Builds terms files: each distinct term is stored once, its text right after its record.
class TermsWriter {
 public:
  // The record offset of `term` (added on first use).
  uint64_t Add(std::string_view term);
  // The whole file.
  std::string Finish() const;

 private:
  std::string payload_;
  std::unordered_map<std::string, uint64_t> records_;
};

}  // namespace zelkor::runeseg
