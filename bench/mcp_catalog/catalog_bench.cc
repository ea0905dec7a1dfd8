// Catalog::load_scoped of a 50,000-file library beside the same file query stepped with bare
// sqlite3 calls (what reading the rows costs by itself), and ContentProvider::load of a saved
// 5,000-sentence transcript beside parsing its file alone with nlohmann-json; each pair reports
// the ratio of their rates from the same run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/rate_reporter.h"
#include "mcp_server/catalog/catalog.h"
#include "mcp_server/config/config.h"
#include "mcp_server/content/provider.h"
#include "mcp_server/policy/policy.h"
#include "support/library_db.h"
#include "support/test_support.h"

namespace {

using zelkor::mcp::catalog::Catalog;
using zelkor::mcp::catalog::FileRecord;
using zelkor::mcp::catalog::PeopleScope;

constexpr int kFiles = 50000;
constexpr int kSentences = 5000;

struct Fixture {
  zelkor::testing::TempDir dir;
  std::unique_ptr<zelkor::testing::LibraryDb> db;
  zelkor::mcp::config::ValidatedConfig config;
  std::string transcript_path;

  Fixture() {
    db = std::make_unique<zelkor::testing::LibraryDb>(dir.file("zelkor.sqlite"), zelkor::testing::LibraryDb::Index::kNone);
    db->CreateCatalogTables();
    db->CreateAnalysisTables();
    db->Exec(
        "INSERT INTO folder(id, name, path) VALUES (1, 'lib', '/lib');"
        "INSERT INTO collection(id, name, type) VALUES (1, 'c', 4);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000)"
        " INSERT INTO asset(id, assetType, duration, meta) SELECT i, 'video', i * 10, '{\"format\":{\"duration\":\"'"
        " || i || '\"}}' FROM n;"
        "INSERT INTO file(id, assetId, folderId, path, name, created_at, asrTaskId)"
        " SELECT id, id, 1, '/lib/f' || id || '.mov', 'File ' || id, '2024-05-01 08:00:00', id FROM asset;"
        "INSERT INTO collection_item(assetId, collectionId) SELECT id, 1 FROM asset WHERE id % 3 = 0;"
        "INSERT INTO task(id, status, assetId, type) VALUES (7, 'done', '1', 'asr');");
    std::filesystem::create_directories(dir.file("data/zelkor_data/transcription/transcription_edited"));
    nlohmann::json paragraph = nlohmann::json::array();
    for (int i = 0; i < kSentences; ++i) {
      paragraph.push_back({{"text", "sentence number " + std::to_string(i) + " of the saved transcript"},
                           {"start_ms", i * 1000},
                           {"end_ms", i * 1000 + 900},
                           {"speakerID", i % 3},
                           {"words", {{{"text", "sentence"}, {"start_ms", i * 1000}, {"end_ms", i * 1000 + 300}}}}});
    }
    transcript_path = dir.file("data/zelkor_data/transcription/transcription_edited/1_7.json");
    zelkor::testing::WriteFile(transcript_path, nlohmann::json{{"paragraph", paragraph}}.dump());
    config.library_db = db->path();
    config.zelkor_data_root = dir.file("data");
    config.timezone = date::locate_zone("UTC");
  }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void BM_LoadScoped(benchmark::State& state) {
  Fixture& f = Shared();
  const zelkor::mcp::policy::Policy policy;
  for (auto _ : state) benchmark::DoNotOptimize(Catalog::load_scoped(f.config, policy, PeopleScope::Assets({})));
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_LoadScoped)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareFileQuery(benchmark::State& state) {
  Fixture& f = Shared();
  sqlite3* db = nullptr;
  sqlite3_open_v2(f.config.library_db.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  const char* sql =
      "SELECT json_object('folder_id',f.folderId,'id',CAST(a.id AS TEXT),'file_id',f.id,'name',f.name,'path',f.path,"
      "'type',a.assetType,'duration',a.duration,'meta',a.meta,'added',f.created_at,'asr_task',f.asrTaskId) FROM file "
      "f JOIN asset a ON a.id=f.assetId WHERE f.deleted_at IS NULL AND a.deleted_at IS NULL ORDER BY f.path,f.id";
  for (auto _ : state) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    size_t bytes = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) bytes += static_cast<size_t>(sqlite3_column_bytes(stmt, 0));
    sqlite3_finalize(stmt);
    benchmark::DoNotOptimize(bytes);
  }
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_BareFileQuery)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProviderLoadTranscript(benchmark::State& state) {
  Fixture& f = Shared();
  FileRecord asset;
  asset.id = "1";
  asset.file_id = 1;
  asset.media_type = "video";
  asset.asr_task = 7;
  for (auto _ : state) {
    zelkor::mcp::content::ContentProvider provider(f.config);
    benchmark::DoNotOptimize(provider.load(asset, "transcript"));
  }
  state.SetItemsProcessed(state.iterations() * kSentences);
}
BENCHMARK(BM_ProviderLoadTranscript)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParseTranscriptFile(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(zelkor::testing::ReadFile(f.transcript_path)));
  state.SetItemsProcessed(state.iterations() * kSentences);
}
BENCHMARK(BM_ParseTranscriptFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* slow, const char* fast) {
    const double a = reporter.rates[std::string(slow) + "/real_time"], b = reporter.rates[std::string(fast) + "/real_time"];
    return a > 0 && b > 0 ? b / a : 0.0;
  };
  std::printf("load_scoped / bare file query: %.2fx the time\n", ratio("BM_LoadScoped", "BM_BareFileQuery"));
  std::printf("provider load / parsing the file alone: %.2fx the time\n",
              ratio("BM_ProviderLoadTranscript", "BM_ParseTranscriptFile"));
  return 0;
}
