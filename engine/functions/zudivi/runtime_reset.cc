#include "engine/functions/zudivi/runtime_reset.h"

#include <mutex>
#include <shared_mutex>

#include "zrpc/errors/errors.h"

namespace engine::zudivi {

namespace {
std::shared_mutex g_mu;
ResetHandler g_handler;
go::Error g_recorded;
}  // namespace

void SetRuntimeResetHandler(ResetHandler handler) {
  std::unique_lock<std::shared_mutex> lock(g_mu);
  g_handler = std::move(handler);
  g_recorded = go::Error();
}

go::Error ReportRuntimeReset(const go::Error& err) {
  ResetHandler handler;
  {
    std::unique_lock<std::shared_mutex> lock(g_mu);
    if (!g_handler) return err;
    if (g_recorded) {
      if (zrpc::errors::ErrCode(err) == 12001 && zrpc::errors::ErrCode(g_recorded) == 12002) {
        g_recorded = err;
        return err;
      }
      return g_recorded;
    }
    g_recorded = err;
    handler = g_handler;
  }
  // Called outside the lock: the handler may take its own locks.
  handler(err);
  return err;
}

go::Error RecordedRuntimeReset() {
  std::shared_lock<std::shared_mutex> lock(g_mu);
  return g_recorded;
}

}  // namespace engine::zudivi
