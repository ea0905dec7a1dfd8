// Access to the SQLite files that hold `vss0` vector tables (the text and image stores, their
// staging copies, the galleries). Per file:
//
// - one writer at a time on one dedicated connection; after each write the readers of the
//   vector tables it names (all readers when it names none) are marked stale;
// - read-only reader connections, one per vector table, reopened after a write that named
//   their table, so no loaded `vss0` index or native search cache outlives such a write;
// - exclusive maintenance (file swaps, checkpoints): waits for every reader and writer, closes
//   every connection to the file, runs, and changes the file's directory epoch, so folder-search
//   page tokens made before it are refused.
//
// Readers take 1 unit of a fair 2^30-unit semaphore, the writer 1 unit plus the writer token,
// maintenance all units. Waiters are served strictly in arrival order, so a waiting maintenance
// holds back every later reader and writer.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/model/connector.h"
#include "go/context.h"
#include "go/error.h"

namespace engine::model {

struct vssStore;

// The vector tables a write changed: nullopt means "all of them".
using ChangedTables = std::optional<std::vector<std::string>>;

// Runs `write` on the file's writer connection. A write that fails (or throws) leaves the
// writer closed, so the next one starts on a fresh connection.
go::Error WithVSSWriteConn(const go::Context& ctx, const std::string& path,
                           const std::function<go::Error(Conn& conn, ChangedTables* changed)>& write);

class VSSReader {
 public:
  VSSReader(go::Context ctx, std::string path, vssStore* store) : ctx_(std::move(ctx)), path_(std::move(path)), store_(store) {}
  const go::Context& ctx() const { return ctx_; }
  const std::string& path() const { return path_; }

  // Runs `fn` on the read-only connection of the vector table ("" for reads tied to none).
  go::Error WithShard(const std::string& table, const std::function<go::Error(Conn&)>& fn);
  // The same inside one read transaction on a connection that has seen no commit of another
  // connection since its first directory read (reopened once when it has); `fn` sees the
  // connection marked as the directory owner.
  go::Error WithDirectoryShard(const std::string& table, const std::function<go::Error(Conn&)>& fn);
  // The store's current directory epoch.
  std::string DirectoryEpoch() const;

 private:
  go::Error ShardRead(const std::string& table, bool directory, const std::function<go::Error(Conn&)>& fn);
  go::Context ctx_;
  std::string path_;
  vssStore* store_;
};

// Runs `read` while holding one reader unit of the file.
go::Error WithVSSReader(const go::Context& ctx, const std::string& path, const std::function<go::Error(VSSReader&)>& read);

// Runs `maintain` with the file to itself and every connection to it closed.
go::Error WithVSSMaintenance(const go::Context& ctx, const std::string& path, const std::function<go::Error()>& maintain);

// The error a failed directory read reports: the context's error when it ended; vector-index
// failures as 1200 "invalid directory vector index: %v"; anything else as it is.
go::Error directoryReadError(const go::Context& ctx, const std::string& table, const std::string& action,
                             const go::Error& err);

// The dimension shared by every `vss0` table of `schema` ("main" usually), 0 when there is
// none or the tables disagree.
go::Error ReadVectorDimension(const go::Context& ctx, Conn& conn, const std::string& schema, int* dimension);

}  // namespace engine::model
