// Records that make host-facing operations repeatable and restartable: batch-cancel receipts
// (a repeated request is answered from its receipt, a different request under a used operation
// id is refused), the statements that cancel one workflow of a batch, the store's recovery
// epoch, and the once-only markers of proxy recovery events and publication operations.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "center/internal/storage/sqlite/storage.h"

namespace norvik::storage {

// "cancel operation request does not match the persisted receipt".
const go::Error& ErrCancelOperationConflict();

struct CancelOperationResult {
  std::string workflow_id;
  center::CancelWorkflowBatchResult::Outcome outcome = center::CancelWorkflowBatchResult::OUTCOME_UNSPECIFIED;
  std::optional<center::ErrorInfo> error;
  // Only the json text of each payload is kept.
  std::optional<std::map<std::string, center::JsonPayload>> captured_outputs;
};

// The results of a completed receipt, ordered by workflow id. ErrNoRows() without a completed
// receipt; ErrCancelOperationConflict() when the receipt was stored for another request hash.
go::Error GetCancelOperation(Storage& store, const go::Context& ctx, const std::string& operation_id,
                             const std::string& request_hash, std::vector<CancelOperationResult>* results);
// Writes the receipt whole (replacing the results of an earlier save of the same request) and
// first prunes receipts completed more than 30 days before `completed_at`.
go::Error SaveCancelOperationTx(Tx& tx, const std::string& operation_id, const std::string& request_hash,
                                const std::vector<CancelOperationResult>& results,
                                std::chrono::system_clock::time_point completed_at);
go::Error CountCancelOperationOutcomeTx(Tx& tx, const std::string& operation_id, int outcome, int* count);

// Cancels the workflow, its unfinished nodes and active tasks, and frees its capacity slot. No
// status guard: the caller has decided that the target is cancellable.
go::Error CancelWorkflowBatchTargetTx(Tx& tx, const std::string& workflow_id,
                                      std::chrono::system_clock::time_point finished_at,
                                      const center::ErrorInfo& error);

// The random value that identifies this store, created with it and never changed.
go::Error RecoveryStorageEpoch(Storage& store, const go::Context& ctx, std::string* epoch);

// True exactly once per (workflow, event) until released; an unknown workflow is an error.
go::Error ClaimExternalProxyRecoveryEvent(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                                          const std::string& event_id, bool* claimed);
go::Error ReleaseExternalProxyRecoveryEvent(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                                            const std::string& event_id);

// The first recorded outcome of a publication operation stays.
go::Error SaveProxyPublicationOperation(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                                        const std::string& operation_id, const std::string& outcome,
                                        const std::string& out_path);
go::Error GetProxyPublicationOperation(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                                       const std::string& operation_id, std::string* outcome, std::string* out_path,
                                       bool* found);

// Per asset, the newest asset-analysis workflow that recovery should look at: one on
// `template_version`, or a finished one on any version; sources of a pending or replaced
// rebuild are left out. No defined order.
go::Error ReadRecoveryWorkflows(Storage& store, const go::Context& ctx, const std::vector<std::string>& asset_ids,
                                const std::string& template_version, std::vector<center::RecoveryWorkflow>* out);
// Per asset, the newest external-proxy workflow with its nodes' retry facts and the status of
// its publishing node. No defined order.
go::Error ReadExternalProxyRecoveryWorkflows(Storage& store, const go::Context& ctx,
                                             const std::vector<std::string>& asset_ids,
                                             std::vector<center::RecoveryWorkflow>* out);

}  // namespace norvik::storage
