#include "zelkor_runeseg/terms_file.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "zelkor_runeseg/fst_format.h"
#include "zelkor_runeseg/utf8.h"

namespace zelkor::runeseg {

std::string Sha256(std::initializer_list<std::string_view> parts) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char digest[32];
  unsigned int size = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 failed");
  for (std::string_view p : parts) {
    if (EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) throw std::runtime_error("SHA-256 failed");
  }
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1 || size != 32) throw std::runtime_error("SHA-256 failed");
  return std::string(reinterpret_cast<char*>(digest), 32);
}

std::string Sha256Hex(std::initializer_list<std::string_view> parts) {
  static const char kHex[] = "0123456789abcdef";
  std::string raw = Sha256(parts), hex;
  for (unsigned char c : raw) {
    hex.push_back(kHex[c >> 4]);
    hex.push_back(kHex[c & 15]);
  }
  return hex;
}

bool CheckTermsFile(std::string_view file) {
  if (file.size() < kTermsHeaderSize) return false;
  if (file.substr(0, 8) != kTermsMagic) return false;
  const uint64_t n = fst::ReadLe(reinterpret_cast<const uint8_t*>(file.data()) + 8, 8);
  if (n != file.size() - kTermsHeaderSize) return false;
  return Sha256({file.substr(kTermsHeaderSize)}) == file.substr(16, 32);
}

bool TermAt(std::string_view file, uint64_t record, std::string_view* term) {
  const uint64_t size = file.size();
  // The record occupies file offsets [48 + r, 56 + r); keep the sums from wrapping.
  if (record > UINT64_MAX - 56 || 56 + record > size) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(file.data()) + kTermsHeaderSize + record;
  const uint64_t o = fst::ReadLe(p, 4);
  const uint64_t n = fst::ReadLe(p + 4, 4);
  const uint64_t at = 56 + record + o;  // no wrap: each addend is below 2^33 past the check
  if (at > size || n > size - at) return false;
  std::string_view text = file.substr(at, n);
  if (!ValidUtf8(text.data(), text.size())) return false;
  *term = text;
  return true;
}

uint64_t TermsWriter::Add(std::string_view term) {
  if (auto it = records_.find(std::string(term)); it != records_.end()) return it->second;
  const uint64_t record = payload_.size();
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) payload_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  put32(0);  // the text follows its record directly
  put32(static_cast<uint32_t>(term.size()));
  payload_.append(term);
  records_.emplace(std::string(term), record);
  return record;
}

std::string TermsWriter::Finish() const {
  std::string file(kTermsMagic);
  for (int i = 0; i < 8; ++i) file.push_back(static_cast<char>((uint64_t{payload_.size()} >> (8 * i)) & 0xFF));
  file += Sha256({payload_});
  file += payload_;
  return file;
}

}  // namespace zelkor::runeseg
