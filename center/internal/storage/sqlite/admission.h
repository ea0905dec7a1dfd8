// Admission of asset-analysis workflows: the per-workflow admission fields, the claim of a slot
// of the engine's analysis window (the count and the update are one statement on the single
// writer, so concurrent claims never overfill the window), the choice and order of the next
// candidates, release, the recovery reset, and the scheduling focus that raises one group of a
// template above the others.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "center/internal/storage/sqlite/storage.h"

namespace norvik::storage {

struct WorkflowAdmission {
  bool initial_materialized = false;
  bool analysis_admitted = false;
  int64_t analysis_retry_at = 0;     // Unix milliseconds; 0: at once
  int64_t preparation_retry_at = 0;  // Unix milliseconds; 0: at once
  bool analysis_pending = false;
  int32_t preparation_node_type = 0;  // NodeType number; 0: none
};

struct WorkflowSchedulingFocus {
  std::string template_id;
  std::string group_id;
  int64_t focus_order = 0;
  std::chrono::system_clock::time_point updated_at;
};

go::Error GetWorkflowAdmission(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                               WorkflowAdmission* out);
go::Error SaveWorkflowAdmissionTx(Tx& tx, const std::string& workflow_id, const WorkflowAdmission& admission);
go::Error MarkWorkflowInitialMaterializedTx(Tx& tx, const std::string& workflow_id);
go::Error SetWorkflowPreparationNodeTypeTx(Tx& tx, const std::string& workflow_id, int32_t node_type);
go::Error ResetWorkflowAnalysisAdmissionTx(Tx& tx, const std::string& workflow_id);
go::Error WakeWorkflowAdmissionTx(Tx& tx, const std::string& workflow_id);

// Takes a slot of the analysis window (or keeps the one held). A window of 0 or less admits only
// workflows already admitted.
go::Error ClaimWorkflowAnalysisTx(Tx& tx, const std::string& workflow_id, int window, int64_t now_ms, bool* claimed);

// Candidates in admission order: realtime, green channel, focus match and its order keys,
// priority, retry time, age.
go::Error ListWorkflowAdmissionCandidates(Storage& store, const go::Context& ctx, bool analysis,
                                          int32_t preparation_node_type, int64_t now_ms, int limit,
                                          const std::vector<std::string>& excluded,
                                          const std::vector<std::string>& resident, std::vector<std::string>* ids);

// Writes `admission` and drops the workflow's capacity reservation unless the workflow is
// protected (an active task, a handoff, a rebuild source, a slot being reclaimed).
go::Error ReleaseWorkflowAdmissionTx(Tx& tx, const std::string& workflow_id, const WorkflowAdmission& admission,
                                     bool* released);

go::Error HasWorkflowAdmissionWork(Storage& store, const go::Context& ctx, bool* has_work);
// Rebuilds the admitted set after a restart; returns the protected workflows.
go::Error ResetWorkflowAdmissionForRecovery(Storage& store, const go::Context& ctx, std::vector<std::string>* protected_ids);

go::Error ListWorkflowSchedulingFocuses(Storage& store, const go::Context& ctx, std::vector<WorkflowSchedulingFocus>* out);
// Applies a focus request unless a higher order (or the same order with another group) holds.
go::Error SetWorkflowSchedulingFocus(Storage& store, const go::Context& ctx, const WorkflowSchedulingFocus& focus,
                                     bool* applied);

}  // namespace norvik::storage
