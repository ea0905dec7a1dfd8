// The SQL test of a FAILED node's archive retry state (see archive_queue.h for its form). The
// queue hands a node out again once its state is due; the succeeded-workflow collection keeps
// the chunks of a node the queue will still archive, since they are its output's only copy.
#pragma once

#include <string>
#include <string_view>

namespace norvik::storage {

// An SQL expression that is 1 when `n.archive_error` (the node table aliased `n`) is a valid
// retry state and `extra` (an SQL condition starting with " AND ", or empty) holds too, else 0;
// never NULL, so that a missing member counts as not valid. The CASE keeps the JSON functions
// away from text that is not JSON, which they would reject with an error instead of an answer.
inline std::string ArchiveRetryStateTestSQL(std::string_view extra = {}) {
  return "(CASE WHEN json_valid(n.archive_error) THEN COALESCE(("
         "json_type(n.archive_error, '$.v') = 'integer' AND json_extract(n.archive_error, '$.v') = 1"
         " AND json_type(n.archive_error, '$.retryable') = 'true'"
         " AND json_type(n.archive_error, '$.attempt') = 'integer'"
         " AND json_extract(n.archive_error, '$.attempt') BETWEEN 0 AND 2147483647"
         " AND json_type(n.archive_error, '$.next_retry_at') = 'integer'"
         " AND json_extract(n.archive_error, '$.next_retry_at') > 0" +
         std::string(extra) + "), 0) ELSE 0 END)";
}

}  // namespace norvik::storage
