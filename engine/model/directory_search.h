// Folder-restricted nearest-neighbour search over one shard of a vector store, and the
// directory index on a frame table's normalised asset path that serves its folder predicates.
//
// The search runs inside a directory read (VSSReader::WithDirectoryShard), so the vector index
// it searches and the frame rows it joins come from one snapshot. It first checks that the
// shard has any live frame in the folders at all, then takes nearest-vector candidates, keeps
// those in the folders and widens the candidate count (x4, from 4 x limit within [200, 10000],
// 10000 at once with a cursor) until it has enough hits.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/internal/directoryscope/scope.h"
#include "engine/model/sqlite.h"
#include "engine/model/vss_access.h"

namespace engine::model {

struct DirectoryVectorQuery {
  std::string FrameTable;   // called vf in the statements
  std::string VectorTable;  // the shard's vss0 table
  std::vector<std::string> Directories;
  std::string Filter;  // an SQL predicate over vf; empty means "1=1"
  Args FilterArgs;
  std::vector<float> QueryVector;
  int32_t Limit = 0;
  std::optional<float> MinScore;
  std::optional<float> MaxScore;
  bool ExcludeMaxScore = false;
  const directoryscope::Cursor* Cursor = nullptr;  // only hits after its position
  int32_t Shard = 0;
};

struct DirectoryVectorMatch {
  int64_t ID = 0;
  float Score = 0;
};

// Gives frame table `table` the index "idx_directory_<table>" over the normalised asset path,
// recreating one made over another expression. A table name that is not an identifier fails
// with 1000 "invalid directory index table %q".
go::Error EnsureDirectoryIndex(const go::Context& ctx, Conn& conn, const std::string& table);

// The hits of one shard, best first (equal scores by id). `conn` must be the connection of a
// directory read.
go::Error SearchDirectoryVectors(const go::Context& ctx, Conn& conn, const DirectoryVectorQuery& query,
                                 std::vector<DirectoryVectorMatch>* matches);

// Runs `page`; with a cursor, first ties the cursor to the store's directory epoch (a cursor
// from before the last maintenance is refused).
go::Error WithDirectoryPage(VSSReader& reader, directoryscope::Cursor* cursor, const std::function<go::Error()>& page);

}  // namespace engine::model
