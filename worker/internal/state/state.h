// The worker's memory across restarts: the worker id the center assigned at the last
// registration, kept in "worker-state-<name>.json" in the state folder so that the next start
// can present it as its previous id.
#pragma once

#include <string>

#include "go/error.h"

namespace worker::state {

struct WorkerState {
  std::string worker_id;
  std::string last_seen_at;  // RFC 3339 text, as stored
};

class StateManager {
 public:
  // Creates `state_dir` with its parents (mode 0755, errors ignored).
  StateManager(const std::string& state_dir, const std::string& worker_name);

  // Any problem (missing file, unreadable, not JSON, a "last_seen_at" that is not RFC 3339)
  // is returned as the error.
  go::Error LoadState(WorkerState* out) const;
  // Writes {"worker_id", "last_seen_at": now} through a temporary file and a rename, so a
  // crash leaves either the old file or the new one, never a cut one. Mode 0644.
  go::Error SaveState(const std::string& worker_id) const;

  const std::string& file_path() const { return file_path_; }

 private:
  std::string file_path_;
};

// Whether `text` is an RFC 3339 date-time ("2006-01-02T15:04:05.999999999Z07:00").
bool IsRfc3339(const std::string& text);

}  // namespace worker::state
