// Per-layer embeddings computed on the CPU from a factorized bank, and the pipeline that runs
// such lookups on a worker thread of its own.
//
// The bank stores a token-factor matrix [V, R] and a site-factor tensor [S, R, P]; the embedding
// of token t at site s is Σ_r token_factors[t, r] · site_factors[s, r, :]. The sum runs over r in
// ascending order with one fused multiply-add per term from +0.0, so every path (vectorised or
// not) gives the same bits.
//
// A pipeline serves one client thread: it submits the token ids of a forward, runs the backbone's
// first layers meanwhile, and consumes the embeddings when the first site needs them. At most one
// lookup is outstanding; every Submit is followed by exactly one Consume before the next.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace vez::ple {

// Throws std::out_of_range "PLE token ID <id> is outside [0, <vocab_size>)" unless
// 0 ≤ id < vocab_size.
void CheckTokenId(int64_t id, uint64_t vocab_size);

class FactorizedCpuBank {
 public:
  // Throws std::invalid_argument when a dimension is 0 or a factor has the wrong element count,
  // std::overflow_error when a size passes 64 bits.
  FactorizedCpuBank(uint64_t vocab_size, uint64_t site_count, uint64_t factor_rank, uint64_t ple_dim,
                    std::vector<float> token_factors, std::vector<float> site_factors);

  // [n, P] row-major. Site and ids outside their ranges fail with std::out_of_range
  // ("PLE site index s is outside [0, S)", "PLE token ID id is outside [0, V)").
  std::vector<float> LookupSite(std::span<const int64_t> token_ids, uint64_t site) const;
  // [S, n, P] row-major, site 0 first.
  std::vector<float> LookupAllSites(std::span<const int64_t> token_ids) const;

  uint64_t vocab_size() const { return vocab_size_; }
  uint64_t site_count() const { return site_count_; }
  uint64_t factor_rank() const { return factor_rank_; }
  uint64_t ple_dim() const { return ple_dim_; }
  const std::vector<float>& token_factors() const { return token_factors_; }
  const std::vector<float>& site_factors() const { return site_factors_; }

 private:
  void LookupInto(std::span<const int64_t> token_ids, uint64_t site, float* out) const;

  uint64_t vocab_size_, site_count_, factor_rank_, ple_dim_;
  std::vector<float> token_factors_;
  std::vector<float> site_factors_;
};

struct CpuLookupSnapshot {
  uint64_t submitted = 0;
  uint64_t completed = 0;
  uint64_t failed = 0;
  uint64_t consumed_ready = 0;
  uint64_t consumed_after_wait = 0;
  uint64_t result_bytes = 0;
  uint64_t staged_batches = 0;  // filled by the adapter
  uint64_t staged_bytes = 0;    // filled by the adapter
  uint64_t lookup_ns = 0;
  uint64_t wait_ns = 0;
  uint64_t staging_ns = 0;  // filled by the adapter
};

class CpuLookupPipeline {
 public:
  enum class State : uint8_t { Idle = 0, Submitted = 1, Running = 2, Ready = 3, Failed = 4 };

  // Starts the worker; a null bank fails with std::invalid_argument.
  explicit CpuLookupPipeline(std::shared_ptr<const FactorizedCpuBank> bank);
  // Stops and joins the worker: a request not yet picked up is dropped, one running completes
  // and its result is discarded.
  ~CpuLookupPipeline();
  CpuLookupPipeline(const CpuLookupPipeline&) = delete;
  CpuLookupPipeline& operator=(const CpuLookupPipeline&) = delete;

  // Copies the ids and hands them to the worker. Only in Idle: otherwise std::logic_error
  // "CpuLookupPipeline accepts exactly one outstanding lookup" and nothing changes.
  void Submit(std::span<const int64_t> token_ids, uint64_t site);
  void SubmitAll(std::span<const int64_t> token_ids);
  // The submitted lookup's result. When it is still running, `on_wait` (if any) runs once before
  // blocking. A failed lookup is reported here as "CPU PLE lookup failed: <reason>"; either way
  // the pipeline is Idle afterwards.
  std::vector<float> Consume(const std::function<void()>& on_wait);

  bool ready() const { return IsTerminalResult(state_.load(std::memory_order_acquire)); }
  static bool IsTerminalResult(State s) { return s == State::Ready || s == State::Failed; }
  CpuLookupSnapshot snapshot() const;

 private:
  void SubmitRequest(std::span<const int64_t> token_ids, uint64_t site);
  void WorkerLoop();

  std::shared_ptr<const FactorizedCpuBank> bank_;
  std::atomic<State> state_{State::Idle};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable result_ready_;
  std::vector<int64_t> pending_token_ids_;
  uint64_t pending_site_ = 0;  // site_count() asks for every site
  std::vector<float> result_;
  std::exception_ptr error_;
  std::thread worker_;
  std::atomic<uint64_t> submitted_{0}, completed_{0}, failed_{0}, consumed_ready_{0}, consumed_after_wait_{0},
      result_bytes_{0}, lookup_ns_{0}, wait_ns_{0};
};

}  // namespace vez::ple
