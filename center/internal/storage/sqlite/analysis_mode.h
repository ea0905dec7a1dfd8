// Records of a change of the center's analysis mode: the template each workflow was built from
// (so it can be resolved again for another mode), each workflow's mode-change plan guarded by a
// random token, and the queue of workflows a migration still has to move.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "center/internal/storage/sqlite/storage.h"

namespace norvik::storage {

// "stale analysis mode migration plan".
const go::Error& ErrStaleAnalysisModePlan();
// "mode source changed or still has active tasks".
const go::Error& ErrAnalysisModeSourceChanged();

// Active workflows (not rebuild sources, on their execution target) that are resolved for
// another mode or have an open plan, in id order.
go::Error ListAnalysisModeWorkflowIDs(Storage& store, const go::Context& ctx, const std::string& mode,
                                      std::vector<std::string>* ids);
// Whether another workflow of any status exists for the same template and asset.
go::Error HasOtherAssetWorkflow(Storage& store, const go::Context& ctx, const std::string& template_id,
                                const std::string& asset_id, const std::string& workflow_id, bool* exists);

// The cleanup workflows submitted for a plan (id and status only), in no particular order.
go::Error AnalysisModeCleanupWorkflows(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                                       const std::string& token, std::vector<center::Workflow>* workflows);

// ErrNoRows() when the workflow has no pinned definition.
go::Error GetAnalysisModeTemplate(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                                  std::string* definition);
// A second insert for the same workflow fails with the primary-key error.
go::Error InsertAnalysisModeTemplateTx(Tx& tx, const std::string& workflow_id, const std::string& definition);
// An existing definition stays unchanged.
go::Error InsertAnalysisModeTemplateIfAbsentTx(Tx& tx, const std::string& workflow_id,
                                               const std::string& definition);

// Saves the plan open, overwriting (and reopening) an earlier plan of the workflow.
go::Error SaveAnalysisModeChangeTx(Tx& tx, const center::AnalysisModeChange& plan);
// None (and no error) without a plan or for a rebuild source; `completed` comes from the row.
go::Error GetAnalysisModeChange(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                                std::optional<center::AnalysisModeChange>* plan);
// Open plans after `after_workflow_id` (empty: from the start), at most 100, in id order: those
// of queued workflows and of workflows that are missing or on their execution target.
go::Error ListAnalysisModeChanges(Storage& store, const go::Context& ctx, const std::string& after_workflow_id,
                                  std::vector<center::AnalysisModeChange>* plans);
// Whether the workflow waits for a mode change: its own open plan, or a queued workflow that is
// itself or shares its (non-empty) asset and template.
go::Error AnalysisModePending(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                              bool* pending);
// ErrStaleAnalysisModePlan() unless the plan is still the workflow's open plan (and, for a plan
// of a migration, the one prepared for the current generation and mode).
go::Error CheckAnalysisModePlanTx(Tx& tx, const center::AnalysisModeChange& plan);
// Checks the plan, stores its final form as completed and takes the workflow off the queue.
go::Error CompleteAnalysisModePlanTx(Tx& tx, const center::AnalysisModeChange& plan);

// Starts (or continues) the migration to `mode` and queues the workflows that have to move. While
// work is pending for the same mode the generation and pinned versions stay; a new generation
// makes queued workflows lose their plan token and retry time. Only the first map is used.
go::Error BeginAnalysisModeMigration(Storage& store, const go::Context& ctx, const std::string& mode,
                                     const std::vector<std::map<std::string, std::string>>& target_versions = {});
// A workflow that is not queued is current for any token.
go::Error AnalysisModePlanCurrent(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                                  const std::string& token, bool* current);
go::Error HasAnalysisModeMigration(Storage& store, const go::Context& ctx, bool* queued);
// Without a migration: empty texts and no map.
go::Error AnalysisModeMigrationTargets(Storage& store, const go::Context& ctx, std::string* mode,
                                       std::string* generation,
                                       std::optional<std::map<std::string, std::string>>* targets);
// The queued workflows of the migration, in id order, due ones only unless `include_deferred`.
// Each carries its id, template, asset, priority, green channel, creation time, status and
// scheduling context, and in `nodes` its READY, QUEUED and RUNNING nodes (id, priority,
// realtime, ready time), or, when it has none, one placeholder node whose id is the workflow id.
// A stored scheduling context that does not decode ends the call with an error naming the
// workflow.
go::Error AnalysisModeMigrationCandidates(Storage& store, const go::Context& ctx, bool include_deferred,
                                          std::vector<center::Workflow>* workflows);
// Holds the workflow back for 30 s; one already held back into the future keeps its earlier
// retry time and reason.
go::Error DeferAnalysisModeMigration(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                                     const std::string& reason);
go::Error RemoveAnalysisModeMigrationQueueTx(Tx& tx, const std::string& workflow_id);
go::Error SetAnalysisModeMigrationPlanTokenTx(Tx& tx, const std::string& workflow_id, const std::string& token);
// Records that the workflow needed no change for `mode` and takes it off the queue.
go::Error FinishUnchangedAnalysisModeMigrationTx(Tx& tx, const std::string& workflow_id, const std::string& mode);
// ErrNoRows() for a missing workflow; ErrAnalysisModeSourceChanged() when its version is not the
// expected one or it still has a dispatched or running task.
go::Error CheckAnalysisModeReplacementSourceTx(Tx& tx, const std::string& workflow_id,
                                               const std::string& expected_version);

// Sets the nodes back to PENDING with their new dependencies and placement, and removes their
// stored inputs, payloads and result chunks; attempt counts and task rows stay.
go::Error ResetAnalysisModeNodesTx(Tx& tx, const std::string& workflow_id, const std::vector<center::Node>& nodes);

}  // namespace norvik::storage
