// Two costs of the local API metrics, each beside its anchor in the same run:
// - unary calls per second through a real brel with --local-metrics, beside a brel without it;
// - the default dashboard's overview over a day of one-minute rows through the guarded reader
//   (authorizer, progress handler, limits, snapshot, bounded decoding), beside the same three
//   statements on a plain read-only connection.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "greeting.grpc.pb.h"
#include "support/test_support.h"
#include "zrpc/tools/report_metric/local_dashboard/store.h"
#include "bench/rate_reporter.h"

namespace {

namespace zt = zelkor::testing;
namespace ld = zrpc::report_metric::local_dashboard;
using Clock = std::chrono::system_clock;

struct Engine {
  zt::TempDir dir;
  std::string socket = dir.file("e.sock");
  std::unique_ptr<zt::Process> process;
  explicit Engine(bool metrics) {
    zt::WriteFile(dir.file("package.json"), R"([{"module":"settings","package":"settings_main","version":"1"}])");
    std::vector<std::string> args{"--host", socket, "--appconfig", dir.file("package.json"), "--appdata",
                                  dir.file("data"), "--analysis-mode", "cloud"};
    if (metrics) args.insert(args.end(), {"--local-metrics", "--local-metrics-db", dir.file("m.sqlite")});
    process = zt::Process::Start(zt::BinaryPath("brel"), args);
    if (!process->WaitForStdout("to start grpc server", std::chrono::seconds(20))) std::abort();
  }
};

void UnaryCalls(benchmark::State& state, bool metrics) {
  Engine engine(metrics);
  auto stub = Greeting::NewStub(grpc::CreateChannel("unix:" + engine.socket, grpc::InsecureChannelCredentials()));
  for (auto _ : state) {
    grpc::ClientContext ctx;
    GreetingResponse resp;
    if (!stub->SayHello(&ctx, zrpc::common::EmptyRequest(), &resp).ok()) state.SkipWithError("call failed");
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_UnaryWithoutMetrics(benchmark::State& state) { UnaryCalls(state, false); }
void BM_UnaryWithLocalMetrics(benchmark::State& state) { UnaryCalls(state, true); }

// A store holding one day of one-minute rows for five series.
struct DayStore {
  zt::TempDir dir;
  std::string path = dir.file("m.sqlite");
  std::unique_ptr<ld::Store> store;
  Clock::time_point end = Clock::now(), start = end - std::chrono::hours(24);
  DayStore() {
    if (ld::Store::Open(go::Context::Background(), path, &store)) std::abort();
    std::vector<ld::Row> rows;
    const char* outcomes[][2] = {{"succ", ""}, {"succ", ""}, {"fail", "NotFound"}, {"fail", "Code(1000)"}, {"succ", ""}};
    for (int minute = 0; minute < 1440; ++minute) {
      for (int s = 0; s < 5; ++s) {
        ld::Row r;
        r.EventID = std::to_string(minute) + ":" + std::to_string(s);
        r.Namespace = "zelkor", r.ServiceName = "brel", r.MetricName = "request", r.Host = "h", r.Env = "";
        r.Tags = {outcomes[s][0], outcomes[s][1], "/svc.S/M" + std::to_string(s), "unary", ""};
        r.Sum = 1000 + minute, r.Count = 10 + s, r.Min = 1, r.P50 = 50, r.P99 = 99, r.P995 = 99, r.Max = 120;
        r.Timestamp = start + std::chrono::minutes(minute);
        rows.push_back(std::move(r));
      }
    }
    if (store->Write(go::Context::Background(), rows)) std::abort();
  }
};

DayStore& Day() {
  static DayStore day;
  return day;
}

void BM_OverviewGuarded(benchmark::State& state) {
  DayStore& day = Day();
  for (auto _ : state) {
    ld::OverviewResult out;
    if (day.store->QueryOverview(go::Context::Background(), day.start, day.end, &out) || out.results[1].rows.size() < 1439)
      state.SkipWithError("overview failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_OverviewPlainReadOnly(benchmark::State& state) {
  DayStore& day = Day();
  sqlite3* db = nullptr;
  sqlite3_open_v2(("file:" + day.path + "?mode=ro").c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  const char* statements[] = {
      "SELECT coalesce(sum(count), 0) AS value FROM api_metrics_1m WHERE metric_name = 'request' AND timestamp >= "
      ":start AND timestamp < :end",
      "SELECT timestamp AS time, sum(count)/60.0 AS value FROM api_metrics_1m WHERE metric_name = 'request' AND "
      "timestamp >= :start AND timestamp < :end GROUP BY timestamp ORDER BY timestamp",
      "SELECT tag2 AS error_type, sum(count) AS failures FROM api_metrics_1m WHERE metric_name = 'request' AND "
      "timestamp >= :start AND timestamp < :end AND tag1 = 'fail' GROUP BY tag2 ORDER BY failures DESC"};
  std::string start = ld::FormatStorageTime(day.start), end = ld::FormatStorageTime(day.end);
  for (auto _ : state) {
    size_t values = 0;
    for (const char* sql : statements) {
      sqlite3_stmt* s = nullptr;
      sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
      sqlite3_bind_text(s, sqlite3_bind_parameter_index(s, ":start"), start.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(s, sqlite3_bind_parameter_index(s, ":end"), end.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(s) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(s); ++c) values += sqlite3_column_bytes(s, c) > 0;
      }
      sqlite3_finalize(s);
    }
    benchmark::DoNotOptimize(values);
  }
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_UnaryWithoutMetrics)->UseRealTime();
BENCHMARK(BM_UnaryWithLocalMetrics)->UseRealTime();
BENCHMARK(BM_OverviewPlainReadOnly)->UseRealTime();
BENCHMARK(BM_OverviewGuarded)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* what, const char* anchor, const char* measured) {
    double a = reporter.rates[std::string(anchor) + "/real_time"], m = reporter.rates[std::string(measured) + "/real_time"];
    if (a > 0 && m > 0) std::printf("%s: anchor %.0f/s, measured %.0f/s; ratio measured / anchor = %.3f\n", what, a, m, m / a);
  };
  ratio("unary calls, --local-metrics on / off", "BM_UnaryWithoutMetrics", "BM_UnaryWithLocalMetrics");
  ratio("day overview, guarded reader / plain read-only", "BM_OverviewPlainReadOnly", "BM_OverviewGuarded");
  return 0;
}
