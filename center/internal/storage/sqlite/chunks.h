// The numbered result chunks a worker reports for a task, kept in io.tasks_io_chunks with one
// row of totals per task in io.tasks_io_summary. A chunk is validated and stored inside one
// write transaction; the worker is acknowledged only after that transaction commits, so every
// acknowledged chunk survives a crash of the center.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "center/internal/storage/sqlite/storage.h"
#include "center/service.pb.h"

namespace norvik::storage {

struct TaskChunkMetadata {
  int32_t seq = 0;
  std::string payload;
  bool is_final = false;
  int32_t bytes_size = 0;
};

// Checks a reported chunk against the task and the stored stream and stores it when it is the
// next one: ACCEPTED (stored), DUPLICATE (same seq, payload and final flag already stored),
// OUT_OF_ORDER (a gap, or the same seq with other content), TASK_NOT_FOUND (no such task, a
// task that is not dispatched or running, or one of a rebuild source). Only storage failures
// give CHUNK_ACK_UNSPECIFIED with an error. The final flag plays no part in the order check.
go::Error SaveTaskChunkWithValidationTx(Tx& tx, const std::string& task_id, int32_t seq, const std::string& payload,
                                        bool is_final, int32_t bytes_size, center::ChunkAck* ack);

// Stores a chunk without checks (replacing one with the same seq) and adds it to the totals.
go::Error SaveTaskChunkTx(Tx& tx, const std::string& task_id, int32_t seq, const std::string& payload, bool is_final,
                          int32_t bytes_size);
go::Error SaveTaskChunk(Storage& store, const go::Context& ctx, const std::string& task_id, int32_t seq,
                        const std::string& payload, bool is_final, int32_t bytes_size);

go::Error DeleteTaskChunksTx(Tx& tx, const std::string& task_id);
go::Error DeleteTaskChunks(Storage& store, const go::Context& ctx, const std::string& task_id);

// The task's chunks in seq order; empty for a task without chunks.
go::Error GetTaskChunks(Storage& store, const go::Context& ctx, const std::string& task_id,
                        std::vector<std::string>* payloads);
go::Error GetTaskChunksWithMetadata(Storage& store, const go::Context& ctx, const std::string& task_id,
                                    std::vector<TaskChunkMetadata>* chunks);

// Turns a task's chunks (in seq order) into its one output text. A transcode keeps its last
// final chunk; a streamed engine result whose chunks are all JSON objects becomes a JSON array
// of them (for speech recognition, from the last chunk that replaces the ones before it); any
// other stream is the concatenation of its chunks.
go::Error MergeTaskChunks(center::NodeType node_type, center::ExecutorType executor,
                          const std::vector<TaskChunkMetadata>& chunks, std::string* output);

// The merged output of a task from whatever chunks are stored.
go::Error ConcatTaskChunks(Storage& store, const go::Context& ctx, const std::string& task_id, std::string* output);

// Active tasks whose current stream is complete (chunks 0..n without a gap, only the last
// final) but which were not finalised yet: what recovery finishes after a restart.
go::Error GetCompletedActiveTaskIDs(Storage& store, const go::Context& ctx, std::vector<std::string>* task_ids);

}  // namespace norvik::storage
