// Change tracking of the two full-text content tables, for rebuilding an index generation
// while the old one is still written. A writer calls zelkor_fts_track_changes() once per
// connection; from then on every change to "index_record_fts_content" and
// "index_keyword_fts_content" in "main" is captured, zelkor_fts_flush_changes() writes the
// captured changes into the mutation log inside the writer's transaction, and a commit with
// unflushed changes is turned into a rollback, so no change can escape the log.
// Changes undone before the commit (a savepoint rolled back, a statement that failed) are
// left out at flush, by checking each captured row against the content table.
#pragma once

#include <sqlite3ext.h>

namespace zelkor::fts {

// Registers zelkor_fts_flush_changes, zelkor_fts_discard_changes and zelkor_fts_track_changes
// on `db` unless they are registered already. Returns an SQLite result code.
int RegisterSearchChanges(sqlite3* db);

}  // namespace zelkor::fts
