#include "center/internal/storage/sqlite/capacity.h"

#include "go/format.h"

namespace norvik::storage {

namespace {

using Clock = std::chrono::system_clock;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

const go::Error& ErrHandoffWaiting() {
  static const go::Error err = go::New("handoff target waiting for file capacity");
  return err;
}

// Reads one integer; `found` says whether a row came back.
go::Error QueryInt(Tx& tx, std::string_view sql, const std::vector<std::string>& args, int64_t* value, bool* found) {
  go::Error err;
  Stmt stmt = tx.Prepare(sql, &err);
  if (err) return err;
  for (size_t i = 0; i < args.size(); ++i) stmt.Bind(static_cast<int>(i + 1), args[i]);
  *found = stmt.Step(&err);
  if (*found) *value = stmt.Int(0);
  return err;
}

int64_t Occupancy(Tx& tx, const std::string& pool_key, go::Error* err) {
  int64_t count = 0;
  bool found = false;
  *err = QueryInt(tx, "SELECT COUNT(*) FROM workflow_capacity_reservations WHERE pool_key = ? AND reclaim_pending != 2",
                  {pool_key}, &count, &found);
  return count;
}

const std::string kNotRebuildSource = NotRebuildSource("r.workflow_id");
constexpr const char* kNoActiveTask =
    "NOT EXISTS (SELECT 1 FROM tasks t WHERE t.workflow_id = r.workflow_id AND t.status IN (1, 2))";

go::Error FinalizeReclaimTx(Tx& tx, const std::string& pool_key) {
  return tx.Exec(std::string("UPDATE workflow_capacity_reservations AS r SET reclaim_pending = 2, updated_at = ? "
                             "WHERE r.pool_key = ? AND r.borrowed = 1 AND r.reclaim_pending = 1 AND ") +
                     kNotRebuildSource + " AND " + kNoActiveTask,
                 NowMs(), pool_key);
}

go::Error ReleaseInactiveTx(Tx& tx) {
  return tx.Exec(std::string("DELETE FROM workflow_capacity_reservations AS r WHERE NOT EXISTS (SELECT 1 FROM "
                             "workflows w WHERE w.workflow_id = r.workflow_id AND w.status IN (1, 2, 3)) AND ") +
                 kNotRebuildSource);
}

}  // namespace

go::Error TryAcquireCapacityReservationTx(Tx& tx, const std::string& workflow_id, const std::string& pool_key,
                                          int32_t limit, center::WorkloadClass workload_class, bool borrowed,
                                          bool* acquired) {
  *acquired = false;
  if (limit <= 0) {
    *acquired = true;
    return nullptr;
  }
  int64_t state = 0;
  bool exists = false;
  if (go::Error err = QueryInt(
          tx, "SELECT reclaim_pending FROM workflow_capacity_reservations WHERE workflow_id = ? AND pool_key = ?",
          {workflow_id, pool_key}, &state, &exists)) {
    return err;
  }
  if (exists && state == kCapacityHeld) {
    *acquired = true;
    return nullptr;
  }
  if (exists && state == kCapacityReclaimRequested) return nullptr;
  go::Error err;
  const int64_t occupancy = Occupancy(tx, pool_key, &err);
  if (err) return err;
  if (occupancy >= limit) return nullptr;  // full: not acquired
  const int64_t now = NowMs();
  if (exists) {
    if (go::Error e = tx.Exec(
            "UPDATE workflow_capacity_reservations SET workload_class = ?, borrowed = ?, reclaim_pending = 0, "
            "acquired_at = ?, updated_at = ? WHERE workflow_id = ? AND pool_key = ?",
            static_cast<int>(workload_class), borrowed ? 1 : 0, now, now, workflow_id, pool_key)) {
      return e;
    }
  } else if (go::Error e = tx.Exec(
                 "INSERT INTO workflow_capacity_reservations (workflow_id, pool_key, workload_class, borrowed, "
                 "reclaim_pending, acquired_at, updated_at) VALUES (?, ?, ?, ?, 0, ?, ?)",
                 workflow_id, pool_key, static_cast<int>(workload_class), borrowed ? 1 : 0, now, now)) {
    return go::Errorf("insert capacity reservation: %w", e);
  }
  *acquired = true;
  return nullptr;
}

go::Error EnsureCapacityReservation(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                                    const CapacityAdmission& admission) {
  return store.ExecuteWrite(ctx, [&](Tx& tx) -> go::Error {
    bool acquired = false;
    if (go::Error err = TryAcquireCapacityReservationTx(tx, workflow_id, admission.pool_key, admission.limit,
                                                        admission.workload_class, admission.borrowed, &acquired)) {
      return err;
    }
    if (!acquired) return go::Errorf("capacity reservation pool %s is full", admission.pool_key);
    return nullptr;
  });
}

go::Error EnsureRecoveredCapacityReservation(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                                             const CapacityAdmission& admission) {
  return store.ExecuteWrite(ctx, [&](Tx& tx) {
    const int64_t now = NowMs();
    return tx.Exec(
        "INSERT OR IGNORE INTO workflow_capacity_reservations (workflow_id, pool_key, workload_class, borrowed, "
        "reclaim_pending, acquired_at, updated_at) VALUES (?, ?, ?, ?, 0, ?, ?)",
        workflow_id, admission.pool_key, static_cast<int>(admission.workload_class), admission.borrowed ? 1 : 0, now,
        now);
  });
}

go::Error ListCapacityReservations(Storage& store, const go::Context& ctx, const std::string& pool_key,
                                   std::vector<CapacityReservation>* out) {
  out->clear();
  return store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error err;
    Stmt stmt = db.Prepare(
        "SELECT workflow_id, pool_key, workload_class, borrowed, reclaim_pending, acquired_at FROM "
        "workflow_capacity_reservations WHERE pool_key = ? ORDER BY acquired_at, workflow_id",
        &err);
    if (err) return err;
    stmt.Bind(1, pool_key);
    while (stmt.Step(&err)) {
      CapacityReservation r;
      r.workflow_id = stmt.Text(0);
      r.pool_key = stmt.Text(1);
      r.workload_class = static_cast<center::WorkloadClass>(stmt.Int(2));
      r.borrowed = stmt.Int(3) != 0;
      r.reclaim_state = static_cast<CapacityReclaimState>(stmt.Int(4));
      r.acquired_at = Clock::time_point(std::chrono::milliseconds(stmt.Int(5)));
      out->push_back(std::move(r));
    }
    return err;
  });
}

go::Error ReclaimBorrowedCapacityReservations(Storage& store, const go::Context& ctx, const std::string& pool_key) {
  return store.ExecuteWrite(ctx, [&](Tx& tx) -> go::Error {
    if (go::Error err = tx.Exec(
            "UPDATE workflow_capacity_reservations SET reclaim_pending = 1, updated_at = ? WHERE pool_key = ? AND "
            "borrowed = 1 AND reclaim_pending = 0",
            NowMs(), pool_key)) {
      return err;
    }
    return FinalizeReclaimTx(tx, pool_key);
  });
}

go::Error FinalizeBorrowedCapacityReclamation(Storage& store, const go::Context& ctx, const std::string& pool_key) {
  return store.ExecuteWrite(ctx, [&](Tx& tx) { return FinalizeReclaimTx(tx, pool_key); });
}

go::Error ReleaseInactiveCapacityReservations(Storage& store, const go::Context& ctx) {
  return store.ExecuteWrite(ctx, [](Tx& tx) { return ReleaseInactiveTx(tx); });
}

go::Error ReconcileCapacityReservations(Storage& store, const go::Context& ctx, const std::string& pool_key,
                                       const std::vector<CapacityRecovery>& recoveries) {
  return store.ExecuteWrite(ctx, [&](Tx& tx) -> go::Error {
    if (go::Error err = ReleaseInactiveTx(tx)) return err;
    const int64_t now = NowMs();
    for (const auto& r : recoveries) {
      if (go::Error err = tx.Exec(
              "INSERT OR IGNORE INTO workflow_capacity_reservations (workflow_id, pool_key, workload_class, borrowed, "
              "reclaim_pending, acquired_at, updated_at) SELECT ?, ?, ?, ?, 0, ?, ? WHERE NOT EXISTS (SELECT 1 FROM "
              "workflow_rebuild_sources WHERE workflow_id = ?)",
              r.workflow_id, r.admission.pool_key, static_cast<int>(r.admission.workload_class),
              r.admission.borrowed ? 1 : 0, now, now, r.workflow_id)) {
        return err;
      }
    }
    return FinalizeReclaimTx(tx, pool_key);
  });
}

go::Error TrimIdleCapacityReservations(Storage& store, const go::Context& ctx, const std::string& pool_key,
                                       int32_t limit) {
  if (limit <= 0) return nullptr;
  return store.ExecuteWrite(ctx, [&](Tx& tx) -> go::Error {
    go::Error err;
    const int64_t occupancy = Occupancy(tx, pool_key, &err);
    if (err) return err;
    if (occupancy <= limit) return nullptr;
    std::vector<std::string> victims;
    {
      Stmt stmt = tx.Prepare(
          std::string("SELECT r.workflow_id FROM workflow_capacity_reservations r LEFT JOIN workflows w ON "
                      "w.workflow_id = r.workflow_id WHERE r.pool_key = ? AND r.reclaim_pending != 2 AND ") +
              kNotRebuildSource + " AND " + kNoActiveTask +
              " ORDER BY COALESCE(w.green_channel, 0) ASC, r.acquired_at DESC, r.workflow_id DESC LIMIT ?",
          &err);
      if (err) return err;
      stmt.Bind(1, pool_key).Bind(2, occupancy - limit);
      while (stmt.Step(&err)) victims.push_back(stmt.Text(0));
      if (err) return err;
    }
    for (const auto& victim : victims) {
      if (go::Error e = tx.Exec("DELETE FROM workflow_capacity_handoffs WHERE victim_id = ? AND pool_key = ?", victim,
                                pool_key)) {
        return e;
      }
      if (go::Error e = tx.Exec("DELETE FROM workflow_capacity_reservations WHERE workflow_id = ? AND pool_key = ?",
                                victim, pool_key)) {
        return e;
      }
    }
    return nullptr;
  });
}

go::Error ListCapacityHandoffs(Storage& store, const go::Context& ctx, std::vector<CapacityHandoff>* out) {
  out->clear();
  return store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error err;
    Stmt stmt = db.Prepare(
        "SELECT victim_id, target_id, pool_key, retry_at FROM workflow_capacity_handoffs ORDER BY created_at, "
        "target_id",
        &err);
    if (err) return err;
    while (stmt.Step(&err)) {
      out->push_back({stmt.Text(0), stmt.Text(1), stmt.Text(2),
                      Clock::time_point(std::chrono::milliseconds(stmt.Int(3)))});
    }
    return err;
  });
}

go::Error BeginCapacityHandoff(Storage& store, const go::Context& ctx, const CapacityHandoff& handoff) {
  return store.ExecuteWrite(ctx, [&](Tx& tx) -> go::Error {
    int64_t unused = 0;
    bool owns = false;
    if (go::Error err = QueryInt(tx,
                                 "SELECT 1 FROM workflow_capacity_reservations WHERE workflow_id = ? AND pool_key = ? "
                                 "AND reclaim_pending = 0",
                                 {handoff.victim_id, handoff.pool_key}, &unused, &owns)) {
      return err;
    }
    if (!owns) return go::New("handoff victim no longer owns capacity");
    return tx.Exec(
        "INSERT INTO workflow_capacity_handoffs(victim_id,target_id,pool_key,retry_at,created_at) VALUES(?,?,?,0,?)",
        handoff.victim_id, handoff.target_id, handoff.pool_key, NowMs());
  });
}

go::Error CheckCapacityHandoffTx(Tx& tx, const std::string& workflow_id) {
  int64_t unused = 0;
  bool yielding = false;
  if (go::Error err = QueryInt(tx, "SELECT 1 FROM workflow_capacity_handoffs WHERE victim_id = ? LIMIT 1",
                               {workflow_id}, &unused, &yielding)) {
    return err;
  }
  if (yielding) return go::Errorf("workflow %s is yielding file capacity", workflow_id);
  return nullptr;
}

go::Error DeferCapacityHandoff(Storage& store, const go::Context& ctx, const std::string& target_id,
                               std::chrono::system_clock::time_point retry_at) {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(retry_at.time_since_epoch()).count();
  return store.ExecuteWrite(ctx, [&](Tx& tx) {
    return tx.Exec("UPDATE workflow_capacity_handoffs SET retry_at=? WHERE target_id=?", ms, target_id);
  });
}

go::Error AbortCapacityHandoff(Storage& store, const go::Context& ctx, const std::string& target_id) {
  return store.ExecuteWrite(
      ctx, [&](Tx& tx) { return tx.Exec("DELETE FROM workflow_capacity_handoffs WHERE target_id=?", target_id); });
}

go::Error CompleteCapacityHandoff(Storage& store, const go::Context& ctx, const CapacityHandoff& handoff,
                                  const CapacityAdmission& admission, bool* done) {
  *done = false;
  go::Error err = store.ExecuteWrite(ctx, [&](Tx& tx) -> go::Error {
    int64_t unused = 0;
    bool found = false;
    if (go::Error e = QueryInt(tx, "SELECT 1 FROM workflow_capacity_handoffs WHERE victim_id = ? AND target_id = ?",
                               {handoff.victim_id, handoff.target_id}, &unused, &found)) {
      return e;
    }
    if (!found) return nullptr;
    bool eligible = false;
    if (go::Error e = QueryInt(
            tx,
            "SELECT 1 FROM workflows w WHERE w.workflow_id = ? AND w.green_channel = 1 AND w.status IN (1, 2) AND NOT "
            "EXISTS (SELECT 1 FROM workflow_rebuild_sources s WHERE s.workflow_id IN (?, ?))",
            {handoff.target_id, handoff.victim_id, handoff.target_id}, &unused, &eligible)) {
      return e;
    }
    if (!eligible) {
      return tx.Exec("DELETE FROM workflow_capacity_handoffs WHERE target_id = ?", handoff.target_id);
    }
    bool victim_busy = false;
    if (go::Error e = QueryInt(tx, "SELECT 1 FROM tasks WHERE workflow_id = ? AND status IN (1, 2) LIMIT 1",
                               {handoff.victim_id}, &unused, &victim_busy)) {
      return e;
    }
    if (victim_busy) return nullptr;
    if (go::Error e = tx.Exec("DELETE FROM workflow_capacity_reservations WHERE workflow_id = ? AND pool_key = ?",
                              handoff.victim_id, handoff.pool_key)) {
      return e;
    }
    bool acquired = false;
    if (go::Error e = TryAcquireCapacityReservationTx(tx, handoff.target_id, handoff.pool_key, admission.limit,
                                                      admission.workload_class, admission.borrowed, &acquired)) {
      return e;
    }
    // Rolls the victim's release back: it keeps its slot and the handoff stays open.
    if (!acquired) return ErrHandoffWaiting();
    if (go::Error e = tx.Exec("DELETE FROM workflow_capacity_handoffs WHERE target_id = ?", handoff.target_id)) {
      return e;
    }
    *done = true;
    return nullptr;
  });
  if (err == ErrHandoffWaiting()) {
    *done = false;
    return nullptr;
  }
  if (err) *done = false;
  return err;
}

}  // namespace norvik::storage
