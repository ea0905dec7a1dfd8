// Records of a change of the center's analysis mode: the template each workflow was built from
// (so it can be resolved again for another mode), each workflow's mode-change plan guarded by a
// random token, and the queue of workflows a migration still has to move.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "center/internal/storage/sqlite/storage.h"

namespace norvik::storage {

// "stale analysis mode migration plan".
const go::Error& ErrStaleAnalysisModePlan();
// "mode source changed or still has active tasks".
const go::Error& ErrAnalysisModeSourceChanged();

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
// ErrStaleAnalysisModePlan() unless the plan is still the workflow's open plan (and, for a plan
// of a migration, the one prepared for the current generation and mode).
go::Error CheckAnalysisModePlanTx(Tx& tx, const center::AnalysisModeChange& plan);
// Checks the plan, stores its final form as completed and takes the workflow off the queue.
go::Error CompleteAnalysisModePlanTx(Tx& tx, const center::AnalysisModeChange& plan);

// A workflow that is not queued is current for any token.
go::Error AnalysisModePlanCurrent(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                                  const std::string& token, bool* current);
go::Error HasAnalysisModeMigration(Storage& store, const go::Context& ctx, bool* queued);
// Without a migration: empty texts and no map.
go::Error AnalysisModeMigrationTargets(Storage& store, const go::Context& ctx, std::string* mode,
                                       std::string* generation,
                                       std::optional<std::map<std::string, std::string>>* targets);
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

}  // namespace norvik::storage
