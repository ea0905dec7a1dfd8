// Runtime nodes: one row of `nodes` per node, with its evaluated input in io.nodes_io. The
// graph engine decides every transition; these operations persist them, each guarded where the
// row may have changed underneath the engine. Guards that do not hold are no error: the
// conditional updates report whether they changed a row, and only the dispatch compare-and-set
// turns a mismatch into ErrAttemptStateConflict.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "center/internal/storage/sqlite/storage.h"

namespace norvik::storage {

// "persisted task attempt state changed".
const go::Error& ErrAttemptStateConflict();

using TimePoint = std::chrono::system_clock::time_point;

// Whole-record save: inserts the node or overwrites every written column (the archive columns
// of an existing row are kept); writes its input row and input payload when it carries input.
go::Error SaveNodeTx(Tx& tx, const center::Node& node);
go::Error SaveNode(Storage& store, const go::Context& ctx, const center::Node& node);

// Every node of the workflow; with `include_outputs`, inputs and the outputs of succeeded nodes.
go::Error GetNodes(Storage& store, const go::Context& ctx, const std::string& workflow_id, bool include_outputs,
                   std::vector<center::Node>* nodes);
// One node by its id or its template node id, with its input; ErrNoRows() when none matches.
go::Error GetNode(Storage& store, const go::Context& ctx, const std::string& workflow_id, const std::string& node_id,
                  bool include_outputs, center::Node* node);

go::Error UpdateNodeStatusReadyTx(Storage& store, Tx& tx, const std::string& workflow_id, const std::string& node_id,
                                  const std::string& input_json, TimePoint ready_at);

// The compare-and-set that binds a new task attempt to a node: writes `node`'s dispatch columns
// only while the row still has `before`'s status, current task and attempt count.
go::Error UpdateNodeForTaskDispatchTx(Tx& tx, const center::Node& node, const center::Node& before);

// RUNNING while the node is QUEUED or RUNNING and its workflow PENDING or RUNNING.
go::Error UpdateNodeStatusRunningIfActiveTx(Tx& tx, const std::string& workflow_id, const std::string& node_id,
                                            bool* changed);

go::Error UpdateNodeProgressTx(Tx& tx, const std::string& workflow_id, const std::string& node_id, float progress,
                               const std::string& message);

go::Error UpdateNodeStatusTx(Storage& store, Tx& tx, const std::string& workflow_id, const std::string& node_id,
                             center::NodeStatus status, std::optional<TimePoint> finished_at,
                             const center::ErrorInfo* last_error, center::FailureType failure_type);

// The terminal write of a task's success: status, archive state and routing, only while the
// node still waits for, runs or is paused on that very task. Announces nothing.
go::Error UpdateNodeStatusRoutingAndArchiveIfCurrentTx(Tx& tx, const std::string& workflow_id,
                                                       const std::string& node_id, center::NodeStatus status,
                                                       std::optional<TimePoint> finished_at,
                                                       const center::ErrorInfo* last_error,
                                                       center::ArchiveStatus archive_status, const std::string& task_id,
                                                       const std::vector<std::string>* routed_to,
                                                       center::FailureType failure_type, bool* changed);

// The output of the asset's newest live workflow node matching a node type text, node id or
// template node id.
go::Error GetTaskOutputByAsset(Storage& store, const go::Context& ctx, const std::string& asset_id,
                               const std::string& node_type_or_id, std::string* output,
                               center::GetTaskOutputResult* result);

}  // namespace norvik::storage
