// A RudevEZU revision: a trained per-layer-embedding task adapter. For every targeted decoder
// block ("site") it adds a contribution computed from the input token ids through a factorized
// embedding bank, a context router and either gated branches or a direct projector.
//
// Written by tools outside the system as a revision folder ("manifest.json",
// "adapter_config.json", "sites.json", "index.json", "tensors.bin") or as a .vez weight cache with
// the three JSON texts under "rudevezu/" and every required tensor as a dense array.
// LoadRudevEzuRevision validates either form and returns host copies of the required tensors and,
// on request, the float32 factor bank for CPU lookups; nothing partial is ever returned.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vez/ple/cpu_lookup.h"

namespace vez::ple {

struct RudevEzuRevisionLoadOptions {
  // The three limits apply to the folder form only.
  uint64_t max_index_bytes = 16777216;
  uint64_t max_tensor_count = 100000;
  uint64_t max_tensor_bytes = 8589934592ull;
  bool build_cpu_bank = true;
};

struct RudevEzuConfig {
  std::string adapter_name;
  uint64_t vocab_size = 0;         // V
  uint64_t hidden_size = 0;        // H
  uint64_t num_hidden_layers = 0;  // L
  uint64_t ple_dim = 0;            // P
  uint64_t factor_rank = 0;        // R
  std::string storage_mode;        // "factorized"
  std::string granularity;         // "block"
  std::string fusion_mode;         // "gated" or "direct"
  std::string activation;          // "silu" or "gelu" when gated, "none" when direct
  bool use_rms_norm = false;       // gated branches carry a norm weight
  float rms_norm_eps = 0;          // positive and finite
};

struct RudevEzuSite {
  std::string name;  // as written, "layer.<digits>.block"
  uint64_t layer_index = 0;
};

// A tensor in host memory: little-endian, row-major elements exactly as stored.
struct HostTensor {
  enum class DType : uint8_t { BFloat16 = 0, Float32 = 1 };
  DType dtype = DType::Float32;
  std::vector<uint64_t> shape;
  std::vector<uint8_t> bytes;

  uint64_t element_count() const;
  // float32 copied, bfloat16 widened exactly.
  std::vector<float> ToFloat32() const;
};

struct RudevEzuRevision {
  RudevEzuConfig config;
  std::vector<RudevEzuSite> sites;  // strictly increasing layer_index
  std::shared_ptr<const FactorizedCpuBank> cpu_bank;  // only with build_cpu_bank
  std::map<std::string, HostTensor, std::less<>> accelerator_tensors;

  // std::out_of_range "RudevEZU accelerator tensor is absent: <name>" when missing.
  const HostTensor& Tensor(std::string_view name) const;
};

// Names of the required tensors; i is the site's position in "sites.json".
inline constexpr const char* kTokenFactorsName = "input_router.bank.token_factors.weight";   // [V, R]
inline constexpr const char* kSiteFactorsName = "input_router.bank.site_factors";           // [S, R, P]
inline constexpr const char* kContextProjectionName = "input_router.context_projection.weight";  // [S·P, H]
inline constexpr const char* kContextNormName = "input_router.context_norm.weight";         // [P]
inline constexpr const char* kDirectOutputName = "direct_projector.output.weight";          // [S, H, P]
inline constexpr const char* kDirectNormName = "direct_projector.norm.weight";              // [S, H]
// "branches.<i>.<suffix>": gate.weight [P, H], output.weight [H, P], norm.weight [H],
// residual_scale [].
std::string BranchTensorName(uint64_t site, const std::string& suffix);
std::string DirectScaleName(uint64_t site);  // "direct_scales.<i>" []

// A regular file is read as a .vez cache, anything else (a missing path too) as a folder.
RudevEzuRevision LoadRudevEzuRevision(const std::filesystem::path& path, RudevEzuRevisionLoadOptions options);

}  // namespace vez::ple
