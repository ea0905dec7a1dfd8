#include "vez/ple/cpu_lookup.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace vez::ple {

namespace {

uint64_t CheckedMul(std::initializer_list<uint64_t> factors, const std::string& what) {
  uint64_t product = 1;
  for (uint64_t f : factors) {
    if (f != 0 && product > std::numeric_limits<uint64_t>::max() / f) {
      throw std::overflow_error(what + " size overflows size_t");
    }
    product *= f;
  }
  return product;
}

uint64_t NowNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// out[k] = fma(a, row[k], out[k]) for k < n. Both versions round each term once, so they agree
// bit for bit; the vector one only does eight lanes at a time.
void AccumulateScalar(float a, const float* row, float* out, uint64_t n) {
  for (uint64_t k = 0; k < n; ++k) out[k] = std::fma(a, row[k], out[k]);
}

__attribute__((target("avx2,fma"))) void AccumulateFma(float a, const float* row, float* out, uint64_t n) {
  uint64_t k = 0;
  for (; k + 8 <= n; k += 8) {
    float lanes[8];
    for (int j = 0; j < 8; ++j) lanes[j] = __builtin_fmaf(a, row[k + j], out[k + j]);
    for (int j = 0; j < 8; ++j) out[k + j] = lanes[j];
  }
  for (; k < n; ++k) out[k] = __builtin_fmaf(a, row[k], out[k]);
}

bool CpuHasFma() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
}

}  // namespace

void CheckTokenId(int64_t id, uint64_t vocab_size) {
  if (id < 0 || static_cast<uint64_t>(id) >= vocab_size) {
    throw std::out_of_range("PLE token ID " + std::to_string(id) + " is outside [0, " + std::to_string(vocab_size) + ")");
  }
}

FactorizedCpuBank::FactorizedCpuBank(uint64_t vocab_size, uint64_t site_count, uint64_t factor_rank, uint64_t ple_dim,
                                     std::vector<float> token_factors, std::vector<float> site_factors)
    : vocab_size_(vocab_size), site_count_(site_count), factor_rank_(factor_rank), ple_dim_(ple_dim) {
  if (vocab_size == 0 || site_count == 0 || factor_rank == 0 || ple_dim == 0) {
    throw std::invalid_argument("FactorizedCpuBank dimensions must all be positive");
  }
  const uint64_t token_count = CheckedMul({vocab_size, factor_rank}, "token factor");
  const uint64_t site_count_values = CheckedMul({site_count, factor_rank, ple_dim}, "site factor");
  if (token_factors.size() != token_count) {
    throw std::invalid_argument("FactorizedCpuBank token_factors element count mismatch");
  }
  if (site_factors.size() != site_count_values) {
    throw std::invalid_argument("FactorizedCpuBank site_factors element count mismatch");
  }
  token_factors_ = std::move(token_factors);
  site_factors_ = std::move(site_factors);
}

void FactorizedCpuBank::LookupInto(std::span<const int64_t> token_ids, uint64_t site, float* out) const {
  const bool fma = CpuHasFma();
  for (size_t i = 0; i < token_ids.size(); ++i) {
    const int64_t id = token_ids[i];
    CheckTokenId(id, vocab_size_);
    float* row = out + i * ple_dim_;
    const float* tokens = token_factors_.data() + static_cast<uint64_t>(id) * factor_rank_;
    for (uint64_t r = 0; r < factor_rank_; ++r) {
      const float* factor = site_factors_.data() + (site * factor_rank_ + r) * ple_dim_;
      if (fma) {
        AccumulateFma(tokens[r], factor, row, ple_dim_);
      } else {
        AccumulateScalar(tokens[r], factor, row, ple_dim_);
      }
    }
  }
}

std::vector<float> FactorizedCpuBank::LookupSite(std::span<const int64_t> token_ids, uint64_t site) const {
  if (site >= site_count_) {
    throw std::out_of_range("PLE site index " + std::to_string(site) + " is outside [0, " + std::to_string(site_count_) +
                            ")");
  }
  std::vector<float> out(CheckedMul({token_ids.size(), ple_dim_}, "PLE lookup output"), 0.0f);
  LookupInto(token_ids, site, out.data());
  return out;
}

std::vector<float> FactorizedCpuBank::LookupAllSites(std::span<const int64_t> token_ids) const {
  std::vector<float> out(CheckedMul({site_count_, token_ids.size(), ple_dim_}, "PLE all-site output"), 0.0f);
  for (uint64_t s = 0; s < site_count_; ++s) LookupInto(token_ids, s, out.data() + s * token_ids.size() * ple_dim_);
  return out;
}

CpuLookupPipeline::CpuLookupPipeline(std::shared_ptr<const FactorizedCpuBank> bank) : bank_(std::move(bank)) {
  if (!bank_) throw std::invalid_argument("CpuLookupPipeline requires a non-null bank");
  worker_ = std::thread([this] { WorkerLoop(); });
}

CpuLookupPipeline::~CpuLookupPipeline() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_.store(true, std::memory_order_release);
  }
  work_ready_.notify_one();
  result_ready_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void CpuLookupPipeline::Submit(std::span<const int64_t> token_ids, uint64_t site) {
  if (site >= bank_->site_count()) throw std::out_of_range("CpuLookupPipeline site index is out of range");
  SubmitRequest(token_ids, site);
}

void CpuLookupPipeline::SubmitAll(std::span<const int64_t> token_ids) { SubmitRequest(token_ids, bank_->site_count()); }

void CpuLookupPipeline::SubmitRequest(std::span<const int64_t> token_ids, uint64_t site) {
  if (stopping_.load(std::memory_order_acquire)) throw std::runtime_error("CpuLookupPipeline is stopping");
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_.load(std::memory_order_acquire) != State::Idle) {
    throw std::logic_error("CpuLookupPipeline accepts exactly one outstanding lookup");
  }
  pending_token_ids_.assign(token_ids.begin(), token_ids.end());
  pending_site_ = site;
  result_.clear();
  error_ = nullptr;
  submitted_.fetch_add(1, std::memory_order_relaxed);
  state_.store(State::Submitted, std::memory_order_release);
  work_ready_.notify_one();
}

void CpuLookupPipeline::WorkerLoop() {
  for (;;) {
    std::vector<int64_t> ids;
    uint64_t site;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      work_ready_.wait(lock, [this] {
        return stopping_.load(std::memory_order_acquire) || state_.load(std::memory_order_acquire) == State::Submitted;
      });
      if (stopping_.load(std::memory_order_acquire)) return;
      ids = pending_token_ids_;
      site = pending_site_;
      state_.store(State::Running, std::memory_order_release);
    }
    const uint64_t start = NowNs();
    try {
      std::vector<float> values =
          site == bank_->site_count() ? bank_->LookupAllSites(ids) : bank_->LookupSite(ids, site);
      const uint64_t bytes = values.size() * sizeof(float);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        result_ = std::move(values);
        state_.store(State::Ready, std::memory_order_release);
      }
      completed_.fetch_add(1, std::memory_order_relaxed);
      result_bytes_.fetch_add(bytes, std::memory_order_relaxed);
    } catch (...) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = std::current_exception();
        state_.store(State::Failed, std::memory_order_release);
      }
      failed_.fetch_add(1, std::memory_order_relaxed);
    }
    lookup_ns_.fetch_add(NowNs() - start, std::memory_order_relaxed);
    result_ready_.notify_one();
  }
}

std::vector<float> CpuLookupPipeline::Consume(const std::function<void()>& on_wait) {
  if (state_.load(std::memory_order_acquire) == State::Idle) {
    throw std::logic_error("CpuLookupPipeline has no submitted lookup to consume");
  }
  if (stopping_.load(std::memory_order_acquire)) throw std::runtime_error("CpuLookupPipeline is stopping");
  if (ready()) {
    consumed_ready_.fetch_add(1, std::memory_order_relaxed);
  } else {
    consumed_after_wait_.fetch_add(1, std::memory_order_relaxed);
    if (on_wait) on_wait();
    const uint64_t start = NowNs();
    std::unique_lock<std::mutex> lock(mutex_);
    result_ready_.wait(lock, [this] { return ready() || stopping_.load(std::memory_order_acquire); });
    wait_ns_.fetch_add(NowNs() - start, std::memory_order_relaxed);
  }
  if (stopping_.load(std::memory_order_acquire) && !ready()) {
    throw std::runtime_error("CpuLookupPipeline stopped while waiting");
  }
  std::exception_ptr error;
  std::vector<float> result;
  {
    // The worker no longer touches either once the state is terminal; the lock only orders the
    // hand-over with the worker's last writes.
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_.load(std::memory_order_acquire) == State::Failed) {
      error = std::move(error_);
      error_ = nullptr;
    } else {
      result = std::move(result_);
      result_.clear();
    }
    state_.store(State::Idle, std::memory_order_release);
  }
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("CPU PLE lookup failed: ") + e.what());
    } catch (...) {
      throw std::runtime_error("CPU PLE lookup failed with a non-standard exception");
    }
  }
  return result;
}

CpuLookupSnapshot CpuLookupPipeline::snapshot() const {
  CpuLookupSnapshot s;
  s.submitted = submitted_.load(std::memory_order_relaxed);
  s.completed = completed_.load(std::memory_order_relaxed);
  s.failed = failed_.load(std::memory_order_relaxed);
  s.consumed_ready = consumed_ready_.load(std::memory_order_relaxed);
  s.consumed_after_wait = consumed_after_wait_.load(std::memory_order_relaxed);
  s.result_bytes = result_bytes_.load(std::memory_order_relaxed);
  s.lookup_ns = lookup_ns_.load(std::memory_order_relaxed);
  s.wait_ns = wait_ns_.load(std::memory_order_relaxed);
  return s;
}

}  // namespace vez::ple
