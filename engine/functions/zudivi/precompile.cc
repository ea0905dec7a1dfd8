#include "engine/functions/zudivi/precompile.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/functions/zudivi/a10_health_launch.h"
#include "engine/functions/zudivi/child_process.h"
#include "engine/tools/log/log.h"
#include "go/exec.h"
#include "go/format.h"

namespace engine::zudivi {

namespace {

namespace fs = std::filesystem;

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

Sink FdSink(FILE* stream) {
  return [stream](std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::fflush(stream);
  };
}

void Pump(int fd, PrecompileOutput* watcher) {
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    watcher->Write(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
}

}  // namespace

void PrecompileOutput::Write(std::string_view bytes) {
  dst_(bytes);
  pending_.append(bytes);
  size_t nl;
  while ((nl = pending_.find('\n')) != std::string::npos) {
    std::string line = pending_.substr(0, nl);
    pending_.erase(0, nl + 1);
    Report(line);
  }
}

void PrecompileOutput::Finish() {
  if (pending_.empty()) return;
  std::string line = std::move(pending_);
  pending_.clear();
  Report(line);
}

void PrecompileOutput::Report(std::string_view line) {
  std::string key = service_;
  for (auto& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  key += "_PRECOMPILE_RESULT=";
  const size_t at = line.find(key);
  if (at == std::string_view::npos) return;
  const std::string text = Trim(line.substr(at + key.size()));
  std::string error;
  try {
    nlohmann::json j = nlohmann::json::parse(text);
    if (!j.is_object()) throw std::runtime_error("result is not a JSON object");
    auto it = j.find("error");
    if (it != j.end() && !it->is_null()) error = it->get<std::string>();
  } catch (const std::exception& e) {
    errors_(go::Sprintf("%s: invalid precompile result: %v\n", service_, e.what()));
    return;
  }
  if (!error.empty()) {
    errors_(go::Sprintf("%s precompile error: %s\n", service_, error));
    error_reported_ = true;
  }
}

int RunPrecompile(const go::Context& ctx, const std::string& path, const std::vector<std::string>& args,
                  const Sink& out, const Sink& err) {
  const std::string service = fs::path(path).filename().string();
  if (go::Error e = CleanA10HealthBeforeLaunch(ctx, path, args)) {
    err(go::Sprintf("%s precompile: A10 health cleanup: %v\n", service, e));
    return 1;
  }
  PrecompileOutput out_watch(service, out, err);
  PrecompileOutput err_watch(service, err, err);
  std::unique_ptr<ChildProcess> child;
  std::string stage;
  go::Error run_error = ChildProcess::Start(path, args, &child, &stage);
  if (!run_error) {
    std::shared_ptr<ChildProcess> shared(std::move(child));
    std::thread out_pump(Pump, shared->TakeStdout(), &out_watch);
    std::thread err_pump(Pump, shared->TakeStderr(), &err_watch);
    auto stop_kill = ctx.AfterFunc([shared] { shared->Kill(); });
    run_error = shared->Wait();
    stop_kill();
    out_pump.join();
    err_pump.join();
    if (run_error && ctx.IsDone()) run_error = ctx.Err();
  }
  out_watch.Finish();
  err_watch.Finish();
  if (!run_error) return 0;
  if (!out_watch.error_reported() && !err_watch.error_reported()) {
    if (!IsContextEnd(run_error)) {
      engine::log::ErrorWithContextf(ctx, "VORN precompile failure: service=%s bin=%s error=%+v", service, path,
                                     run_error);
    }
    err(go::Sprintf("%s precompile: %v\n", service, run_error));
  }
  auto* exit = go::As<go::ExitError>(run_error);
  if (exit != nullptr && exit->signal() == 0 && exit->exit_code() > 0) return exit->exit_code();
  return 1;
}

int RunPrecompileJobs(const go::Context& ctx, ServiceHost& host, bool rerank, bool video, bool audio,
                      const std::string& bundle, const Sink& out, const Sink& err) {
  // One lock over everything written to standard error, so lines of the two streams and the
  // remarks do not interleave inside a write.
  auto mu = std::make_shared<std::mutex>();
  Sink locked_err = [mu, err](std::string_view bytes) {
    std::lock_guard<std::mutex> lock(*mu);
    err(bytes);
  };
  const struct {
    const char* program;
    bool run;
  } jobs[] = {{"vorn_r5", rerank}, {"vorn_di12", video}, {"vorn_a10", audio && !host.Hybrid()}, {"vorn_s14", audio}};
  int status = 0;
  for (const auto& job : jobs) {
    if (!job.run) continue;
    std::vector<std::string> args;
    if (go::Error e = host.MakeServiceArgsForStart(ctx, job.program, &args)) {
      locked_err(go::Sprintf("%s precompile: %v\n", job.program, e));
      if (status == 0) status = 1;
      continue;
    }
    args.push_back("--precompile-only");
    const auto begin = std::chrono::steady_clock::now();
    const int result = RunPrecompile(ctx, (fs::path(bundle) / job.program).string(), args, out, locked_err);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    engine::log::InfoWithContextf(ctx, "%s precompile cost: %dms", job.program, static_cast<int64_t>(ms.count()));
    if (status == 0) status = result;
    if (ctx.IsDone()) break;
  }
  return status;
}

int Precompile(const go::Context& ctx, ServiceHost& host, bool rerank, bool video, bool audio) {
  if (go::Error err = host.PrepareRuntimeEndpoints(ctx)) {
    engine::log::ErrorWithContextf(ctx, "failed to prepare VORN runtime endpoints for precompile: error=%+v", err);
    std::fprintf(stderr, "%s", go::Sprintf("precompile: prepare VORN endpoints: %v\n", err).c_str());
    return 1;
  }
  const int status = RunPrecompileJobs(ctx, host, rerank, video, audio, host.BundlePath(), FdSink(stdout), FdSink(stderr));
  host.Dispose();
  return status;
}

}  // namespace engine::zudivi
