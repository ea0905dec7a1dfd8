// File-capacity reservations: a pool bounds how many asset-analysis workflows work on their
// files at once. An acquisition never takes a pool's occupancy (rows not yet reclaimed) above
// its limit; borrowed slots can be reclaimed once their holder is idle, and handoffs move an idle
// victim's slot to a green-channel target in one transaction. Which workflow to admit, reclaim
// from or yield is the dispatcher's decision; these operations keep the counts exact, since
// every change runs on the store's single writer.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "center/internal/storage/sqlite/storage.h"

namespace norvik::storage {

enum CapacityReclaimState : int { kCapacityHeld = 0, kCapacityReclaimRequested = 1, kCapacityReclaimed = 2 };

struct CapacityReservation {
  std::string workflow_id;
  std::string pool_key;
  center::WorkloadClass workload_class = center::WORKLOAD_CLASS_UNSPECIFIED;
  bool borrowed = false;
  CapacityReclaimState reclaim_state = kCapacityHeld;
  std::chrono::system_clock::time_point acquired_at;
};

struct CapacityAdmission {
  std::string pool_key;
  int32_t limit = 0;  // 0 or less: no bound
  center::WorkloadClass workload_class = center::WORKLOAD_CLASS_UNSPECIFIED;
  bool borrowed = false;
};

struct CapacityRecovery {
  std::string workflow_id;
  CapacityAdmission admission;
};

struct CapacityHandoff {
  std::string victim_id;
  std::string target_id;
  std::string pool_key;
  std::chrono::system_clock::time_point retry_at;  // epoch: at once
};

// Takes a slot for the workflow when the pool has room. A workflow already holding one keeps it
// (true, nothing written); one whose slot is being reclaimed is refused.
go::Error TryAcquireCapacityReservationTx(Tx& tx, const std::string& workflow_id, const std::string& pool_key,
                                          int32_t limit, center::WorkloadClass workload_class, bool borrowed,
                                          bool* acquired);
// The same in a transaction of its own; a full pool fails with "capacity reservation pool %s is full".
go::Error EnsureCapacityReservation(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                                    const CapacityAdmission& admission);
// Restores a held reservation without a limit check, unless the workflow has one.
go::Error EnsureRecoveredCapacityReservation(Storage& store, const go::Context& ctx, const std::string& workflow_id,
                                             const CapacityAdmission& admission);
go::Error ListCapacityReservations(Storage& store, const go::Context& ctx, const std::string& pool_key,
                                   std::vector<CapacityReservation>* out);
go::Error ReclaimBorrowedCapacityReservations(Storage& store, const go::Context& ctx, const std::string& pool_key);
go::Error FinalizeBorrowedCapacityReclamation(Storage& store, const go::Context& ctx, const std::string& pool_key);
go::Error ReleaseInactiveCapacityReservations(Storage& store, const go::Context& ctx);
go::Error ReconcileCapacityReservations(Storage& store, const go::Context& ctx, const std::string& pool_key,
                                       const std::vector<CapacityRecovery>& recoveries);
go::Error TrimIdleCapacityReservations(Storage& store, const go::Context& ctx, const std::string& pool_key,
                                       int32_t limit);

go::Error ListCapacityHandoffs(Storage& store, const go::Context& ctx, std::vector<CapacityHandoff>* out);
go::Error BeginCapacityHandoff(Storage& store, const go::Context& ctx, const CapacityHandoff& handoff);
// Fails with "workflow %s is yielding file capacity" while the workflow is a handoff's victim.
go::Error CheckCapacityHandoffTx(Tx& tx, const std::string& workflow_id);
go::Error DeferCapacityHandoff(Storage& store, const go::Context& ctx, const std::string& target_id,
                               std::chrono::system_clock::time_point retry_at);
go::Error AbortCapacityHandoff(Storage& store, const go::Context& ctx, const std::string& target_id);
go::Error CompleteCapacityHandoff(Storage& store, const go::Context& ctx, const CapacityHandoff& handoff,
                                  const CapacityAdmission& admission, bool* done);

}  // namespace norvik::storage
