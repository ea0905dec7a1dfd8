// The storage side of the task-panel projection: its on/off switch, its five tables
// (task_panel_meta, task_panel_dirty, task_panel_projection, task_panel_counts,
// task_panel_changes) and the triggers that mark an asset dirty inside every write that touches
// its asset-analysis workflows, their nodes or their rebuild records. Because a mark is written
// by the same transaction as the change that caused it, the projection task (panel_projection.h)
// can never miss a change: it recomputes the dirty assets later and publishes them.
//
// The workflow input lives in io.workflows_io, which no trigger watches; the workflow save calls
// MarkPanelInputChangedTx after writing it.
#pragma once

#include <string>

#include "center/internal/storage/sqlite/db.h"
#include "go/error.h"

namespace norvik::storage {

// The template of the workflows the task panel shows.
inline constexpr const char* kAssetAnalysisTemplate = "zelkor_asset_analysis";

// The projection is on unless NVK_TASK_PANEL_PROJECTION is exactly "0".
bool PanelProjectionSwitchOn();

// The migration's last step: reads the switch, reports it in `enabled` and runs
// MigratePanelProjection on the migration's open transaction.
go::Error ConfigurePanelProjection(Conn& conn, bool* enabled);

// Creates or resets the projection tables and triggers inside an open transaction.
// Off: with no projection tables in the file nothing is created; otherwise the triggers are
// dropped and the meta row is marked disabled, keeping the other rows. On: the tables exist,
// the triggers are recreated, and the four data tables are emptied for a fresh backfill when
// the stored format is not the current one, the projection was off, or a projection table had
// gone missing. A trigger that cannot be created fails with "create %s: %w".
go::Error MigratePanelProjection(Conn& conn, bool enabled);

// Marks the asset of `workflow_id` dirty after its input was written: only for an
// asset-analysis workflow with an asset id, and only while the meta row says the projection is
// enabled. Runs inside the caller's write transaction.
go::Error MarkPanelInputChangedTx(Tx& tx, const std::string& workflow_id);

}  // namespace norvik::storage
