// Starting the message router and the model services as the engine's children, in stages, and
// watching them for the rest of their lives.
//
// A stage starts all its members at once; the next stage begins when every member has printed
// its readiness line. A child that exits before it is ready fails the start, except that exit
// status 87 (a socket address it binds was taken) moves its sockets and starts it again, at
// most five times, with growing waits. A child lost after readiness is never restarted on its
// own: the loss is reported as a runtime reset, which ends the engine so that its own
// supervisor starts a fresh engine with a fresh set of services.
#pragma once

#include <sys/types.h>

#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "go/context.h"
#include "go/duration.h"
#include "engine/functions/zudivi/runtime_reset.h"
#include "go/error.h"

namespace engine::zudivi {

inline constexpr const char* kServiceReadyLine = "[CommonLoop] Entering poll loop...";
inline constexpr const char* kRouterReadyLine = "[Router] Ready.";
// Exit status of a child whose socket address is taken.
inline constexpr int kEndpointConflictStatus = 87;
// Exit status of the language service when its runtime state is beyond repair.
inline constexpr int kFatalRuntimeStatus = 86;
// Socket replacements allowed to one lifecycle.
inline constexpr int kMaxEndpointReplacements = 5;

// Back-off of restarts after endpoint conflicts: waits of 1, 2, 4, 8, 16 s by default; a child
// that ran for `stable_run` or longer is restarted after the first wait again. Tests shorten
// both.
struct RestartTiming {
  go::Duration first_delay = std::chrono::seconds(1);
  go::Duration stable_run = std::chrono::seconds(60);
};

// The supervised programs' current process instances ("<pid>:<32 hex digits>", new at each
// launch), by program name. The engine control client compares them before and after a
// request, so a service restarted in between is noticed.
class ProcessInstances {
 public:
  void Started(const std::string& program, pid_t pid);
  void Exited(const std::string& program, pid_t pid);
  // Empty when the program has no live supervised process.
  std::string Get(const std::string& program) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> instances_;
};

// What supervision needs of the engine's record of the model services.
class ServiceHost {
 public:
  virtual ~ServiceHost() = default;
  // The folder holding the programs (vorn_r0, vorn_l2, ...).
  virtual std::string BundlePath() = 0;
  virtual bool Hybrid() = 0;
  // Makes the private socket folder and the endpoint plan.
  virtual go::Error PrepareRuntimeEndpoints(const go::Context& ctx) = 0;
  // The argument vector of `program` with the endpoints as they are now.
  virtual go::Error MakeServiceArgsForStart(const go::Context& ctx, const std::string& program,
                                            std::vector<std::string>* args) = 0;
  // Moves the sockets `program` binds to a fresh folder after an endpoint conflict.
  virtual go::Error ReplaceConflictingEndpoints(const go::Context& ctx, const std::string& program) = 0;
  virtual ProcessInstances& Instances() = 0;
  // Forgets the record and removes its socket folder (after precompile).
  virtual void Dispose() = 0;
};

struct SupervisionOptions {
  RestartTiming timing;
  // Receives the loss of a ready child as a runtime reset (12001/12002). The engine's reset
  // handler ends the engine on the first one.
  std::function<void(const go::Error&)> report_reset = [](const go::Error& err) { (void)ReportRuntimeReset(err); };
};

// The lifecycle of one program.
struct Lifecycle {
  std::string program_path;
  std::string readiness;
  // Called at most once: nil when the readiness line was read, the error when the start failed.
  std::function<void(const go::Error&)> report;
  std::function<go::Error(const go::Context&, std::vector<std::string>*)> build_args;
  std::function<go::Error(const go::Context&)> replace_endpoints;
  std::function<void(pid_t)> started;
  std::function<void(pid_t)> exited;
};

// Starts the lifecycle on a thread of its own and returns the signal it raises when it ends.
// When `ctx` ends the running child is killed (by its own pid) and the lifecycle ends.
std::shared_future<void> RunWithLifecycle(const go::Context& ctx, Lifecycle lifecycle, const SupervisionOptions& options);

// Starts every stage and returns when the last one is ready (nil) or on the first failure. The
// lifecycles call `host` for as long as they run: it must outlive them. On
// failure every child already started is stopped and waited for. On success the children run
// until `ctx` ends; `lifecycles` (when given) receives their finished signals so a caller can
// wait for them after ending `ctx`. A missing program folder starts nothing and is no error.
go::Error RunServices(const go::Context& ctx, ServiceHost& host, const SupervisionOptions& options,
                      std::vector<std::shared_future<void>>* lifecycles = nullptr);

// The program names of each stage, in start order.
std::vector<std::vector<std::string>> ServiceStages(bool hybrid);

// True when `err` is a context's end (cancellation or deadline); such failures are not logged.
inline bool IsContextEnd(const go::Error& err) {
  return go::Is(err, go::Canceled()) || go::Is(err, go::DeadlineExceeded());
}

// True when `err` is a normal exit with status 87.
bool VORNEndpointConflict(const go::Error& err);

// Waits `delay` or until `ctx` ends; true only when the delay passed and ctx still runs.
bool WaitVORNRestart(const go::Context& ctx, go::Duration delay);

// The reset error for a ready child that ended: "VORN process lost: bin=%s error=%s", 12001
// when `fatal`, else 12002.
go::Error VORNProcessLostError(const std::string& program_path, bool fatal, const go::Error& exit_error);

}  // namespace engine::zudivi
