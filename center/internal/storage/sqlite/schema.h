// The file format of schedule.db and io.db, and the migration that creates it in an empty pair
// of files and brings older files up to date. Every step is idempotent; the whole migration is
// one transaction, so a failure leaves both files as they were.
#pragma once

#include "center/internal/storage/sqlite/db.h"
#include "go/error.h"

namespace norvik::storage {

// Runs the migration on the write connection in a transaction of its own. Its last step decides
// whether the task-panel projection runs and reports it in `projection_enabled` (when given).
go::Error RunMigrations(Conn& conn, bool* projection_enabled = nullptr);

}  // namespace norvik::storage
