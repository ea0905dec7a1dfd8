#include "engine/functions/sqlite-vss/faiss_blob.h"

#include <cstring>
#include <limits>

#include <faiss/IndexFlat.h>
#include <faiss/index_io.h>

namespace engine::functions::vss {

size_t BlobReader::operator()(void* ptr, size_t size, size_t nitems) {
  if (size == 0 || nitems == 0) return nitems;
  size_t remaining = size_ - pos_;
  if (remaining / size < nitems) throw BlobError(kTruncatedIndex);
  std::memcpy(ptr, data_ + pos_, size * nitems);
  pos_ += size * nitems;
  return nitems;
}

namespace {

constexpr uint32_t FourCC(const char (&s)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) | static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24;
}

// A cursor over the blob that never reads past its end.
class Walker {
 public:
  Walker(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  template <typename T>
  T Read() {
    T value;
    Need(sizeof(T), 1);
    std::memcpy(&value, data_ + pos_, sizeof(T));
    pos_ += sizeof(T);
    return value;
  }
  // A vector as faiss writes it: a 64-bit count, then count items of `item` bytes.
  uint64_t SkipVector(size_t item) {
    uint64_t count = Read<uint64_t>();
    if (count >= (uint64_t{1} << 40)) throw BlobError(kTruncatedIndex);
    Need(item, count);
    pos_ += item * count;
    return count;
  }
  // The index header: d, ntotal, two unused counts, is_trained, metric (and its argument).
  void Header(int32_t* d, int64_t* ntotal, int32_t* metric) {
    *d = Read<int32_t>();
    *ntotal = Read<int64_t>();
    if (*d < 0 || *d > (1 << 20) || *ntotal < 0) throw BlobError(kTruncatedIndex);
    Read<int64_t>();
    Read<int64_t>();
    Read<uint8_t>();
    *metric = Read<int32_t>();
    if (*metric > 1) Read<float>();
  }

 private:
  void Need(size_t item, uint64_t count) {
    if (item != 0 && (size_ - pos_) / item < count) throw BlobError(kTruncatedIndex);
  }
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

void CheckBlobLayout(const void* data, size_t size) {
  Walker w(static_cast<const uint8_t*>(data), size);
  int32_t d = 0, metric = 0;
  int64_t ntotal = 0;
  if (w.Read<uint32_t>() != FourCC("IxMp")) throw BlobError(kWrongIndexKind);
  w.Header(&d, &ntotal, &metric);
  if (w.Read<uint32_t>() != FourCC("IHNf")) throw BlobError(kWrongIndexKind);
  w.Header(&d, &ntotal, &metric);
  w.SkipVector(sizeof(double));    // assign_probas
  w.SkipVector(sizeof(int32_t));   // cum_nneighbor_per_level
  w.SkipVector(sizeof(int32_t));   // levels
  w.SkipVector(sizeof(uint64_t));  // offsets
  w.SkipVector(sizeof(int32_t));   // neighbors
  for (int i = 0; i < 5; ++i) w.Read<int32_t>();  // entry point, max level, efConstruction, efSearch, upper beam
  uint32_t storage = w.Read<uint32_t>();
  if (storage != FourCC("IxFI") && storage != FourCC("IxF2") && storage != FourCC("IxFl")) {
    throw BlobError(kWrongIndexKind);
  }
  w.Header(&d, &ntotal, &metric);
  w.SkipVector(sizeof(float));    // codes, counted in floats
  w.SkipVector(sizeof(int64_t));  // id map
}

namespace {

void CheckGraph(const faiss::HNSW& hnsw, int64_t ntotal) {
  auto fail = [] { throw BlobError(kTruncatedIndex); };
  const auto& cum = hnsw.cum_nneighbor_per_level;
  if (cum.empty() || cum[0] != 0) fail();
  for (size_t i = 1; i < cum.size(); ++i) {
    if (cum[i] < cum[i - 1]) fail();
  }
  if (static_cast<int64_t>(hnsw.levels.size()) != ntotal || static_cast<int64_t>(hnsw.offsets.size()) != ntotal + 1) fail();
  const size_t nb = hnsw.neighbors.size();
  if (hnsw.offsets[0] != 0 || hnsw.offsets[ntotal] > nb) fail();
  for (int64_t i = 0; i < ntotal; ++i) {
    int level = hnsw.levels[i];
    if (level < 1 || static_cast<size_t>(level) >= cum.size()) fail();
    size_t begin = hnsw.offsets[i];
    if (hnsw.offsets[i + 1] < begin || begin > nb || static_cast<size_t>(cum[level]) > nb - begin) fail();
    if (begin + static_cast<size_t>(cum[level]) > hnsw.offsets[i + 1]) fail();
  }
  // Every neighbour listed on level l must itself reach level l, or a search at that level
  // would read its neighbour list beyond the slots it owns.
  for (int64_t i = 0; i < ntotal; ++i) {
    for (int l = 0; l < hnsw.levels[i]; ++l) {
      for (size_t j = hnsw.offsets[i] + cum[l]; j < hnsw.offsets[i] + cum[l + 1]; ++j) {
        int n = hnsw.neighbors[j];
        if (n == -1) continue;
        if (n < 0 || n >= ntotal || hnsw.levels[n] <= l) fail();
      }
    }
  }
  if (ntotal == 0) {
    if (hnsw.entry_point != -1 && hnsw.entry_point != 0) fail();
  } else {
    if (hnsw.entry_point < 0 || hnsw.entry_point >= ntotal) fail();
    if (hnsw.max_level < 0 || hnsw.max_level >= hnsw.levels[hnsw.entry_point]) fail();
  }
  if (hnsw.upper_beam < 1 || hnsw.upper_beam > (1 << 20)) fail();
}

}  // namespace

std::unique_ptr<faiss::IndexIDMap> LoadCheckedIndex(const void* data, size_t size) {
  CheckBlobLayout(data, size);
  BlobReader reader(data, size);
  std::unique_ptr<faiss::Index> raw(faiss::read_index(&reader, 0));
  auto* map = dynamic_cast<faiss::IndexIDMap*>(raw.get());
  auto* hnsw = map ? dynamic_cast<faiss::IndexHNSW*>(map->index) : nullptr;
  auto* flat = hnsw ? dynamic_cast<faiss::IndexFlatCodes*>(hnsw->storage) : nullptr;
  if (!map || !hnsw || !flat || map->metric_type != faiss::METRIC_INNER_PRODUCT ||
      hnsw->metric_type != faiss::METRIC_INNER_PRODUCT || flat->metric_type != faiss::METRIC_INNER_PRODUCT) {
    throw BlobError(kWrongIndexKind);
  }
  const int d = map->d;
  const int64_t n = map->ntotal;
  if (d <= 0 || hnsw->d != d || flat->d != d || hnsw->ntotal != n || flat->ntotal != n ||
      static_cast<int64_t>(map->id_map.size()) != n) {
    throw BlobError(kWrongIndexKind);
  }
  if (flat->code_size != static_cast<size_t>(d) * sizeof(float) ||
      flat->codes.size() != static_cast<size_t>(n) * flat->code_size) {
    throw BlobError(kTruncatedIndex);
  }
  CheckGraph(hnsw->hnsw, n);
  raw.release();
  return std::unique_ptr<faiss::IndexIDMap>(map);
}

}  // namespace engine::functions::vss
