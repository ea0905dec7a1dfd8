// How the archive manager judges a failed attempt: the short code recorded with it (in the
// node's retry state and in the job log line) and how long to wait before the next attempt.
#pragma once

#include <string>

#include "go/duration.h"
#include "go/error.h"

namespace norvik::archive {

// The code of a failed archive attempt: the store's source errors by name ("archive_task_missing",
// "archive_chunks_missing", "archive_chunks_incomplete", "archive_chunks_invalid",
// "output_gced"), the context's ends ("deadline_exceeded", "context_canceled"), SQLite's busy,
// locked and I/O failures by primary result code ("sqlite_busy", "sqlite_locked",
// "sqlite_io"), and "storage_error" for anything else.
std::string ArchiveErrorCode(const go::Error& err);

// The wait before retrying a node after its `attempt`-th failure (attempts below 1 count as
// 1): 1 s tripled per further attempt up to 300 s, moved by up to ±10 % by a jitter derived
// from the ids and the attempt, so that many nodes failing together do not retry together while
// one node always gets the same delay for the same attempt.
go::Duration ArchiveRetryDelay(const std::string& workflow_id, const std::string& node_id,
                               const std::string& task_id, int64_t attempt);

}  // namespace norvik::archive
