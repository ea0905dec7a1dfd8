#include "search_changes.h"

#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

SQLITE_EXTENSION_INIT3

namespace zelkor::fts {
namespace {

struct Change {
  int kind;  // 0 record, 1 keyword
  sqlite3_int64 doc_id;
  bool deleted;
};

struct SearchChanges {
  sqlite3* db = nullptr;
  std::vector<Change> pending;
  bool failed = false;
  bool hooks_installed = false;
};

// An SQLite failure carried out of Flush: the connection's error code and message.
struct Failure {
  int code;
  std::string message;
};

Failure LastFailure(sqlite3* db) { return Failure{sqlite3_errcode(db), sqlite3_errmsg(db)}; }

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) throw LastFailure(db);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  sqlite3_stmt* get() { return stmt_; }
  // One step; true for a row, false when done.
  bool Step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw LastFailure(db_);
  }
  void Reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

void Capture(void* arg, int op, const char* database, const char* table, sqlite3_int64 rowid) {
  auto* state = static_cast<SearchChanges*>(arg);
  if (database == nullptr || table == nullptr || std::string_view(database) != "main") return;
  int kind;
  std::string_view t(table);
  if (t == "index_record_fts_content") {
    kind = 0;
  } else if (t == "index_keyword_fts_content") {
    kind = 1;
  } else {
    return;
  }
  try {
    state->pending.push_back(Change{kind, rowid, op == SQLITE_DELETE});
  } catch (...) {
    state->failed = true;
  }
}

int OnCommit(void* arg) {
  auto* state = static_cast<SearchChanges*>(arg);
  return (state->failed || !state->pending.empty()) ? 1 : 0;
}

void OnRollback(void* arg) {
  auto* state = static_cast<SearchChanges*>(arg);
  state->pending.clear();
  state->failed = false;
}

const char* ContentTable(int kind) { return kind == 1 ? "index_keyword_fts_content" : "index_record_fts_content"; }

// Whether each content table currently holds a given row.
class RowProbe {
 public:
  explicit RowProbe(sqlite3* db) : db_(db) {}
  bool Exists(int kind, sqlite3_int64 rowid) {
    std::unique_ptr<Statement>& probe = probes_[kind == 1 ? 1 : 0];
    if (!probe) {
      // A table dropped inside the transaction holds no rows.
      Statement table(db_, "SELECT 1 FROM main.sqlite_master WHERE type='table' AND name=?");
      sqlite3_bind_text(table.get(), 1, ContentTable(kind), -1, SQLITE_STATIC);
      if (!table.Step()) return false;
      const std::string sql = std::string("SELECT 1 FROM main.\"") + ContentTable(kind) + "\" WHERE rowid=?";
      probe = std::make_unique<Statement>(db_, sql.c_str());
    }
    sqlite3_bind_int64(probe->get(), 1, rowid);
    const bool found = probe->Step();
    probe->Reset();
    return found;
  }

 private:
  sqlite3* db_;
  std::unique_ptr<Statement> probes_[2];
};

// The update hook also reports changes that are undone before the commit: those of a
// savepoint rolled back and those of a statement that failed part-way. SQLite has no hook for
// either, so the captured list is checked against the rows as they are now. Going back from
// the newest change of each document, changes that disagree with the row's present state
// (a delete of a row that is still there, an insert or update of a row that is gone) were
// undone and are dropped until one agrees; that one and everything before it are kept. The
// log therefore always ends each document in the state that will be committed, and a
// document with no change that agrees is not logged at all.
std::vector<Change> CommittableChanges(sqlite3* db, const std::vector<Change>& changes) {
  RowProbe rows(db);
  std::map<std::pair<int, sqlite3_int64>, bool> settled;  // document -> a later change agreed
  std::vector<bool> keep(changes.size(), false);
  for (size_t i = changes.size(); i-- > 0;) {
    const Change& c = changes[i];
    auto it = settled.try_emplace({c.kind, c.doc_id}, false).first;
    if (!it->second) {
      if (rows.Exists(c.kind, c.doc_id) == c.deleted) continue;
      it->second = true;
    }
    keep[i] = true;
  }
  std::vector<Change> kept;
  for (size_t i = 0; i < changes.size(); ++i) {
    if (keep[i]) kept.push_back(changes[i]);
  }
  return kept;
}

// Writes the moved-out changes that will be committed into the log; returns how many.
sqlite3_int64 WriteLog(sqlite3* db, const std::vector<Change>& captured) {
  {
    Statement probe(db, "SELECT 1 FROM sqlite_master WHERE name='search_index_control'");
    if (!probe.Step()) return 0;
  }
  {
    Statement control(db, "SELECT target_generation FROM search_index_control WHERE id=1");
    if (!control.Step()) throw Failure{SQLITE_CORRUPT, "Missing search index control"};
    if (sqlite3_column_type(control.get(), 0) == SQLITE_NULL) return 0;
  }
  const std::vector<Change> changes = CommittableChanges(db, captured);
  if (changes.empty()) return 0;
  Statement mutation(db, "INSERT INTO search_index_mutations(kind,doc_id,operation) VALUES(?,?,?)");
  Statement revision(db,
                     "INSERT INTO search_index_source_revisions(kind,doc_id,seq,deleted) VALUES(?,?,?,?) "
                     "ON CONFLICT(kind,doc_id) DO UPDATE SET seq=excluded.seq,deleted=excluded.deleted");
  sqlite3_int64 seq = 0;
  for (const Change& c : changes) {
    const char* kind = c.kind == 1 ? "keyword" : "record";
    sqlite3_bind_text(mutation.get(), 1, kind, -1, SQLITE_STATIC);
    sqlite3_bind_int64(mutation.get(), 2, c.doc_id);
    sqlite3_bind_text(mutation.get(), 3, c.deleted ? "delete" : "upsert", -1, SQLITE_STATIC);
    mutation.Step();
    seq = sqlite3_last_insert_rowid(db);
    mutation.Reset();
    sqlite3_bind_text(revision.get(), 1, kind, -1, SQLITE_STATIC);
    sqlite3_bind_int64(revision.get(), 2, c.doc_id);
    sqlite3_bind_int64(revision.get(), 3, seq);
    sqlite3_bind_int(revision.get(), 4, c.deleted ? 1 : 0);
    revision.Step();
    revision.Reset();
  }
  Statement last(db, "UPDATE search_index_control SET last_seq=? WHERE id=1");
  sqlite3_bind_int64(last.get(), 1, seq);
  last.Step();
  return static_cast<sqlite3_int64>(changes.size());
}

void Flush(sqlite3_context* context, int, sqlite3_value**) {
  auto* state = static_cast<SearchChanges*>(sqlite3_user_data(context));
  std::vector<Change> changes;
  changes.swap(state->pending);
  if (state->failed) {
    sqlite3_result_error_nomem(context);
    return;
  }
  if (changes.empty()) {
    sqlite3_result_int64(context, 0);
    return;
  }
  sqlite3* db = state->db;
  if (sqlite3_get_autocommit(db)) {
    sqlite3_result_error(context, "Search changes require a source transaction", -1);
    return;
  }
  // The writer may still want the rowid of its own last insert; the log's inserts must not
  // replace it.
  const sqlite3_int64 last_rowid = sqlite3_last_insert_rowid(db);
  try {
    sqlite3_int64 written = WriteLog(db, changes);
    sqlite3_set_last_insert_rowid(db, last_rowid);
    sqlite3_result_int64(context, written);
  } catch (const Failure& f) {
    sqlite3_set_last_insert_rowid(db, last_rowid);
    state->failed = true;
    sqlite3_result_error(context, f.message.c_str(), -1);
    sqlite3_result_error_code(context, f.code);
  } catch (...) {
    sqlite3_set_last_insert_rowid(db, last_rowid);
    state->failed = true;
    sqlite3_result_error_nomem(context);
  }
}

void Discard(sqlite3_context* context, int, sqlite3_value**) {
  auto* state = static_cast<SearchChanges*>(sqlite3_user_data(context));
  state->pending.clear();
  state->failed = false;
  sqlite3_result_null(context);
}

void Track(sqlite3_context* context, int, sqlite3_value**) {
  auto* state = static_cast<SearchChanges*>(sqlite3_user_data(context));
  if (!state->hooks_installed) {
    sqlite3_update_hook(state->db, Capture, state);
    sqlite3_commit_hook(state->db, OnCommit, state);
    sqlite3_rollback_hook(state->db, OnRollback, state);
    state->hooks_installed = true;
  }
  sqlite3_result_int(context, 1);
}

void Destroy(void* arg) {
  auto* state = static_cast<SearchChanges*>(arg);
  if (state->hooks_installed) {
    sqlite3_update_hook(state->db, nullptr, nullptr);
    sqlite3_commit_hook(state->db, nullptr, nullptr);
    sqlite3_rollback_hook(state->db, nullptr, nullptr);
  }
  delete state;
}

}  // namespace

int RegisterSearchChanges(sqlite3* db) {
  sqlite3_stmt* probe = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM pragma_function_list WHERE name='zelkor_fts_flush_changes'", -1, &probe,
                         nullptr) != SQLITE_OK) {
    sqlite3_finalize(probe);
    return SQLITE_ERROR;
  }
  const bool present = sqlite3_step(probe) == SQLITE_ROW;
  sqlite3_finalize(probe);
  if (present) return SQLITE_OK;

  auto* state = new (std::nothrow) SearchChanges;
  if (state == nullptr) return SQLITE_NOMEM;
  state->db = db;
  const int flags = SQLITE_UTF8 | SQLITE_DIRECTONLY;
  // SQLite calls Destroy itself when this registration fails.
  int rc = sqlite3_create_function_v2(db, "zelkor_fts_flush_changes", 0, flags, state, Flush, nullptr, nullptr, Destroy);
  if (rc != SQLITE_OK) return rc;
  rc = sqlite3_create_function_v2(db, "zelkor_fts_discard_changes", 0, flags, state, Discard, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_create_function_v2(db, "zelkor_fts_track_changes", 0, flags, state, Track, nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) {
    sqlite3_create_function_v2(db, "zelkor_fts_discard_changes", 0, flags, nullptr, nullptr, nullptr, nullptr, nullptr);
    sqlite3_create_function_v2(db, "zelkor_fts_flush_changes", 0, flags, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  return rc;
}

}  // namespace zelkor::fts
