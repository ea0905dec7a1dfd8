// How a program started by the desktop supervisor notices that it should stop: the supervisor
// either writes its shutdown file or goes away. Shared by the scheduling center and the worker.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "go/context.h"

namespace norvik::supervisor {

// Why the watch fired.
inline constexpr const char* kControlFile = "supervisor_control_file";
inline constexpr const char* kParentLost = "supervisor_parent_lost";

// Checks every 250 ms until `ctx` ends; calls `fire` once, from its own thread, with
// kControlFile once `shutdown_file` (when not empty) exists, or with kParentLost when
// `supervisor_pid` is greater than 0 and is no longer our parent process or no longer alive.
// The returned function stops the watch and waits for its thread; call it before `fire`'s
// captures go away.
std::function<void()> WatchSupervisor(pid_t supervisor_pid, std::string shutdown_file,
                                      std::function<void(const std::string& reason)> fire);

// True for 0 or less; otherwise whether a null signal reaches the process (a refusal for lack
// of permission still means it exists).
bool IsSupervisorPidAlive(pid_t pid);

// The environment variable `name`, trimmed of blanks and read as a decimal integer; 0 when it
// is absent or not a number.
long long EnvInt(const char* name);

// The folder for default socket paths: TMPDIR when it is set and not empty; otherwise a
// per-user folder "/tmp/norvik-<uid>", created with mode 0700 and refused (empty answer, with
// the reason in `error`) when it exists but is not a folder we own with that mode, since a
// shared /tmp would let another user plant or read our sockets.
std::string SocketDir(std::string* error);

}  // namespace norvik::supervisor
