// A node's evaluated input and archived output as payload rows of io.node_payload, gzip-
// compressed from 50 KiB up, the garbage-collection markers that say a payload was deleted,
// and the rule that finds the output of a succeeded node: its archived output, else the output
// rebuilt from the complete chunks of the task that succeeded.
#pragma once

#include <chrono>
#include <string>

#include "center/internal/storage/sqlite/storage.h"

namespace norvik::storage {

const go::Error& ErrNodeOutputGCed();           // "node output was garbage collected"
const go::Error& ErrNodeOutputNotSucceeded();   // "node has not succeeded"
const go::Error& ErrArchiveTaskMissing();       // "archive task is missing"
const go::Error& ErrArchiveChunksMissing();     // "archive chunks are missing"
const go::Error& ErrArchiveChunksIncomplete();  // "archive chunks are incomplete"
const go::Error& ErrArchiveChunksInvalid();     // "archive chunks are invalid"

// Texts of this many bytes or more are stored gzip-compressed.
constexpr size_t kPayloadCompressionThreshold = 51200;

struct NodeIOGCInfo {
  center::IOGCOn gc_on = center::IO_GC_ON_UNSPECIFIED;
  std::chrono::system_clock::time_point gc_at;
  int64_t original_bytes = 0;
};

struct ReconstructedTaskOutput {
  std::string task_id;
  std::string output;
  int chunk_count = 0;
};

// Writes (replacing) one payload and clears its garbage-collection marker.
go::Error SaveNodePayloadTx(Tx& tx, const std::string& workflow_id, const std::string& node_id,
                            const std::string& payload_type, const std::string& payload_json);
go::Error SaveNodePayload(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                          const std::string& node_id, const std::string& payload_type, const std::string& payload_json);
// The payload text; ErrNoRows() when there is none.
go::Error GetNodePayload(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                         const std::string& node_id, const std::string& payload_type, std::string* payload);
go::Error DeleteNodePayloadsTx(Tx& tx, const std::string& workflow_id, const std::string& node_id);
go::Error DeleteWorkflowPayloadsTx(Tx& tx, const std::string& workflow_id);
// The marker of a collected payload; ErrNoRows() when there is none.
go::Error GetNodeIOGC(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                      const std::string& node_id, const std::string& payload_type, NodeIOGCInfo* info);

// The id of the node's succeeded task: `preferred_task_id` when it names a succeeded task of
// this node, or, when it is empty, the node's succeeded task of the highest attempt. No such
// task: ErrArchiveTaskMissing, wrapped.
go::Error ResolveSucceededTaskID(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                                 const std::string& node_id, const std::string& preferred_task_id,
                                 std::string* task_id);
go::Error ReconstructSucceededTaskOutput(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                                         const std::string& node_id, const std::string& preferred_task_id,
                                         ReconstructedTaskOutput* out);
// The output of a succeeded node and where it came from ("archive" or "chunks_complete").
go::Error LoadSucceededNodeOutput(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                                  const std::string& node_id, std::string* output, std::string* source);

// Whether an archive failure will not go away by retrying (missing, incomplete or invalid
// chunks, a collected output).
bool IsPermanentArchiveSourceError(const go::Error& err);

}  // namespace norvik::storage
