// Build-time tool: turns a word list (one word a line, as Debian's German dictionary ships it)
// into the compressed FST set the compound splitter embeds. Words are normalised exactly like
// tokens, so lookups compare like with like; words with anything but letters are left out.
//
//   zelkor_runeseg_wordlist_gen <words file> <output .zst file>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <zstd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "zelkor_runeseg/fst_builder.h"
#include "zelkor_runeseg/normalize.h"
#include "zelkor_runeseg/utf8.h"

namespace {

bool OnlyLetters(const std::string& w) {
  const auto* p = reinterpret_cast<const uint8_t*>(w.data());
  int32_t i = 0, n = static_cast<int32_t>(w.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0 || !u_isalpha(c)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: zelkor_runeseg_wordlist_gen <words file> <output .zst file>\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 1;
  }
  std::vector<std::string> words;
  std::string line, normalized;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || !zelkor::runeseg::ValidUtf8(line.data(), line.size())) continue;
    if (!zelkor::runeseg::NormalizeToken(line, USCRIPT_LATIN, &normalized)) return 1;
    if (normalized.size() < 3 || !OnlyLetters(normalized)) continue;
    words.push_back(normalized);
  }
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  zelkor::runeseg::FstBuilder builder;
  for (const auto& w : words) builder.Add(w, 0);
  const std::string text = builder.Finish();

  std::string packed(ZSTD_compressBound(text.size()), '\0');
  size_t size = ZSTD_compress(packed.data(), packed.size(), text.data(), text.size(), 19);
  if (ZSTD_isError(size)) {
    std::cerr << "zstd: " << ZSTD_getErrorName(size) << "\n";
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary);
  out.write(packed.data(), static_cast<std::streamsize>(size));
  if (!out) {
    std::cerr << "cannot write " << argv[2] << "\n";
    return 1;
  }
  std::cout << words.size() << " words, " << size << " bytes\n";
  return 0;
}
