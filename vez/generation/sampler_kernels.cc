// CPU bodies of the sampler's named kernels. Each reproduces its kernel's per-row result; the
// lane-strided scans and threadgroup reductions collapse into one ordered pass per row, which
// gives the same winner because every reduction breaks ties by the smaller index.
#include "vez/generation/sampler_kernels.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "mlx/fast.h"
#include "mlx/mlx.h"

namespace vez::generation {

namespace {

namespace mx = mlx::core;
using mx::fast::KernelCall;

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Calls f with a value of the C++ element type of a kernel's floating dtype.
template <typename F>
void WithFloatType(mx::Dtype dtype, F&& f) {
  if (dtype == mx::float32) f(float{});
  else if (dtype == mx::float16) f(mx::float16_t{});
  else if (dtype == mx::bfloat16) f(mx::bfloat16_t{});
  else throw std::invalid_argument("sampler kernel: unsupported element type");
}

// An input converted to a row-major host vector of T (parameters and ids are small).
template <typename T>
std::vector<T> HostValues(const mx::array& a) {
  return a.to_vector<T>();
}

int GridRows(const KernelCall& call) { return std::get<1>(call.grid); }

struct Candidate {
  float value;
  int32_t id;
};

// The selection order of every shortlist kernel: larger value first, then the smaller id.
bool Before(const Candidate& a, const Candidate& b) { return a.value > b.value || (a.value == b.value && a.id < b.id); }

// The k best non-NaN candidates of `values[0, n)` (ids start at `first_id`), sorted.
template <typename T>
void TopKOfRange(const T* values, int64_t n, int32_t first_id, int k, std::vector<Candidate>& out) {
  out.clear();
  if (k <= 0) return;
  // A heap whose top is the worst kept candidate.
  for (int64_t i = 0; i < n; ++i) {
    const float v = static_cast<float>(values[i]);
    if (std::isnan(v)) continue;
    const Candidate c{v, static_cast<int32_t>(first_id + i)};
    if (static_cast<int>(out.size()) < k) {
      out.push_back(c);
      std::push_heap(out.begin(), out.end(), Before);
    } else if (Before(c, out.front())) {
      std::pop_heap(out.begin(), out.end(), Before);
      out.back() = c;
      std::push_heap(out.begin(), out.end(), Before);
    }
  }
  std::sort(out.begin(), out.end(), Before);
}

// Writes the candidates then padding (-1, -inf) into K slots.
template <typename T>
void WriteShortlist(const std::vector<Candidate>& list, int K, T* values, int32_t* ids) {
  for (int i = 0; i < K; ++i) {
    const bool real = i < static_cast<int>(list.size());
    values[i] = T(real ? list[i].value : kNegInf);
    ids[i] = real ? list[i].id : -1;
  }
}

// The Gumbel-maximum winner of a row: score = value, or value / T + noise when T != 0; the
// first strictly greater score wins, starting from (-inf, 0), so NaN never wins and a row
// without a finite-or-+inf score yields 0.
template <typename T>
int64_t GumbelWinner(const T* values, const T* noise, float temperature, int64_t n) {
  float best = kNegInf;
  int64_t index = 0;
  for (int64_t i = 0; i < n; ++i) {
    float score = static_cast<float>(values[i]);
    if (temperature != 0) score = score / temperature + static_cast<float>(noise[i]);
    if (score > best) {
      best = score;
      index = i;
    }
  }
  return index;
}

// Whether `token` is among the first `count` (clamped to [0, width]) stop ids of the row.
int32_t StopFlag(int32_t token, const int32_t* stop_ids, int64_t count, int width) {
  count = std::max<int64_t>(0, std::min<int64_t>(count, width));
  for (int64_t j = 0; j < count; ++j) {
    if (stop_ids[j] == token) return 1;
  }
  return 0;
}

void HistoryPenalties(KernelCall& call) {
  const mx::array& logits = call.input("logits");
  const auto recent = HostValues<int32_t>(call.input("recent_token_ids"));
  const auto lengths = HostValues<int32_t>(call.input("history_lengths"));
  const auto rep = HostValues<float>(call.input("repetition_penalties"));
  const auto freq = HostValues<float>(call.input("frequency_penalties"));
  const auto pres = HostValues<float>(call.input("presence_penalties"));
  const int V = call.input("V").item<int>();
  const int W = call.template_int("HistoryWidth");
  const int rows = GridRows(call);
  WithFloatType(call.template_dtype("InT"), [&](auto tag) {
    using T = decltype(tag);
    const T* in = logits.data<T>();
    T* out = call.output("penalized_logits_out").data<T>();
    std::copy(in, in + static_cast<size_t>(rows) * V, out);
    for (int b = 0; b < rows; ++b) {
      const int n = std::clamp(lengths[b], 0, W);
      const int32_t* window = recent.data() + static_cast<size_t>(b) * W;
      const float r = rep[b], f = freq[b], p = pres[b];
      for (int pos = W - n; pos < W; ++pos) {
        const int32_t t = window[pos];
        if (t < 0 || t >= V) continue;
        bool earlier = false;
        int count = 0;
        for (int q = W - n; q < W; ++q) {
          if (window[q] != t) continue;
          if (q < pos) earlier = true;
          ++count;
        }
        if (earlier) continue;
        T& slot = out[static_cast<size_t>(b) * V + t];
        float x = static_cast<float>(slot);
        if (r != 0 && r != 1) x = x > 0 ? x / r : x * r;
        x = x - f * static_cast<float>(count);
        if (p != 0) x = x - p;
        slot = T(x);
      }
    }
  });
}

void GumbelSelect(KernelCall& call) {
  const auto temps = HostValues<float>(call.input("temperatures"));
  const int V = call.input("V").item<int>();
  const int rows = GridRows(call);
  int32_t* out = call.output("token_ids_out").data<int32_t>();
  WithFloatType(call.template_dtype("InT"), [&](auto tag) {
    using T = decltype(tag);
    const T* logits = call.input("logits").data<T>();
    const T* noise = call.input("gumbel_noise").data<T>();
    for (int b = 0; b < rows; ++b) {
      const size_t base = static_cast<size_t>(b) * V;
      out[b] = static_cast<int32_t>(GumbelWinner(logits + base, noise + base, temps[b], V));
    }
  });
}

void TopKStage1(KernelCall& call) {
  const auto top_ks = HostValues<int32_t>(call.input("top_ks"));
  const int V = call.input("V").item<int>();
  const int blocks = call.input("NumBlocks").item<int>();
  const int K = call.template_int("MaxK");
  const int tile = call.template_int("TileSize");
  const int groups = GridRows(call);
  WithFloatType(call.template_dtype("InT"), [&](auto tag) {
    using T = decltype(tag);
    const T* logits = call.input("logits").data<T>();
    T* values = call.output("block_top_logits_out").data<T>();
    int32_t* ids = call.output("block_top_token_ids_out").data<int32_t>();
    std::vector<Candidate> list;
    for (int g = 0; g < groups; ++g) {
      const int row = g / blocks, t = g % blocks;
      const int k = std::clamp(top_ks[row], 0, K);
      const int64_t begin = static_cast<int64_t>(t) * tile;
      const int64_t end = std::min<int64_t>(begin + tile, V);
      list.clear();
      if (k > 0 && begin < end) {
        TopKOfRange(logits + static_cast<size_t>(row) * V + begin, end - begin, static_cast<int32_t>(begin), k, list);
      }
      WriteShortlist(list, K, values + static_cast<size_t>(g) * K, ids + static_cast<size_t>(g) * K);
    }
  });
}

void TopKStage2(KernelCall& call) {
  const auto top_ks = HostValues<int32_t>(call.input("top_ks"));
  const int blocks = call.input("NumBlocks").item<int>();
  const int K = call.template_int("MaxK");
  const int rows = GridRows(call);
  WithFloatType(call.template_dtype("InT"), [&](auto tag) {
    using T = decltype(tag);
    const T* block_values = call.input("block_top_logits").data<T>();
    const int32_t* block_ids = call.input("block_top_token_ids").data<int32_t>();
    T* values = call.output("topk_logits_out").data<T>();
    int32_t* ids = call.output("topk_token_ids_out").data<int32_t>();
    std::vector<Candidate> all, list;
    for (int b = 0; b < rows; ++b) {
      const int k = std::clamp(top_ks[b], 0, K);
      all.clear();
      const size_t base = static_cast<size_t>(b) * blocks * K;
      for (size_t i = 0; i < static_cast<size_t>(blocks) * K; ++i) {
        if (block_ids[base + i] >= 0) all.push_back({static_cast<float>(block_values[base + i]), block_ids[base + i]});
      }
      std::sort(all.begin(), all.end(), Before);
      list.assign(all.begin(), all.begin() + std::min<size_t>(all.size(), static_cast<size_t>(k)));
      WriteShortlist(list, K, values + static_cast<size_t>(b) * K, ids + static_cast<size_t>(b) * K);
    }
  });
}

void TopKUniform(KernelCall& call) {
  const int V = call.input("V").item<int>();
  const int K = call.template_int("TopK");
  const int rows = GridRows(call);
  WithFloatType(call.template_dtype("InT"), [&](auto tag) {
    using T = decltype(tag);
    const T* logits = call.input("logits").data<T>();
    T* values = call.output("topk_logits_out").data<T>();
    int32_t* ids = call.output("topk_token_ids_out").data<int32_t>();
    std::vector<Candidate> list;
    for (int b = 0; b < rows; ++b) {
      TopKOfRange(logits + static_cast<size_t>(b) * V, V, 0, K, list);
      WriteShortlist(list, K, values + static_cast<size_t>(b) * K, ids + static_cast<size_t>(b) * K);
    }
  });
}

// The pivot top-k: a bisection on the value finds the threshold t below which fewer than k
// finite values lie above, then the row is compacted in token-id order (values above t, and
// the first ones equal to t) and the kept entries are sorted.
void TopKPivot(KernelCall& call) {
  const int V = call.input("V").item<int>();
  const int K = call.template_int("TopK");
  const int iterations = call.template_int("SearchIterations");
  const int rows = GridRows(call);
  WithFloatType(call.template_dtype("InT"), [&](auto tag) {
    using T = decltype(tag);
    const T* logits = call.input("logits").data<T>();
    T* values = call.output("topk_logits_out").data<T>();
    int32_t* ids = call.output("topk_token_ids_out").data<int32_t>();
    std::vector<float> row(V);
    std::vector<Candidate> list;
    for (int b = 0; b < rows; ++b) {
      const T* p = logits + static_cast<size_t>(b) * V;
      float largest = kNegInf, smallest = std::numeric_limits<float>::infinity();
      int64_t finite = 0;
      for (int i = 0; i < V; ++i) {
        row[i] = static_cast<float>(p[i]);
        if (!std::isfinite(row[i])) continue;
        ++finite;
        largest = std::max(largest, row[i]);
        smallest = std::min(smallest, row[i]);
      }
      list.clear();
      if (finite > K) {
        auto count_above = [&](float x) {
          int64_t c = 0;
          for (int i = 0; i < V; ++i) c += std::isfinite(row[i]) && row[i] > x;
          return c;
        };
        float low = smallest - std::max(1.0f, std::fabs(smallest) * 0.5f + 1.0f);
        float high = largest;
        for (int it = 0; it < iterations; ++it) {
          const float mid = (low + high) * 0.5f;
          if (count_above(mid) >= K) low = mid;
          else high = mid;
        }
        float t = std::numeric_limits<float>::infinity();
        int64_t above = 0, equal = 0;
        for (int i = 0; i < V; ++i) {
          if (std::isfinite(row[i]) && row[i] > low) {
            ++above;
            t = std::min(t, row[i]);
          }
        }
        for (int i = 0; i < V; ++i) equal += std::isfinite(row[i]) && row[i] == t;
        int64_t keep_t = K - (above - equal);
        for (int i = 0; i < V && static_cast<int>(list.size()) < K; ++i) {
          if (!std::isfinite(row[i])) continue;
          bool kept = row[i] > t;
          if (row[i] == t && keep_t > 0) {
            kept = true;
            --keep_t;
          }
          if (kept) list.push_back({row[i], i});
        }
      } else if (finite > 0) {
        for (int i = 0; i < V; ++i) {
          if (std::isfinite(row[i])) list.push_back({row[i], i});
        }
      }
      std::stable_sort(list.begin(), list.end(), Before);
      WriteShortlist(list, K, values + static_cast<size_t>(b) * K, ids + static_cast<size_t>(b) * K);
    }
  });
}

// The top-p rule on one sorted row in float32: entry i < k is kept when finite and the mass
// from i on exceeds (1 - p) - outside; with p outside (0, 1) the first k entries are copied.
void TopPSortedShortlist(KernelCall& call) {
  const auto top_ps = HostValues<float>(call.input("top_ps"));
  const auto outside = HostValues<float>(call.input("outside_mass"));
  const auto top_ks = HostValues<int32_t>(call.input("top_ks"));
  const int K = call.template_int("MaxK");
  const int rows = GridRows(call);
  WithFloatType(call.template_dtype("InT"), [&](auto tag) {
    using T = decltype(tag);
    const T* in = call.input("sorted_logprobs").data<T>();
    T* out = call.output("masked_logprobs_out").data<T>();
    for (int b = 0; b < rows; ++b) {
      const T* x = in + static_cast<size_t>(b) * K;
      T* o = out + static_cast<size_t>(b) * K;
      const int k = std::clamp(top_ks[b], 0, K);
      for (int i = 0; i < K; ++i) o[i] = T(kNegInf);
      const float p = top_ps[b];
      if (!(p > 0 && p < 1)) {
        for (int i = 0; i < k; ++i) o[i] = x[i];
        continue;
      }
      float total = 0;
      for (int i = 0; i < k; ++i) {
        const float v = static_cast<float>(x[i]);
        if (std::isfinite(v)) total += std::exp(v);
      }
      const float threshold = (1.0f - p) - outside[b];
      float before = 0;
      for (int i = 0; i < k; ++i) {
        const float v = static_cast<float>(x[i]);
        if (!std::isfinite(v)) continue;
        if (total - before > threshold) o[i] = x[i];
        before += std::exp(v);
      }
    }
  });
}

void MinP(KernelCall& call) {
  const auto min_ps = HostValues<float>(call.input("min_ps"));
  const int V = call.input("V").item<int>();
  const int rows = GridRows(call);
  WithFloatType(call.template_dtype("InT"), [&](auto tag) {
    using T = decltype(tag);
    const T* in = call.input("logits").data<T>();
    T* out = call.output("masked_logits_out").data<T>();
    for (int b = 0; b < rows; ++b) {
      const T* x = in + static_cast<size_t>(b) * V;
      T* o = out + static_cast<size_t>(b) * V;
      const float m = min_ps[b];
      if (m == 0) {
        std::copy(x, x + V, o);
        continue;
      }
      float largest = kNegInf;
      for (int i = 0; i < V; ++i) {
        const float v = static_cast<float>(x[i]);
        if (v > largest) largest = v;
      }
      const float threshold = largest + std::log(m);
      for (int i = 0; i < V; ++i) o[i] = static_cast<float>(x[i]) < threshold ? T(kNegInf) : x[i];
    }
  });
}

// The two outputs of the fused kernels for row b.
void WriteFusedRow(KernelCall& call, int b, int32_t token, const std::vector<int32_t>& stop_ids,
                   const std::vector<int32_t>& counts, int width) {
  call.output("token_ids_out").data<int32_t>()[b] = token;
  call.output("should_stop_out").data<int32_t>()[b] =
      StopFlag(token, stop_ids.data() + static_cast<size_t>(b) * width, counts[b], width);
}

void FusedSampleAndStop(KernelCall& call) {
  const auto temps = HostValues<float>(call.input("temperatures"));
  const auto stop_ids = HostValues<int32_t>(call.input("stop_token_ids"));
  const auto counts = HostValues<int32_t>(call.input("stop_counts"));
  const int V = call.input("V").item<int>();
  const int width = call.template_int("MaxStopTokens");
  const int rows = GridRows(call);
  WithFloatType(call.template_dtype("InT"), [&](auto tag) {
    using T = decltype(tag);
    const T* logits = call.input("logits").data<T>();
    const T* noise = call.input("gumbel_noise").data<T>();
    for (int b = 0; b < rows; ++b) {
      const size_t base = static_cast<size_t>(b) * V;
      const auto token = static_cast<int32_t>(GumbelWinner(logits + base, noise + base, temps[b], V));
      WriteFusedRow(call, b, token, stop_ids, counts, width);
    }
  });
}

void FusedShortlistSampleAndStop(KernelCall& call) {
  const auto temps = HostValues<float>(call.input("temperatures"));
  const auto stop_ids = HostValues<int32_t>(call.input("stop_token_ids"));
  const auto counts = HostValues<int32_t>(call.input("stop_counts"));
  const int32_t* ids = call.input("shortlist_token_ids").data<int32_t>();
  const int K = call.input("K").item<int>();
  const int width = call.template_int("MaxStopTokens");
  const int rows = GridRows(call);
  WithFloatType(call.template_dtype("InT"), [&](auto tag) {
    using T = decltype(tag);
    const T* scores = call.input("shortlist_logits").data<T>();
    const T* noise = call.input("gumbel_noise").data<T>();
    for (int b = 0; b < rows; ++b) {
      const size_t base = static_cast<size_t>(b) * K;
      const int64_t slot = GumbelWinner(scores + base, noise + base, temps[b], K);
      const int32_t token = K > 0 ? ids[base + slot] : 0;
      WriteFusedRow(call, b, token, stop_ids, counts, width);
    }
  });
}

void FusedFilteredShortlistSampleAndStop(KernelCall& call) {
  const auto temps = HostValues<float>(call.input("temperatures"));
  const auto top_ps = HostValues<float>(call.input("top_ps"));
  const auto min_ps = HostValues<float>(call.input("min_ps"));
  const auto top_ks = HostValues<int32_t>(call.input("top_ks"));
  const auto keeps = HostValues<int32_t>(call.input("min_tokens_to_keep"));
  const auto stop_ids = HostValues<int32_t>(call.input("stop_token_ids"));
  const auto counts = HostValues<int32_t>(call.input("stop_counts"));
  const int32_t* ids = call.input("sorted_shortlist_token_ids").data<int32_t>();
  const int K = call.template_int("K");
  const int width = call.template_int("MaxStopTokens");
  const int rows = GridRows(call);
  WithFloatType(call.template_dtype("InT"), [&](auto tag) {
    using T = decltype(tag);
    const T* logprobs = call.input("sorted_shortlist_logprobs").data<T>();
    const T* noise = call.input("gumbel_noise").data<T>();
    std::vector<float> v(K), g(K);
    std::vector<int32_t> id(K);
    for (int b = 0; b < rows; ++b) {
      const size_t base = static_cast<size_t>(b) * K;
      const int top_k = std::clamp(top_ks[b], 0, K);
      const int keep = std::min(std::max(keeps[b], 1), top_k);
      for (int i = 0; i < K; ++i) {
        const bool in = i < top_k;
        v[i] = in ? static_cast<float>(logprobs[base + i]) : kNegInf;
        g[i] = in ? static_cast<float>(noise[base + i]) : kNegInf;
        id[i] = in ? ids[base + i] : 0;
      }
      float mass = 0;
      for (int i = 0; i < top_k; ++i) {
        if (std::isfinite(v[i])) mass += std::exp(v[i]);
      }
      const float p = top_ps[b], m = min_ps[b], T_ = temps[b];
      const bool top_p_on = p > 0 && p < 1;
      const bool min_p_on = m > 0;
      const float top_p_threshold = mass - p;
      const float min_p_threshold = (min_p_on && top_k > 0) ? v[0] + std::log(m) : kNegInf;
      float prefix = 0, best = kNegInf;
      int best_index = 0;
      for (int i = 0; i < top_k; ++i) {
        const bool finite = std::isfinite(v[i]);
        bool kept = finite;
        if (kept && top_p_on) kept = mass - prefix > top_p_threshold;
        if (kept && min_p_on && i >= keep) kept = v[i] >= min_p_threshold;
        if (kept) {
          const float score = T_ != 0 ? v[i] / T_ + g[i] : v[i];
          if (score > best) {
            best = score;
            best_index = i;
          }
        }
        if (finite) prefix += std::exp(v[i]);
      }
      WriteFusedRow(call, b, K > 0 ? id[best_index] : 0, stop_ids, counts, width);
    }
  });
}

}  // namespace

void RegisterSamplerKernels() {
  mx::fast::register_kernel("sampler_history_penalties", HistoryPenalties);
  mx::fast::register_kernel("sampler_gumbel_select", GumbelSelect);
  mx::fast::register_kernel("sampler_topk_shortlist_stage1", TopKStage1);
  mx::fast::register_kernel("sampler_topk_shortlist_stage2", TopKStage2);
  mx::fast::register_kernel("sampler_topk_uniform_shortlist", TopKUniform);
  mx::fast::register_kernel("sampler_topk_pivot_shortlist", TopKPivot);
  mx::fast::register_kernel("sampler_topp_sorted_shortlist", TopPSortedShortlist);
  mx::fast::register_kernel("sampler_min_p", MinP);
  mx::fast::register_kernel("experimental_fused_sample_and_stop", FusedSampleAndStop);
  mx::fast::register_kernel("experimental_fused_sample_shortlist_and_stop", FusedShortlistSampleAndStop);
  mx::fast::register_kernel("experimental_fused_filtered_shortlist_sample_and_stop",
                            FusedFilteredShortlistSampleAndStop);
}

}  // namespace vez::generation
