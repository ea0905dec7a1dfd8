// Text-store query latency and recall beside faiss used directly, on the same vectors in the
// same run; and a cold load of a shard's index through the native search's checked reader
// beside faiss's own reader on the same blob.
//
// The store holds N clustered unit vectors of 1024 (N = $ZELKOR_BENCH_VECTORS, 100000 by
// default) in two text shards of N/2, written in sqlite-vss commits of 2500 rows. Queries ask for a page
// of 10 with search breadth 512 (what the text store uses); faiss is an in-memory
// IndexHNSWFlat (M 32, efSearch 512, inner product). Recall@10 is measured against exact
// search over all N vectors. The ratios are printed after the runs.
#include <benchmark/benchmark.h>
#include <faiss/IndexHNSW.h>
#include <faiss/impl/io.h>
#include <faiss/index_io.h>
#include <omp.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "engine/config/config.h"
#include "engine/functions/sqlite-vss/faiss_blob.h"
#include "engine/functions/sqlite-vss/vector_search.h"
#include "engine/model/vss_access.h"
#include "engine/services/vectorstore/opening.h"
#include "engine/services/vectorstore/query.h"
#include "engine/services/vectorstore/schema.h"

namespace {

constexpr int kDim = 1024;
constexpr int kQueries = 20;
constexpr int kPage = 10;
constexpr int kCommitRows = 2500;

struct Fixture {
  std::string dir;
  int n = 0;
  std::vector<float> data;  // n x kDim
  std::vector<std::vector<float>> queries;
  std::vector<std::set<int64_t>> truth;  // exact top 10 per query
  std::unique_ptr<faiss::IndexHNSWFlat> direct;
  std::vector<uint8_t> blob;  // shard 0's serialized index
  std::string error;
};

std::vector<float> Normalized(std::vector<float> v) {
  double norm = 0;
  for (float x : v) norm += double(x) * x;
  for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
  return v;
}

go::Error FillShard(const go::Context& ctx, Fixture& f, int first, int last, bool roll_over) {
  return engine::model::WithVSSWriteConn(ctx, engine::vectorstore::kTextStorePath, [&](engine::model::Conn& c,
                                                                                      engine::model::ChangedTables* ch) {
    *ch = std::nullopt;
    return c.Tx(ctx, [&](engine::model::Conn& tx) -> go::Error {
      if (roll_over) {
        if (go::Error e = tx.Exec(ctx, "UPDATE vlm_shard_metadata SET record_count = 50000 WHERE is_active = 1")) return e;
      }
      go::Error err;
      int32_t shard = engine::vectorstore::getOrCreateActiveShardIndex(ctx, tx, &err);
      if (err) return err;
      const std::string frames = shard == 0 ? "vlm_video_frames" : "vlm_video_frames_" + std::to_string(shard);
      const std::string vectors = shard == 0 ? "vlm_vss_video_vectors" : "vlm_vss_video_vectors_" + std::to_string(shard);
      for (int i = first; i < last; ++i) {
        if (go::Error e = tx.Exec(ctx, "INSERT INTO " + frames + "(created_at, file_hashcode, asset_path, start, \"end\", "
                                       "content_type, status, source_type, pos) VALUES (?, ?, '/lib/a.mp4', 0, 1, 'Description', 2, 7, 0)",
                                  {engine::vectorstore::Now(), std::to_string(i)})) {
          return e;
        }
        std::string json = "[";
        for (int d = 0; d < kDim; ++d) json += (d ? "," : "") + std::to_string(f.data[size_t(i) * kDim + d]);
        json += "]";
        if (go::Error e = tx.Exec(ctx, "INSERT INTO " + vectors + "(rowid, headline_embedding) VALUES (last_insert_rowid(), ?)",
                                  {json})) {
          return e;
        }
      }
      return go::Error();
    });
  });
}

Fixture& Get() {
  static Fixture* fixture = [] {
    auto* f = new Fixture();
    const char* env = std::getenv("ZELKOR_BENCH_VECTORS");
    f->n = env ? std::atoi(env) : 100000;
    char templ[] = "/tmp/zk-vsbench-XXXXXX";
    f->dir = mkdtemp(templ);
    engine::config::GlobalConf().generic.AppData = f->dir;
    if (go::Error err = engine::functions::vss::RegisterVectorExtensions()) {
      f->error = err.Text();
      return f;
    }
    std::mt19937 rng(11);
    std::normal_distribution<float> g;
    std::vector<std::vector<float>> centers(200);
    for (auto& c : centers) {
      c.resize(kDim);
      for (float& x : c) x = g(rng);
      c = Normalized(c);
    }
    f->data.resize(size_t(f->n) * kDim);
    for (int i = 0; i < f->n; ++i) {
      const auto& c = centers[rng() % centers.size()];
      std::vector<float> v(kDim);
      for (int d = 0; d < kDim; ++d) v[d] = c[d] + 0.04f * g(rng);
      v = Normalized(v);
      std::copy(v.begin(), v.end(), f->data.begin() + size_t(i) * kDim);
    }
    for (int q = 0; q < kQueries; ++q) {
      const auto& c = centers[rng() % centers.size()];
      std::vector<float> v(kDim);
      for (int d = 0; d < kDim; ++d) v[d] = c[d] + 0.04f * g(rng);
      f->queries.push_back(Normalized(v));
    }
    // Exact top 10 by inner product.
    for (const auto& q : f->queries) {
      std::vector<std::pair<float, int64_t>> scored(f->n);
      for (int i = 0; i < f->n; ++i) {
        float s = 0;
        const float* row = &f->data[size_t(i) * kDim];
        for (int d = 0; d < kDim; ++d) s += row[d] * q[d];
        scored[i] = {s, i};
      }
      std::partial_sort(scored.begin(), scored.begin() + kPage, scored.end(), std::greater<>());
      std::set<int64_t> top;
      for (int i = 0; i < kPage; ++i) top.insert(scored[i].second);
      f->truth.push_back(top);
    }
    go::Context ctx;
    if (go::Error err = engine::vlm::ModelInit(ctx)) {
      f->error = err.Text();
      return f;
    }
    // sqlite-vss copies its pending vectors on every insert of a transaction (a cost that grows
    // with the square of the rows per commit), so each shard is written in commits of 2500.
    const int half = f->n / 2;
    for (int first = 0; first < half && f->error.empty(); first += kCommitRows) {
      if (go::Error err = FillShard(ctx, *f, first, std::min(first + kCommitRows, half), false)) f->error = err.Text();
    }
    for (int first = half; first < f->n && f->error.empty(); first += kCommitRows) {
      if (go::Error err = FillShard(ctx, *f, first, std::min(first + kCommitRows, f->n), first == half)) {
        f->error = err.Text();
      }
    }
    if (!f->error.empty()) return f;

    f->direct = std::make_unique<faiss::IndexHNSWFlat>(kDim, 32, faiss::METRIC_INNER_PRODUCT);
    f->direct->add(f->n, f->data.data());
    f->direct->hnsw.efSearch = 512;

    sqlite3* db = nullptr;
    sqlite3_open_v2((f->dir + "/sqlite/text.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT idx FROM vlm_vss_video_vectors_index WHERE rowid = 0", -1, &stmt, nullptr);
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, 0));
      f->blob.assign(p, p + sqlite3_column_bytes(stmt, 0));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return f;
  }();
  return *fixture;
}

double Recall(const std::set<int64_t>& truth, const std::vector<int64_t>& found) {
  int hit = 0;
  for (int64_t id : found) hit += truth.count(id);
  return double(hit) / kPage;
}

void BM_StoreQuery(benchmark::State& state) {
  Fixture& f = Get();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  go::Context ctx;
  // The first query loads each shard's index into its reader connection (measured on its own
  // below as a cold load); the store keeps them loaded until a write, so that is the state timed.
  {
    ::vlm::QueryClipsRequest::Data warm;
    for (float x : f.queries[0]) warm.add_embedding(x);
    ::vlm::SearchTextResponse::Data page;
    if (go::Error err = engine::vlm::queryClips(ctx, warm, &page)) return state.SkipWithError(err.Text().c_str());
  }
  double recall = 0;
  int runs = 0;
  for (auto _ : state) {
    const auto& q = f.queries[runs % kQueries];
    ::vlm::QueryClipsRequest::Data req;
    for (float x : q) req.add_embedding(x);
    req.mutable_pagination()->set_pagesize(kPage);
    req.set_decay(-1);  // no decay cut: the page is the 10 nearest
    ::vlm::SearchTextResponse::Data page;
    if (go::Error err = engine::vlm::queryClips(ctx, req, &page)) return state.SkipWithError(err.Text().c_str());
    std::vector<int64_t> ids;
    for (const auto& c : page.clip()) ids.push_back(std::stoll(c.filehashcode()));
    recall += Recall(f.truth[runs % kQueries], ids);
    ++runs;
  }
  state.counters["recall@10"] = recall / runs;
}
BENCHMARK(BM_StoreQuery)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_FaissDirect(benchmark::State& state) {
  Fixture& f = Get();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  omp_set_num_threads(1);
  double recall = 0;
  int runs = 0;
  for (auto _ : state) {
    const auto& q = f.queries[runs % kQueries];
    std::vector<float> scores(kPage);
    std::vector<faiss::Index::idx_t> labels(kPage);
    f.direct->search(1, q.data(), kPage, scores.data(), labels.data());
    recall += Recall(f.truth[runs % kQueries], std::vector<int64_t>(labels.begin(), labels.end()));
    ++runs;
  }
  state.counters["recall@10"] = recall / runs;
}
BENCHMARK(BM_FaissDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_ColdLoadChecked(benchmark::State& state) {
  Fixture& f = Get();
  if (!f.error.empty() || f.blob.empty()) return state.SkipWithError("no index blob");
  for (auto _ : state) {
    auto index = engine::functions::vss::LoadCheckedIndex(f.blob.data(), f.blob.size());
    benchmark::DoNotOptimize(index.get());
  }
}
BENCHMARK(BM_ColdLoadChecked)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ColdLoadFaissReadIndex(benchmark::State& state) {
  Fixture& f = Get();
  if (!f.error.empty() || f.blob.empty()) return state.SkipWithError("no index blob");
  for (auto _ : state) {
    faiss::VectorIOReader reader;
    reader.data = f.blob;
    std::unique_ptr<faiss::Index> index(faiss::read_index(&reader));
    benchmark::DoNotOptimize(index.get());
  }
}
BENCHMARK(BM_ColdLoadFaissReadIndex)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints each pair's ratio after the runs.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto ratio = [&](const char* a, const char* b) {
      auto x = times_.find(std::string(a) + "/min_time:3.000/real_time");
      auto y = times_.find(std::string(b) + "/min_time:3.000/real_time");
      if (x == times_.end()) x = times_.find(std::string(a) + "/real_time");
      if (y == times_.end()) y = times_.find(std::string(b) + "/real_time");
      if (x != times_.end() && y != times_.end() && y->second > 0) {
        std::printf("ratio %s / %s = %.2f\n", a, b, x->second / y->second);
      }
    };
    ratio("BM_StoreQuery", "BM_FaissDirect");
    ratio("BM_ColdLoadChecked", "BM_ColdLoadFaissReadIndex");
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::filesystem::remove_all(Get().dir);
  return 0;
}
