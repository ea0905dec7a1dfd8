#include "engine/functions/zudivi/supervisor.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "engine/functions/platform/platform.h"
#include "engine/functions/zudivi/a10_health_launch.h"
#include "engine/functions/zudivi/child_process.h"
#include "engine/functions/zudivi/output_lines.h"
#include "engine/functions/zudivi/vorn_log_level.h"
#include "engine/tools/log/log.h"
#include "engine/utils/uuid.h"
#include "go/exec.h"
#include "zrpc/errors/errors.h"

namespace engine::zudivi {

namespace {

namespace fs = std::filesystem;
using engine::log::DebugWithContextf;
using engine::log::ErrorWithContextf;
using engine::log::InfoWithContextf;
using engine::log::WarnWithContextf;
using zrpc::log::Level;

// Writes one relayed line with its line end in a single call, so lines of different children
// do not interleave.
void WriteLine(FILE* stream, std::string_view line) {
  std::string out(line);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stream);
  std::fflush(stream);
}

// The first outcome of a lifecycle is the only one its stage sees.
struct Reporter {
  std::once_flag once;
  std::function<void(const go::Error&)> report;
  std::atomic<bool> reported{false};
  void Report(const go::Error& err) {
    std::call_once(once, [&] {
      reported = true;
      if (report) report(err);
    });
  }
};

go::Duration NextDelay(go::Duration delay, const RestartTiming& timing) {
  if (delay < timing.first_delay) return timing.first_delay;
  if (delay >= 15 * timing.first_delay) return 30 * timing.first_delay;
  return 2 * delay;
}

void LifecycleMain(const go::Context& ctx, const Lifecycle& lc, const SupervisionOptions& options) {
  auto reporter = std::make_shared<Reporter>();
  reporter->report = lc.report;
  const std::string& path = lc.program_path;
  const auto start_failure = [&](const std::string& stage, const go::Error& err) {
    if (!IsContextEnd(err)) {
      ErrorWithContextf(ctx, "VORN startup failure: stage=%s bin=%s error=%+v", stage, path, err);
    }
    reporter->Report(err);
  };

  // Ends stale copies left by an earlier engine: only processes of this user whose executable
  // is exactly this program, never anything matched by command-line text.
  engine::platform::KillByExecutable(ctx, path);

  int replacements = 0;
  go::Duration delay{0};
  while (!ctx.IsDone()) {
    if (delay > go::Duration::zero()) {
      WarnWithContextf(ctx, "VORN restart backoff: bin=%s delay=%s", path, delay);
      if (!WaitVORNRestart(ctx, delay)) break;
    }
    delay = NextDelay(delay, options.timing);

    std::vector<std::string> args;
    if (go::Error err = lc.build_args(ctx, &args)) {
      start_failure("build arguments", err);
      break;
    }
    if (go::Error err = CleanA10HealthBeforeLaunch(ctx, path, args)) {
      reporter->Report(err);
      break;
    }
    std::unique_ptr<ChildProcess> child;
    std::string stage;
    if (go::Error err = ChildProcess::Start(path, args, &child, &stage)) {
      if (stage == "start process") {
        err = zrpc::errors::Newf(zrpc::errors::kInvalidData, "start VORN %s: %+v", path, err);
      }
      start_failure(stage, err);
      break;
    }
    const auto started_at = std::chrono::steady_clock::now();
    const pid_t pid = child->pid();
    if (lc.started) lc.started(pid);

    auto ready = std::make_shared<std::atomic<bool>>(false);
    const int out_fd = child->TakeStdout();
    const int err_fd = child->TakeStderr();
    std::thread out_reader([ctx, out_fd, ready, reporter, readiness = lc.readiness] {
      ReadLines(
          out_fd, kMaxOutputLine,
          [&](std::string_view line) {
            if (ShouldPrintVORNLog(line, Level::kInfo)) WriteLine(stdout, line);
            if (line.find(readiness) != std::string_view::npos) {
              ready->store(true);
              reporter->Report(nullptr);
            }
          },
          [&](std::string_view error) { WarnWithContextf(ctx, "stdout scanner error: %v", error); });
      ::close(out_fd);
    });
    std::thread err_reader([ctx, err_fd] {
      ReadLines(
          err_fd, kMaxOutputLine,
          [&](std::string_view line) {
            if (ShouldPrintVORNLog(line, Level::kError)) WriteLine(stderr, line);
          },
          [&](std::string_view error) { WarnWithContextf(ctx, "stderr scanner error: %v", error); });
      ::close(err_fd);
    });

    // The child lives no longer than the context: its end kills this child, by its own pid.
    std::shared_ptr<ChildProcess> shared_child(std::move(child));
    auto stop_kill = ctx.AfterFunc([shared_child] { shared_child->Kill(); });
    go::Error exit_error = shared_child->Wait();
    stop_kill();
    if (lc.exited) lc.exited(pid);
    const auto ran = std::chrono::steady_clock::now() - started_at;
    // A grandchild holding the pipes open keeps the readers going: they end at the pipes' end.
    out_reader.join();
    err_reader.join();

    if (ran >= options.timing.stable_run) delay = options.timing.first_delay;
    if (ctx.IsDone()) break;
    if (ready->load()) {
      auto* exit = go::As<go::ExitError>(exit_error);
      const bool fatal = exit != nullptr && exit->signal() == 0 && exit->exit_code() == kFatalRuntimeStatus &&
                         fs::path(path).filename().string().rfind("vorn_l2", 0) == 0;
      go::Error reset = VORNProcessLostError(path, fatal, exit_error);
      if (options.report_reset) options.report_reset(reset);
      break;
    }
    if (VORNEndpointConflict(exit_error)) {
      ++replacements;
      if (replacements > kMaxEndpointReplacements) {
        start_failure("endpoint conflict retry exhaustion",
                      zrpc::errors::Newf(zrpc::errors::kInternalNetwork,
                                         "VORN_ENDPOINT_RETRY_EXHAUSTED: %s still conflicts after %d replacements", path,
                                         kMaxEndpointReplacements));
        break;
      }
      if (go::Error err = lc.replace_endpoints(ctx)) {
        start_failure("replace conflicting endpoints", err);
        break;
      }
      WarnWithContextf(ctx, "VORN endpoint conflict (exit 87): bin=%s replacement=%d", path, replacements);
      continue;
    }
    go::Error cause = exit_error ? exit_error : go::New("exit status 0");
    start_failure("process exit before readiness",
                  zrpc::errors::Newf(zrpc::errors::kInvalidData, "VORN %s exited before readiness: %+v", path, cause));
    break;
  }
  if (ctx.IsDone() && !reporter->reported.load()) reporter->Report(ctx.Err());
}

// A stage's shared state: members that have not reported yet, the first errors, and the
// signal raised when all have reported.
struct Stage {
  std::mutex mu;
  std::condition_variable cv;
  size_t waiting = 0;
  std::vector<go::Error> errors;
};

}  // namespace

bool VORNEndpointConflict(const go::Error& err) {
  auto* e = go::As<go::ExitError>(err);
  return e != nullptr && e->signal() == 0 && e->exit_code() == kEndpointConflictStatus;
}

bool WaitVORNRestart(const go::Context& ctx, go::Duration delay) { return !ctx.WaitFor(delay) && !ctx.IsDone(); }

go::Error VORNProcessLostError(const std::string& program_path, bool fatal, const go::Error& exit_error) {
  const std::string text = exit_error ? exit_error.Text() : "process exited";
  return zrpc::errors::Newf(fatal ? zrpc::errors::kRuntimeFatal : zrpc::errors::kRuntimeRestartRequired,
                            "VORN process lost: bin=%s error=%s", program_path, text);
}

std::shared_future<void> RunWithLifecycle(const go::Context& ctx, Lifecycle lifecycle,
                                          const SupervisionOptions& options) {
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> finished = done->get_future().share();
  std::thread([ctx, lifecycle = std::move(lifecycle), options, done] {
    LifecycleMain(ctx, lifecycle, options);
    done->set_value();
  }).detach();
  return finished;
}

std::vector<std::vector<std::string>> ServiceStages(bool hybrid) {
  if (hybrid) return {{"vorn_r0"}, {"vorn_r5", "vorn_zi11", "vorn_s14", "vorn_di12"}, {"vorn_b4"}};
  return {{"vorn_r0"},
          {"vorn_l2", "vorn_r5", "vorn_zi11", "vorn_a10", "vorn_s14", "vorn_di12"},
          {"vorn_c8"},
          {"vorn_b4"}};
}

go::Error RunServices(const go::Context& ctx, ServiceHost& host, const SupervisionOptions& options,
                      std::vector<std::shared_future<void>>* lifecycles) {
  const std::string bundle = host.BundlePath();
  std::error_code ec;
  if (!fs::exists(bundle, ec)) {
    WarnWithContextf(ctx, "%s is not exist, not to run zododerar!!!", bundle);
    return nullptr;
  }
  if (go::Error err = host.PrepareRuntimeEndpoints(ctx)) {
    go::Error wrapped = zrpc::errors::Newf(zrpc::errors::kInvalidData, "prepare VORN runtime endpoints: %+v", err);
    ErrorWithContextf(ctx, "failed to prepare VORN runtime endpoints: bundle=%s error=%+v", bundle, err);
    return wrapped;
  }
  auto [children, stop_children] = go::WithCancel(ctx);
  const auto started_at = std::chrono::steady_clock::now();
  std::vector<std::shared_future<void>> finished;

  go::Error failure;
  for (const auto& members : ServiceStages(host.Hybrid())) {
    auto stage = std::make_shared<Stage>();
    stage->waiting = members.size();
    for (const std::string& program : members) {
      Lifecycle lc;
      lc.program_path = (fs::path(bundle) / program).string();
      lc.readiness = program == "vorn_r0" ? kRouterReadyLine : kServiceReadyLine;
      lc.report = [stage](const go::Error& err) {
        std::lock_guard<std::mutex> lock(stage->mu);
        if (err) stage->errors.push_back(err);
        --stage->waiting;
        stage->cv.notify_all();
      };
      lc.build_args = [&host, program, path = lc.program_path](const go::Context& c, std::vector<std::string>* args) {
        if (go::Error err = host.MakeServiceArgsForStart(c, program, args)) return err;
        DebugWithContextf(c, "run... %s %v", path, *args);
        return go::Error();
      };
      lc.replace_endpoints = [&host, program](const go::Context& c) {
        return host.ReplaceConflictingEndpoints(c, program);
      };
      lc.started = [&host, program](pid_t pid) { host.Instances().Started(program, pid); };
      lc.exited = [&host, program](pid_t pid) { host.Instances().Exited(program, pid); };
      finished.push_back(RunWithLifecycle(children, std::move(lc), options));
    }
    // Wait for the first error, the end of the caller's context, or every member's report.
    {
      std::unique_lock<std::mutex> lock(stage->mu);
      auto stop_wake = ctx.AfterFunc([stage] {
        std::lock_guard<std::mutex> l(stage->mu);
        stage->cv.notify_all();
      });
      stage->cv.wait(lock, [&] { return !stage->errors.empty() || stage->waiting == 0 || ctx.IsDone(); });
      lock.unlock();
      stop_wake();
      lock.lock();
      if (!stage->errors.empty()) {
        failure = stage->errors.front();
      } else if (ctx.IsDone() && stage->waiting > 0) {
        failure = ctx.Err();
      }
    }
    if (failure) break;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_at);
    InfoWithContextf(ctx, "%v vorn services finished at %dms", members, static_cast<int64_t>(ms.count()));
  }
  if (failure) {
    stop_children();
    for (auto& f : finished) f.wait();
    return failure;
  }
  if (lifecycles != nullptr) *lifecycles = finished;
  return nullptr;
}

}  // namespace engine::zudivi
