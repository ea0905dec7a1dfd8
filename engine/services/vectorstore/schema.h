// The tables of the engine's two embedding stores and their shard registries.
//
// The text store ("sqlite/text.db") spreads its frames over numbered shards: shard 0 is
// vlm_video_frames with vlm_vss_video_vectors, shard N vlm_video_frames_N with
// vlm_vss_video_vectors_N; a shard that holds 50000 live frames or more is deactivated at the
// next write and the next index becomes active. The image store ("sqlite/<prefix>_cross.db")
// writes into shard 0 (video_frames, vss_video_vectors) only; shards from 1000 on come from
// imported vector packs. Every frame table has the directory index of
// model/directory_search.h. Frames are deleted softly (deleted_at); a frame's vector has the
// frame's id as its rowid. Status 2 marks frames that are complete and searchable.
//
// Every operation works on a connection its caller holds (normally the store's writer).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/model/sqlite.h"
#include "go/context.h"
#include "go/error.h"

namespace engine::vectorstore {

inline constexpr int kVectorDimension = 1024;
inline constexpr int64_t kShardCapacity = 50000;
inline constexpr int32_t kPackShardBase = 1000;
inline constexpr int kSearchableStatus = 2;

// The names that tell the two stores apart.
struct StoreKind {
  const char* name;      // "text" or "image", for logs
  const char* registry;  // shard registry table
  const char* frame0;    // frame table of shard 0
  const char* vector0;   // vector table of shard 0
  bool text;
};
extern const StoreKind kTextStore;
extern const StoreKind kImageStore;

struct ShardRow {
  int64_t id = 0;
  int32_t shard_index = 0;
  std::string table_name;
  std::string vector_table;
  int64_t record_count = 0;
  bool is_active = false;
};

// The current time as the stores write it: "2006-01-02 15:04:05.999999999+00:00".
std::string Now();
// Unix milliseconds of such a time stamp (a "T" separator and a "Z" zone are read too); 0 when
// it does not parse.
int64_t UnixMillis(const std::string& stamp);

// The table and index statements.
std::string TextFrameTableSQL(const std::string& table);      // shard N > 0, as the rollover writes it
std::string VectorTableSQL(const StoreKind& kind, const std::string& table);

// One column of a table and its full definition; an empty name marks a table constraint.
struct ColumnDef {
  std::string name;
  std::string definition;
};
// The frame columns of shard 0 of a store (and of any frame table the opening migrates).
std::vector<ColumnDef> FrameColumns(const StoreKind& kind);
// Creates `table` with `columns` when missing; otherwise adds the columns it lacks (existing
// columns and indexes stay as they are, the table is never rebuilt).
go::Error MigrateTable(const go::Context& ctx, model::Conn& conn, const std::string& table,
                       const std::vector<ColumnDef>& columns);

// The shard registry, live rows only.
go::Error MigrateRegistry(const go::Context& ctx, model::Conn& conn, const StoreKind& kind);
go::Error AllShards(const go::Context& ctx, model::Conn& conn, const StoreKind& kind, std::vector<ShardRow>* shards);
// The shards whose frame table holds a live frame of `status`; a shard that cannot be probed
// is skipped with a warning (image store: unless it is shard 0, which fails the list).
go::Error SearchableShards(const go::Context& ctx, model::Conn& conn, const StoreKind& kind, int status,
                           std::vector<ShardRow>* shards);

// Text store: the shard new frames go to, rolling a full shard over within the caller's
// transaction; -1 with the error on failure.
int32_t getOrCreateActiveShardIndex(const go::Context& ctx, model::Conn& conn, go::Error* err);
int32_t createNewShard(const go::Context& ctx, model::Conn& conn, int32_t index, go::Error* err);
go::Error incrementShardRecordCount(const go::Context& ctx, model::Conn& conn, int32_t index, int64_t delta);
// Text store registry at opening: migrated, and the first shard registered.
go::Error initShardingSystem(const go::Context& ctx, model::Conn& conn);
// Image store registry at opening: migrated, and shard 0 registered with its live frames.
go::Error initCrossSharding(const go::Context& ctx, model::Conn& conn);
// "sqlite/<prefix>_cross.db": the prefix is the second "_"-separated part of the base name of
// `package_path`, or of the installed "clip" package when it is empty.
std::string clipDBNameWithPath(const std::string& package_path);

// The model stamp in store_meta: package, version and dimension of the embedding model that
// built the store. A store has a stamp only when all three keys are present, the dimension is
// a positive integer and package and version are not blank.
struct Stamp {
  std::string package;
  std::string version;
  int dimension = 0;
};
go::Error WriteStamp(const go::Context& ctx, model::Conn& conn, const Stamp& stamp);
go::Error ReadStamp(const go::Context& ctx, model::Conn& conn, Stamp* stamp, bool* present);

}  // namespace engine::vectorstore
