// Precompile mode: the four services that prepare Core ML models are run once each with
// "--precompile-only", their output passed through, and the engine's exit status says whether
// all of them succeeded (0), or else carries the first failing job's status.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/functions/zudivi/supervisor.h"
#include "go/context.h"

namespace engine::zudivi {

// Where bytes of one stream go.
using Sink = std::function<void(std::string_view)>;

// Watches one output stream of a job: passes bytes on to `dst` and reads the job's result line
// "<SERVICE>_PRECOMPILE_RESULT={json}" from it; remarks about the line go to `errors`.
class PrecompileOutput {
 public:
  PrecompileOutput(std::string service, Sink dst, Sink errors)
      : service_(std::move(service)), dst_(std::move(dst)), errors_(std::move(errors)) {}

  // Passes `bytes` on and looks at every complete line.
  void Write(std::string_view bytes);
  // Looks at the last line when it had no line end; call once the stream has ended.
  void Finish();
  // A result line with a non-empty error was seen.
  bool error_reported() const { return error_reported_; }

 private:
  void Report(std::string_view line);

  std::string service_;
  Sink dst_;
  Sink errors_;
  std::string pending_;
  bool error_reported_ = false;
};

// Runs the jobs whose flags are set (vorn_r5 rerank, vorn_di12 video, vorn_a10 audio unless
// hybrid, vorn_s14 audio) and returns the engine's exit status; disposes the host's record.
// Output goes to the engine's standard output and error.
int Precompile(const go::Context& ctx, ServiceHost& host, bool rerank, bool video, bool audio);

// The jobs alone, with the output sinks given (the standard error sink is used under a lock).
int RunPrecompileJobs(const go::Context& ctx, ServiceHost& host, bool rerank, bool video, bool audio,
                      const std::string& bundle, const Sink& out, const Sink& err);

// One job: runs `path` with `args`, and returns 0 on success, the job's own exit status when it
// exited with one above 0, else 1.
int RunPrecompile(const go::Context& ctx, const std::string& path, const std::vector<std::string>& args,
                  const Sink& out, const Sink& err);

}  // namespace engine::zudivi
