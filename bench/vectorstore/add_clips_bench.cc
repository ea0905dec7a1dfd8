// AddClips frames per second through a data-bridge brel (over vorn_echo copies, the client in
// this process) into a text shard holding 0, 25000 and 48500 frames, beside inserting the same
// vectors into the same shard's bare vss0 table from this process, and beside faiss adding them
// to an IDMap HNSW index of the same size and serialising it, as the vss0 commit does. One
// batch is 100 frames (one store transaction); one untimed batch first loads the shard's index
// into the writer, as any writer that stays open has it loaded. The ratios are printed after the
// runs.
//
// The shard is filled from this process with brel stopped, since every connection of vss0
// keeps its own copy of the index and writes it back whole at commit.
#include <benchmark/benchmark.h>
#include <faiss/IndexHNSW.h>
#include <faiss/IndexIDMap.h>
#include <faiss/impl/io.h>
#include <faiss/index_io.h>
#include <signal.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>

#include "bench/rate_reporter.h"
#include "engine/brel/tests/echo_bundle.h"
#include "engine/config/config.h"
#include "engine/config/conn.h"
#include "engine/functions/sqlite-vss/vector_search.h"
#include "engine/model/connector.h"
#include "engine/model/vss_access.h"
#include "engine/proxy/proxy.h"
#include "engine/services/vectorstore/opening.h"
#include "engine/services/vectorstore/schema.h"
#include "support/test_support.h"

namespace {

namespace zt = zelkor::testing;
using namespace std::chrono_literals;

constexpr int kDim = 1024;
constexpr int kBatch = 100;
constexpr int kBatches = 5;
// A shard at 50000 frames takes no more writes (the next write starts a new shard), so the
// fullest level is one whose measured batches still land in it.
const int kLevels[] = {0, 25000, 48500};

std::vector<float> RandomUnit(std::mt19937& rng) {
  std::normal_distribution<float> n(0, 1);
  std::vector<float> v(kDim);
  double norm = 0;
  for (float& x : v) {
    x = n(rng);
    norm += double(x) * x;
  }
  for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
  return v;
}

std::string Json(const std::vector<float>& v) {
  std::string s = "[";
  char buf[32];
  for (size_t i = 0; i < v.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%s%.9g", i ? "," : "", double(v[i]));
    s += buf;
  }
  return s + "]";
}

struct State {
  std::unique_ptr<zt::TempDir> dir;
  std::unique_ptr<engine::testing::EchoBundle> bundle;
  std::unique_ptr<zt::Process> engine;
  std::string data, socket;
  std::mt19937 rng{7};
  int frames = 0;  // frames in shard 0
  std::unique_ptr<faiss::IndexHNSWFlat> hnsw;
  std::unique_ptr<faiss::IndexIDMap> faiss_index;
  int64_t faiss_next = 0;
  std::vector<double> commit_ms;  // brel batches at the current level
};
State& S() {
  static State s;
  return s;
}

// Adds rows to shard 0 from this process, in commits of `commit` rows, on the process's writer
// connection, which keeps the loaded index between commits as brel's writer does.
void Fill(int to, int commit) {
  State& s = S();
  go::Context ctx;
  while (s.frames < to) {
    const int n = std::min(commit, to - s.frames);
    go::Error err = engine::model::WithVSSWriteConn(ctx, engine::vectorstore::kTextStorePath,
                                                    [&](engine::model::Conn& c, engine::model::ChangedTables* ch) {
      *ch = std::nullopt;
      return c.Tx(ctx, [&](engine::model::Conn& tx) -> go::Error {
        for (int i = 0; i < n; ++i) {
          if (go::Error e = tx.Exec(ctx, "INSERT INTO vlm_video_frames(created_at, file_hashcode, asset_path, start, \"end\", "
                                         "content_type, status, source_type, pos) VALUES (?, 'fill', '/lib/f.mp4', 0, 1, "
                                         "'Description', 2, 7, 0)",
                                    {engine::vectorstore::Now()})) {
            return e;
          }
          if (go::Error e = tx.Exec(ctx, "INSERT INTO vlm_vss_video_vectors(rowid, headline_embedding) VALUES "
                                         "(last_insert_rowid(), ?)",
                                    {Json(RandomUnit(s.rng))})) {
            return e;
          }
        }
        return tx.Exec(ctx, "UPDATE vlm_shard_metadata SET record_count = record_count + ? WHERE shard_index = 0",
                       {int64_t{n}});
      });
    });
    if (err) {
      std::fprintf(stderr, "fill failed: %s\n", err.Text().c_str());
      std::exit(1);
    }
    s.frames += n;
  }
}

// Brel writes the file next: this process's connections (and their copies of the index) go.
void Release() { engine::model::CloseConn(go::Context(), engine::vectorstore::kTextStorePath); }

void StartEngine() {
  State& s = S();
  s.engine = s.bundle->Launch({"--host", s.socket, "--server", s.socket, "--appdata", s.data, "--analysis-mode", "local",
                               "--databridge"});
  if (!s.engine->WaitForStdout("to start grpc server", 120s)) {
    std::fprintf(stderr, "engine did not start\n%s\n", s.engine->AllOutput().c_str());
    std::exit(1);
  }
  engine::config::UpdateDBServer(s.socket);
}

void StopEngine() {
  State& s = S();
  s.engine->Signal(SIGTERM);
  s.engine->Wait(60s);
  s.engine.reset();
}

void BM_AddClipsThroughBrel(benchmark::State& state) {
  State& s = S();
  StartEngine();
  s.commit_ms.clear();
  go::Context ctx;
  {
    // A first batch loads the shard's index into brel's writer.
    std::vector<engine::proxy::vlm::VlmVisualClip> clips;
    for (int i = 0; i < kBatch; ++i) clips.push_back({0, 40, RandomUnit(s.rng), "Description", 1, vlm::VLM, i});
    std::vector<std::string> ids;
    engine::proxy::vlm::AddClipsEx(ctx, "bench", "/lib/b.mp4", 2, clips, vlm::VLM, &ids);
    s.frames += kBatch;
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<engine::proxy::vlm::VlmVisualClip> clips;
    for (int i = 0; i < kBatch; ++i) clips.push_back({0, 40, RandomUnit(s.rng), "Description", 1, vlm::VLM, i});
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::string> ids;
    if (go::Error err = engine::proxy::vlm::AddClipsEx(ctx, "bench", "/lib/b.mp4", 2, clips, vlm::VLM, &ids)) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
    s.commit_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  StopEngine();
  s.frames += static_cast<int>(state.iterations()) * kBatch;
}

void BM_BareVss0Insert(benchmark::State& state) {
  State& s = S();
  if (s.frames < state.range(0)) Fill(static_cast<int>(state.range(0)), 2500);
  Fill(s.frames + kBatch, kBatch);  // the writer's index is loaded, as brel's is after its first batch
  for (auto _ : state) Fill(s.frames + kBatch, kBatch);
  state.SetItemsProcessed(state.iterations() * kBatch);
  Release();
}

void BM_FaissAddAndSerialise(benchmark::State& state) {
  State& s = S();
  const int64_t level = state.range(0);
  if (!s.faiss_index) {
    s.hnsw = std::make_unique<faiss::IndexHNSWFlat>(kDim, 32, faiss::METRIC_INNER_PRODUCT);
    s.faiss_index = std::make_unique<faiss::IndexIDMap>(s.hnsw.get());
  }
  std::vector<float> block;
  std::vector<faiss::Index::idx_t> ids;
  while (s.faiss_next < level) {
    block.clear();
    ids.clear();
    for (int i = 0; i < 2500 && s.faiss_next < level; ++i) {
      auto v = RandomUnit(s.rng);
      block.insert(block.end(), v.begin(), v.end());
      ids.push_back(++s.faiss_next);
    }
    s.faiss_index->add_with_ids(static_cast<faiss::Index::idx_t>(ids.size()), block.data(), ids.data());
  }
  for (auto _ : state) {
    state.PauseTiming();
    block.clear();
    ids.clear();
    for (int i = 0; i < kBatch; ++i) {
      auto v = RandomUnit(s.rng);
      block.insert(block.end(), v.begin(), v.end());
      ids.push_back(++s.faiss_next);
    }
    state.ResumeTiming();
    s.faiss_index->add_with_ids(kBatch, block.data(), ids.data());
    faiss::VectorIOWriter writer;
    faiss::write_index(s.faiss_index.get(), &writer);
    benchmark::DoNotOptimize(writer.data.data());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (engine::functions::vss::RegisterVectorExtensions()) return 1;
  State& s = S();
  s.dir = std::make_unique<zt::TempDir>();
  s.bundle = std::make_unique<engine::testing::EchoBundle>(s.dir->path());
  s.data = s.dir->file("data");
  s.socket = s.dir->file("e.sock");
  engine::config::GlobalConf().generic.AppData = s.data;
  // The store's own opening makes the tables.
  if (engine::vlm::ModelInit(go::Context())) return 1;
  Release();
  RateReporter reporter;
  std::vector<std::pair<int, double>> commit_at_level;
  for (int level : kLevels) {
    benchmark::ClearRegisteredBenchmarks();
    benchmark::RegisterBenchmark("BM_BareVss0Insert", BM_BareVss0Insert)->Arg(level)->Iterations(kBatches)->UseRealTime();
    benchmark::RegisterBenchmark("BM_AddClipsThroughBrel", BM_AddClipsThroughBrel)->Arg(level)->Iterations(kBatches)->UseRealTime();
    benchmark::RegisterBenchmark("BM_FaissAddAndSerialise", BM_FaissAddAndSerialise)->Arg(level)->Iterations(kBatches)->UseRealTime();
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double sum = 0;
    for (double ms : s.commit_ms) sum += ms;
    commit_at_level.emplace_back(level, s.commit_ms.empty() ? 0 : sum / s.commit_ms.size());
  }
  std::printf("\nframes per second, AddClips through brel / anchor (same run):\n");
  for (int level : kLevels) {
    const std::string n = std::to_string(level);
    const double brel = reporter.rates["BM_AddClipsThroughBrel/" + n + "/iterations:5/real_time"];
    const double bare = reporter.rates["BM_BareVss0Insert/" + n + "/iterations:5/real_time"];
    const double faiss = reporter.rates["BM_FaissAddAndSerialise/" + n + "/iterations:5/real_time"];
    std::printf("  shard of %6d: brel %.0f/s, bare vss0 %.0f/s (ratio %.2f), faiss add+serialise %.0f/s (ratio %.2f)\n",
                level, brel, bare, bare > 0 ? brel / bare : 0, faiss, faiss > 0 ? brel / faiss : 0);
  }
  for (const auto& [level, ms] : commit_at_level) {
    std::printf("  mean AddClips call of 100 frames at a shard of %d: %.1f ms\n", level, ms);
  }
  engine::config::Uninit();
  benchmark::Shutdown();
  return 0;
}
