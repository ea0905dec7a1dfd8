// Vector packs: ready-made stores (a SQLite file with frame tables and `vss0` vector tables of
// the text or image store's shape, computed elsewhere with the same embedding model) imported
// into the user's store as read-only shards from index 1000 up, and removed again by index.
// The work runs on one private connection with the store file taken exclusively.
//
// A pack is someone else's file, so it is opened read-only and checked before any row is
// copied: its registry's table names must be plain identifiers, each frame table must have
// exactly the store's frame columns (the shard table is made from the store's own definition,
// never from the pack's statement), and each vector index blob must load as an accepted index
// of the store's dimension. A refused pack leaves the store untouched; a failure while copying
// drops every shard this import made.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/services/vectorstore/schema.h"
#include "go/context.h"
#include "go/error.h"

namespace engine::packmerge {

inline constexpr int32_t kPackShardBase = 1000;

struct Result {
  std::vector<int32_t> ShardIndices;
  int64_t FramesImported = 0;
  int64_t FramesSuppressed = 0;
  std::chrono::milliseconds Duration{0};
};

// The error of a pack whose vector dimension is not the store's ("embedding vector dimension
// mismatch"); callers test for it with go::Is.
const go::Error& ErrDimensionMismatch();

// A failed folder index or path rewrite of an imported shard; its text is the wrapped error's.
class DirectoryImportError : public go::ErrorValue {
 public:
  explicit DirectoryImportError(go::Error err) : err_(std::move(err)) {}
  std::string Text() const override { return err_.Text(); }
  go::Error Unwrap() const override { return err_; }

 private:
  go::Error err_;
};
bool IsDirectoryImportError(const go::Error& err);

// Imports the pack at `pack_path` into the store at `store_path` (relative to the data folder).
// With both prefixes set, asset paths under `prefix_from` are rewritten to `prefix_to`; with
// `skip_duplicates`, pack frames of files the user's shards already hold are soft-deleted.
go::Error mergePackFile(const go::Context& ctx, const vectorstore::StoreKind& kind, const std::string& store_path,
                        const std::string& pack_path, const std::string& prefix_from, const std::string& prefix_to,
                        bool skip_duplicates, Result* result);

// Drops pack shards by index, in order; an index below 1000 fails (those before it are gone).
go::Error UninstallPackFile(const go::Context& ctx, const vectorstore::StoreKind& kind, const std::string& store_path,
                            const std::vector<int32_t>& indices);

}  // namespace engine::packmerge
