#include "center/internal/archive/archive_failure.h"

#include <sqlite3.h>

#include <cstdint>

#include "center/internal/storage/sqlite/payloads.h"
#include "go/context.h"
#include "go/format.h"

namespace norvik::archive {

namespace {

// The primary result code (low 8 bits) of the first SQLite error in the chain; 0 when none.
// The store's errors carry SQLite's extended result code as their code, so a wrapped
// SQLITE_BUSY_SNAPSHOT still reads as SQLITE_BUSY.
int SqlitePrimaryCode(const go::Error& err) {
  for (go::Error e = err; e; e = e.Unwrap()) {
    const int64_t code = e.get()->Code();
    if (code != 0) return static_cast<int>(code & 0xff);
  }
  return 0;
}

uint32_t Fnv1a32(const std::string& text) {
  uint32_t h = 2166136261u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

}  // namespace

std::string ArchiveErrorCode(const go::Error& err) {
  if (go::Is(err, storage::ErrArchiveTaskMissing())) return "archive_task_missing";
  if (go::Is(err, storage::ErrArchiveChunksMissing())) return "archive_chunks_missing";
  if (go::Is(err, storage::ErrArchiveChunksIncomplete())) return "archive_chunks_incomplete";
  if (go::Is(err, storage::ErrArchiveChunksInvalid())) return "archive_chunks_invalid";
  if (go::Is(err, storage::ErrNodeOutputGCed())) return "output_gced";
  if (go::Is(err, go::DeadlineExceeded())) return "deadline_exceeded";
  if (go::Is(err, go::Canceled())) return "context_canceled";
  switch (SqlitePrimaryCode(err)) {
    case SQLITE_BUSY:
      return "sqlite_busy";
    case SQLITE_LOCKED:
      return "sqlite_locked";
    case SQLITE_IOERR:
      return "sqlite_io";
    default:
      return "storage_error";
  }
}

go::Duration ArchiveRetryDelay(const std::string& workflow_id, const std::string& node_id,
                               const std::string& task_id, int64_t attempt) {
  if (attempt < 1) attempt = 1;
  constexpr int64_t kSecond = 1'000'000'000;
  constexpr int64_t kCap = 300 * kSecond;
  int64_t base = kSecond;
  for (int64_t i = 1; i < attempt && base < kCap; ++i) base *= 3;
  if (base > kCap) base = kCap;
  const uint32_t h = Fnv1a32(go::Sprintf("%s/%s/%s/%d", workflow_id, node_id, task_id, attempt));
  const int64_t jitter_per_mille = static_cast<int64_t>(h % 201) - 100;
  return go::Duration(base + base * jitter_per_mille / 1000);
}

}  // namespace norvik::archive
