#include "zelkor_runeseg/dictionary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "zelkor_runeseg/runeseg.h"
#include "zelkor_runeseg/terms_file.h"
#include "zelkor_runeseg/utf8.h"

namespace zelkor::runeseg {
namespace {

constexpr size_t kPrefixBits = size_t{1} << 20;

size_t PrefixHash(const uint8_t* p) {
  const uint32_t v = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
  return (v * 2654435761u) >> (32 - 20);
}

// The first n bytes (3 ≤ n ≤ 8) of a little-endian word, hashed into kPrefixBits buckets.
size_t WordHash(uint64_t word, size_t n) {
  const uint64_t v = n == 8 ? word : word & ((uint64_t{1} << (8 * n)) - 1);
  return static_cast<size_t>(((v ^ n) * 0x9E3779B97F4A7C15ull) >> (64 - 20));
}

size_t BytesHash(const uint8_t* p, size_t n) {
  uint64_t word = 0;
  for (size_t i = 0; i < n; ++i) word |= uint64_t{p[i]} << (8 * i);
  return WordHash(word, n);
}

bool TestBit(const std::vector<uint64_t>& bits, size_t h) { return bits[h / 64] >> (h % 64) & 1; }
void SetBit(std::vector<uint64_t>& bits, size_t h) { bits[h / 64] |= uint64_t{1} << (h % 64); }

struct Registry {
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, std::weak_ptr<const Dictionary>> open;
};

Registry& GetRegistry() {
  static Registry* registry = new Registry;  // never destroyed: handles may outlive statics
  return *registry;
}

}  // namespace

bool IsDictionaryId(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<std::string> Dictionary::Read(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> result;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kMaxDictionaryFile) {
    std::string data(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < data.size()) {
      ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // A file that grew while being read is not the file that was measured.
    char extra;
    if (got == data.size() && ::read(fd, &extra, 1) == 0) result = std::move(data);
  }
  ::close(fd);
  return result;
}

int32_t Dictionary::Longest(const uint8_t* text, size_t length, const int32_t* offsets, uint64_t* value) const {
  if (length >= 3 && !short_keys_) {
    const size_t h = PrefixHash(text);
    if (!TestBit(prefix_bits_, h)) return 0;
    // Common three-byte starts pass the first filter at a third of all positions: a key can
    // only match where the text starts with the whole of a short key or with the first
    // kLongPrefix bytes of a longer one.
    if (length >= kLongPrefix) {
      uint64_t word = 0;
      if (std::endian::native == std::endian::little && length >= 8) {
        std::memcpy(&word, text, 8);  // text[0] is the low byte, as WordHash expects
      } else {
        for (size_t i = 0; i < kLongPrefix; ++i) word |= uint64_t{text[i]} << (8 * i);
      }
      bool possible = TestBit(long_prefix_bits_, WordHash(word, kLongPrefix));
      for (size_t n = 3; n < kLongPrefix && !possible; ++n) possible = TestBit(short_key_bits_[n - 3], WordHash(word, n));
      if (!possible) return 0;
    }
  }
  return map_->Longest(text, length, offsets, value);
}

bool Dictionary::Term(uint64_t record, std::string_view* term) const { return TermAt(terms_, record, term); }

std::shared_ptr<const Dictionary> Dictionary::Open(const std::string& root, const std::string& id) {
  if (!ValidUtf8(root.data(), root.size()) || root.empty() || root[0] != '/' || !IsDictionaryId(id)) return nullptr;
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mu);
  const auto key = std::make_pair(root, id);
  if (auto it = registry.open.find(key); it != registry.open.end()) {
    if (auto shared = it->second.lock()) return shared;
  }

  std::shared_ptr<Dictionary> d(new Dictionary);
  const std::string dir = root + "/" + id + "/";
  auto fst = Read(dir + "priority.fst");
  if (!fst) return nullptr;
  auto terms = Read(dir + "priority.terms");
  if (!terms) return nullptr;
  d->fst_ = std::move(*fst);
  d->terms_ = std::move(*terms);
  if (Sha256Hex({d->fst_, d->terms_}) != id) return nullptr;
  if (!CheckTermsFile(d->terms_)) return nullptr;
  d->map_ = FstMap::Open(d->fst_);
  if (!d->map_) return nullptr;
  d->prefix_bits_.assign(kPrefixBits / 64, 0);
  for (auto& bits : d->short_key_bits_) bits.assign(kPrefixBits / 64, 0);
  d->long_prefix_bits_.assign(kPrefixBits / 64, 0);
  // Many keys share a record, so each record is checked once. Records may also point into
  // shared text; a file whose records would make the check read far more than the file holds
  // is refused rather than checked for ever.
  const uint64_t payload = d->terms_.size() - kTermsHeaderSize;
  std::vector<bool> checked(payload, false);
  uint64_t budget = 16 * payload + (uint64_t{1} << 20);
  const bool sound = d->map_->ForEach([&](std::string_view k, uint64_t record) {
    if (k.empty() || !ValidUtf8(k.data(), k.size())) return false;
    if (record >= payload || !checked[record]) {
      std::string_view term;
      if (!d->Term(record, &term) || term.empty() || term.size() > budget) return false;
      budget -= term.size();
      checked[record] = true;
    }
    if (k.size() < 3) {
      d->short_keys_ = true;
    } else {
      const auto* key = reinterpret_cast<const uint8_t*>(k.data());
      const size_t h = PrefixHash(key);
      SetBit(d->prefix_bits_, h);
      if (k.size() < kLongPrefix) {
        SetBit(d->short_key_bits_[k.size() - 3], BytesHash(key, k.size()));
      } else {
        SetBit(d->long_prefix_bits_, BytesHash(key, kLongPrefix));
      }
    }
    return true;
  });
  if (!sound) return nullptr;

  for (auto it = registry.open.begin(); it != registry.open.end();) {
    it = it->second.expired() ? registry.open.erase(it) : std::next(it);
  }
  registry.open[key] = d;
  return d;
}

}  // namespace zelkor::runeseg

// The C handle is a heap-allocated shared pointer: one handle, one reference.
struct zelkor_entity_dictionary {
  std::shared_ptr<const zelkor::runeseg::Dictionary> dictionary;
};

extern "C" zelkor_entity_dictionary* zelkor_entity_dictionary_open(const char* root, const char* id) {
  if (root == nullptr || id == nullptr) return nullptr;
  try {
    auto d = zelkor::runeseg::Dictionary::Open(root, id);
    if (!d) return nullptr;
    return new zelkor_entity_dictionary{std::move(d)};
  } catch (...) {
    return nullptr;
  }
}

extern "C" void zelkor_entity_dictionary_close(zelkor_entity_dictionary* dictionary) { delete dictionary; }

extern "C" int32_t zelkor_entity_longest(const zelkor_entity_dictionary* dictionary, const char* text, size_t length,
                                         const int32_t* offsets, uint64_t* term) {
  if (dictionary == nullptr || text == nullptr || offsets == nullptr || term == nullptr) return -1;
  if (offsets[0] < 0) return 0;
  return dictionary->dictionary->Longest(reinterpret_cast<const uint8_t*>(text), length, offsets, term);
}

extern "C" int32_t zelkor_entity_term(const zelkor_entity_dictionary* dictionary, uint64_t record, const char** text,
                                      size_t* length) {
  if (dictionary == nullptr || text == nullptr || length == nullptr) return 0;
  std::string_view term;
  if (!dictionary->dictionary->Term(record, &term)) return 0;
  *text = term.data();
  *length = term.size();
  return 1;
}
