// Safe loading of the serialized faiss indexes that the `vss0` module keeps in a table's
// "_index" shadow table. faiss's reader trusts what a blob declares: a length field makes it
// allocate that much before reading, and neighbour ids and levels are used as array indexes
// during search. The file is as trustworthy as whoever wrote it, so a blob is walked once
// without allocating (every declared length must fit the bytes that remain), read by faiss
// through a bounded reader, and the graph it yields is checked before any search touches it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <faiss/IndexHNSW.h>
#include <faiss/IndexIDMap.h>
#include <faiss/impl/io.h>

namespace engine::functions::vss {

// The error texts the search functions report.
inline constexpr const char* kTruncatedIndex = "truncated Faiss index";
inline constexpr const char* kWrongIndexKind = "expected an IDMap HNSW inner-product image index";

// A faiss reader over a memory block. Reading n items of s bytes copies n * s bytes and moves
// on; fewer than n whole items left fails with "truncated Faiss index".
class BlobReader : public faiss::IOReader {
 public:
  BlobReader(const void* data, size_t size) : data_(static_cast<const uint8_t*>(data)), size_(size) {}
  size_t operator()(void* ptr, size_t size, size_t nitems) override;

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Raised for a blob that is readable but not an accepted index (kWrongIndexKind) or whose
// declared lengths do not fit (kTruncatedIndex).
class BlobError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Walks the blob's structure: an ID map ("IxMp") over an HNSW index with flat storage
// ("IHNf" over "IxFI"/"IxF2"/"IxFl"). Any other layout is kWrongIndexKind; a declared length
// beyond the remaining bytes, or a header out of range, is kTruncatedIndex.
void CheckBlobLayout(const void* data, size_t size);

// Reads an index after CheckBlobLayout and checks it is an accepted one: inner product, one
// dimension d > 0 and one vector count throughout, stored vectors and ids for every entry,
// and a graph whose offsets, levels, entry point and neighbour ids stay inside its arrays.
// Throws BlobError (or faiss's own exception for what faiss refuses).
std::unique_ptr<faiss::IndexIDMap> LoadCheckedIndex(const void* data, size_t size);

}  // namespace engine::functions::vss
