// Garbage collection of the IO database. Each node carries three retention policies (for its
// input, its archived output and its result chunks); the collections here delete what a policy
// lets go, leave one marker per collected payload in io.node_io_gc (what was freed, when, and
// how large it was), and hand free pages back to the file system a bounded amount at a time.
// The history of workflows that were replaced twice over is compacted away entirely.
//
// Every collection is one write transaction: a marker never exists without the deletion it
// records, and the first error rolls the whole collection back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "center/internal/storage/sqlite/nodes.h"
#include "center/internal/storage/sqlite/storage.h"

namespace norvik::storage {

// What an asset collection reports: every marker of the asset's workflows, those of earlier
// collections included, and the sum of their recorded sizes.
struct AssetIOGCStats {
  int32_t payloads_gced = 0;
  int64_t original_bytes_gced = 0;
};

// The policy a stored value stands for: UNSPECIFIED (0) means NEVER; every other value is used
// as it is.
center::IOGCOn EffectiveIOGCOn(int64_t stored);

// Succeeded workflows with at least one node whose input, output or chunks policy is
// WORKFLOW_SUCCEEDED, collected before or not (the collection is safe to repeat). Id order.
go::Error ListSucceededWorkflowIOGCIDs(Storage& store, const go::Context& ctx, std::vector<std::string>* ids);

// Deletes, for every node of the workflow, each payload (input, output, chunks) whose policy is
// WORKFLOW_SUCCEEDED, with markers of policy 3, then gives back up to 256 free pages. The chunks
// of a node whose output the archive queue will still rebuild from them (PENDING, or FAILED with
// a valid retry state) stay: the archive commit frees them. The workflow's status is not
// checked: callers pass succeeded workflows only.
go::Error GarbageCollectSucceededWorkflowIO(Storage& store, const go::Context& ctx, const std::string& workflow_id);
go::Error GarbageCollectSucceededWorkflowIOTx(Tx& tx, const std::string& workflow_id);

// Frees the IO of every workflow of the asset whatever its status: each node payload whose
// policy is not NEVER (the marker records the node's own policy), and the workflows' own input
// and output rows. Workflow, node and task rows stay.
go::Error GarbageCollectAssetIO(Storage& store, const go::Context& ctx, const std::string& asset_id,
                                AssetIOGCStats* stats);

// Deletes the whole history (chunks, summaries, markers, payloads, node inputs, workflow IO,
// tasks, nodes, analysis-mode template) of up to `limit` superseded workflows that sit in the
// middle of a replacement chain, finished before `older_than`, have nothing running and no open
// analysis-mode change or rebuild, and whose chain (followed at most 256 links) ends in a
// succeeded workflow. The first workflow of a chain is never compacted, and the `workflows` row
// always stays. Each workflow is re-checked and deleted in its own transaction; `compacted`
// holds how many were, also when an error ends the run early. A `limit` of 0 or less reads
// nothing.
go::Error CompactSupersededWorkflowHistory(Storage& store, const go::Context& ctx, int limit, TimePoint older_than,
                                           int* compacted);

// The steps the collections are made of, each inside the caller's write transaction.

// Creates the marker or moves it to now with `gc_on`, keeping the largest size ever recorded.
go::Error RecordNodeIOGCTx(Tx& tx, const std::string& workflow_id, const std::string& node_id,
                           const std::string& payload_type, center::IOGCOn gc_on, int64_t original_bytes);
// Deletes the node's "input" (its io.nodes_io row and its input payload) or its "output"
// payload and records the marker; a payload already gone records size 0. Other types:
// "unsupported node payload GC type %q".
go::Error GCNodePayloadTx(Tx& tx, const std::string& workflow_id, const std::string& node_id,
                          const std::string& payload_type, center::IOGCOn gc_on);
// Deletes the chunks and chunk totals of every task of the node and records a "chunks" marker.
go::Error GCNodeChunksTx(Tx& tx, const std::string& workflow_id, const std::string& node_id, center::IOGCOn gc_on);
// The collection that goes with archiving a node's output, in this order: chunks, input,
// output, each when its policy is ARCHIVED, or WORKFLOW_SUCCEEDED while the workflow already
// succeeded. With an output policy of ARCHIVED this deletes the output just stored.
go::Error ApplyArchiveGCTx(Tx& tx, const std::string& workflow_id, const std::string& node_id,
                           center::WorkflowStatus workflow_status, center::IOGCOn input_gc_on,
                           center::IOGCOn output_gc_on, center::IOGCOn chunks_gc_on);
// Gives at most 256 free pages of io.db back to the file system, so no single transaction
// rewrites the whole file.
go::Error IncrementalVacuumIOTx(Tx& tx);

}  // namespace norvik::storage
