#include "vez/ple/revision.h"

#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <utility>

#include "mlx/mlx.h"
#include "vez/core/json.h"
#include "vez/weights/affine_quantized_cache.h"
#include "vez/weights/revision_files.h"

namespace vez::ple {

namespace json = vez::core::json;
namespace rf = vez::weights::revision;

namespace {

constexpr rf::RevisionWording kWording{
    "RudevEZU",
    "Unsupported RudevEZU tensor index format_version",
    "RudevEZU tensor index has an invalid tensor table size",
    true,
    "; inference currently supports bfloat16 and float32 revisions",
    "RudevEZU logical tensor bytes exceed configured limit",
    true,
};

constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();

RudevEzuConfig ParseConfigText(const std::string& text, const std::string& path) {
  const json::Value v = json::Parse(text);
  RudevEzuConfig c;
  c.adapter_name = rf::RequireString(v, "adapter_name", path, kWording);
  c.vocab_size = rf::RequireSize(v, "vocab_size", path, kWording);
  c.hidden_size = rf::RequireSize(v, "hidden_size", path, kWording);
  c.num_hidden_layers = rf::RequireSize(v, "num_hidden_layers", path, kWording);
  c.ple_dim = rf::RequireSize(v, "ple_dim", path, kWording);
  c.factor_rank = rf::RequireSize(v, "factor_rank", path, kWording);
  c.storage_mode = rf::RequireString(v, "storage_mode", path, kWording);
  c.granularity = rf::RequireString(v, "granularity", path, kWording);
  c.fusion_mode = v.Find("fusion_mode") != nullptr ? rf::RequireString(v, "fusion_mode", path, kWording) : "gated";
  c.activation = rf::RequireString(v, "activation", path, kWording);
  const json::Value& norm = rf::RequireMember(v, "use_rms_norm", path, kWording);
  if (!norm.IsBool()) throw std::runtime_error("RudevEZU JSON member use_rms_norm must be boolean");
  c.use_rms_norm = norm.AsBool();
  const json::Value& eps = rf::RequireMember(v, "rms_norm_eps", path, kWording);
  const double e = eps.IsDouble() || eps.IsInt64() ? eps.AsDouble() : std::nan("");
  if (!(e > 0) || !std::isfinite(e)) {
    throw std::runtime_error("RudevEZU JSON member rms_norm_eps must be positive and finite");
  }
  c.rms_norm_eps = static_cast<float>(e);
  if (c.storage_mode != "factorized") {
    throw std::runtime_error("RudevEZU inference currently supports storage_mode=factorized, got " + c.storage_mode);
  }
  if (c.granularity != "block") {
    throw std::runtime_error("Qwen3.5 RudevEZU inference currently supports granularity=block, got " + c.granularity);
  }
  if (c.fusion_mode == "direct") {
    if (c.activation != "none") throw std::runtime_error("Direct RudevEZU requires activation=none");
  } else if (c.fusion_mode == "gated") {
    if (c.activation != "silu" && c.activation != "gelu") {
      throw std::runtime_error("Unsupported RudevEZU activation: " + c.activation);
    }
  } else {
    throw std::runtime_error("Unsupported RudevEZU fusion_mode: " + c.fusion_mode);
  }
  return c;
}

RudevEzuSite ParseSite(const std::string& name, uint64_t num_hidden_layers) {
  static const std::string prefix = "layer.", suffix = ".block";
  if (name.rfind(prefix, 0) != 0 || name.size() < suffix.size() ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    throw std::runtime_error("Unsupported RudevEZU site " + name + "; Qwen3.5 inference currently requires layer.<index>.block");
  }
  if (name.size() <= prefix.size() + suffix.size()) throw std::runtime_error("Invalid RudevEZU block site name: " + name);
  const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  uint64_t layer = 0;
  bool overflow = false;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') throw std::runtime_error("Invalid RudevEZU block site name: " + name);
    const uint64_t d = static_cast<uint64_t>(ch - '0');
    if (layer > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
    layer = layer * 10 + d;
  }
  if (overflow || layer >= num_hidden_layers) {
    throw std::runtime_error("RudevEZU site layer index is outside model depth: " + name);
  }
  return {name, layer};
}

std::vector<RudevEzuSite> ParseSitesText(const std::string& text, uint64_t num_hidden_layers) {
  const json::Value v = json::Parse(text);
  if (!v.IsArray() || v.AsArray().empty()) throw std::runtime_error("RudevEZU sites.json must be a non-empty array");
  std::vector<RudevEzuSite> sites;
  std::set<std::string> names;
  std::set<uint64_t> layers;
  for (const json::Value& entry : v.AsArray()) {
    if (!entry.IsString()) throw std::runtime_error("RudevEZU sites.json values must be strings");
    RudevEzuSite site = ParseSite(entry.AsString(), num_hidden_layers);
    if (!names.insert(site.name).second || !layers.insert(site.layer_index).second) {
      throw std::runtime_error("RudevEZU sites.json contains a duplicate site");
    }
    if (!sites.empty() && site.layer_index <= sites.back().layer_index) {
      throw std::runtime_error("RudevEZU sites.json must follow strict decoder execution order");
    }
    sites.push_back(std::move(site));
  }
  return sites;
}

// The tensors after the two bank factors, in the order they are read, with their shapes.
std::vector<std::pair<std::string, std::vector<uint64_t>>> RouterAndBranchTensors(const RudevEzuConfig& c, uint64_t s) {
  const uint64_t h = c.hidden_size, p = c.ple_dim;
  std::vector<std::pair<std::string, std::vector<uint64_t>>> out;
  out.push_back({kContextProjectionName, {p * s, h}});
  out.push_back({kContextNormName, {p}});
  if (c.fusion_mode == "direct") {
    out.push_back({kDirectOutputName, {s, h, p}});
    out.push_back({kDirectNormName, {s, h}});
    for (uint64_t i = 0; i < s; ++i) out.push_back({DirectScaleName(i), {}});
    return out;
  }
  for (uint64_t i = 0; i < s; ++i) {
    out.push_back({BranchTensorName(i, "gate.weight"), {p, h}});
    out.push_back({BranchTensorName(i, "output.weight"), {h, p}});
    if (c.use_rms_norm) out.push_back({BranchTensorName(i, "norm.weight"), {h}});
    out.push_back({BranchTensorName(i, "residual_scale"), {}});
  }
  return out;
}

std::shared_ptr<const FactorizedCpuBank> BuildBank(const RudevEzuRevision& r) {
  const RudevEzuConfig& c = r.config;
  return std::make_shared<const FactorizedCpuBank>(c.vocab_size, r.sites.size(), c.factor_rank, c.ple_dim,
                                                   r.Tensor(kTokenFactorsName).ToFloat32(),
                                                   r.Tensor(kSiteFactorsName).ToFloat32());
}

RudevEzuRevision LoadFolder(const std::filesystem::path& folder, const RudevEzuRevisionLoadOptions& options) {
  const std::string manifest_path = (folder / "manifest.json").string();
  const json::Value manifest = json::Parse(rf::ReadTextFile(manifest_path, kUnlimited, kWording));
  if (rf::RequireString(manifest, "format", manifest_path, kWording) != "rudevezu") {
    throw std::runtime_error("Unsupported RudevEZU adapter manifest format");
  }
  if (!rf::IsInteger(manifest.Find("format_version"), 1)) {
    throw std::runtime_error("Unsupported RudevEZU adapter manifest version");
  }
  const auto config_path = folder / "adapter_config.json";
  RudevEzuConfig config = ParseConfigText(rf::ReadTextFile(config_path, kUnlimited, kWording), config_path.string());
  std::vector<RudevEzuSite> sites =
      ParseSitesText(rf::ReadTextFile(folder / "sites.json", kUnlimited, kWording), config.num_hidden_layers);
  if (!rf::IsInteger(manifest.Find("site_count"), static_cast<int64_t>(sites.size()))) {
    throw std::runtime_error("RudevEZU manifest site_count does not match sites.json");
  }
  if (rf::RequireString(manifest, "storage_mode", manifest_path, kWording) != config.storage_mode) {
    throw std::runtime_error("RudevEZU manifest/config storage mode mismatch");
  }
  const auto index = rf::ReadTensorIndex(
      folder, {options.max_index_bytes, options.max_tensor_count, options.max_tensor_bytes}, kWording);

  const auto read = [&](const std::string& name) {
    const auto it = index.find(name);
    if (it == index.end()) throw std::runtime_error("RudevEZU revision is missing tensor: " + name);
    return HostTensor{static_cast<HostTensor::DType>(it->second.dtype), it->second.shape,
                      rf::ReadTensorBytes(folder, name, it->second, kWording)};
  };
  const auto require_shape = [](const HostTensor& t, const std::string& name, const std::vector<uint64_t>& shape) {
    if (t.shape != shape) throw std::runtime_error("RudevEZU tensor shape mismatch: " + name);
  };
  const uint64_t s = sites.size();
  HostTensor token_factors = read(kTokenFactorsName);
  HostTensor site_factors = read(kSiteFactorsName);
  require_shape(token_factors, kTokenFactorsName, {config.vocab_size, config.factor_rank});
  require_shape(site_factors, kSiteFactorsName, {s, config.factor_rank, config.ple_dim});

  RudevEzuRevision revision;
  revision.config = std::move(config);
  revision.sites = std::move(sites);
  revision.accelerator_tensors.emplace(kTokenFactorsName, std::move(token_factors));
  revision.accelerator_tensors.emplace(kSiteFactorsName, std::move(site_factors));
  if (options.build_cpu_bank) revision.cpu_bank = BuildBank(revision);
  for (const auto& [name, shape] : RouterAndBranchTensors(revision.config, s)) {
    HostTensor t = read(name);
    require_shape(t, name, shape);
    revision.accelerator_tensors.emplace(name, std::move(t));
  }
  return revision;
}

RudevEzuRevision LoadVez(const std::filesystem::path& path, const RudevEzuRevisionLoadOptions& options) {
  const weights::AffineQuantizedCache cache(path, true);
  const auto config_text = cache.LoadTextBlob("rudevezu/adapter_config.json");
  const auto sites_text = cache.LoadTextBlob("rudevezu/sites.json");
  const auto manifest_text = cache.LoadTextBlob("rudevezu/manifest.json");
  if (!config_text || !sites_text || !manifest_text) {
    throw std::runtime_error("RudevEZU VEZ is missing adapter_config/sites/manifest text blobs: " + path.string());
  }
  RudevEzuConfig config = ParseConfigText(*config_text, path.string());
  std::vector<RudevEzuSite> sites = ParseSitesText(*sites_text, config.num_hidden_layers);
  const json::Value manifest = json::Parse(*manifest_text);
  if (rf::RequireString(manifest, "format", path.string(), kWording) != "rudevezu") {
    throw std::runtime_error("Unsupported RudevEZU adapter manifest format in VEZ");
  }
  if (!rf::IsInteger(manifest.Find("site_count"), static_cast<int64_t>(sites.size()))) {
    throw std::runtime_error("RudevEZU VEZ manifest site_count does not match sites");
  }

  RudevEzuRevision revision;
  revision.config = std::move(config);
  revision.sites = std::move(sites);
  const uint64_t s = revision.sites.size();
  const RudevEzuConfig& c = revision.config;
  auto tensors = RouterAndBranchTensors(c, s);
  tensors.insert(tensors.begin(), {{kTokenFactorsName, {c.vocab_size, c.factor_rank}},
                                   {kSiteFactorsName, {s, c.factor_rank, c.ple_dim}}});
  for (const auto& [name, shape] : tensors) {
    const auto array = cache.LoadDenseArray(name);
    if (!array) throw std::runtime_error("RudevEZU VEZ is missing dense tensor: " + name);
    mlx::core::eval(*array);
    auto copy = rf::CopyDenseArray(*array);
    if (!copy) throw std::runtime_error("RudevEZU VEZ tensor has unsupported dtype: " + name);
    if (copy->shape != shape) throw std::runtime_error("RudevEZU VEZ tensor shape mismatch: " + name);
    revision.accelerator_tensors.emplace(
        name, HostTensor{static_cast<HostTensor::DType>(copy->dtype), std::move(copy->shape), std::move(copy->bytes)});
  }
  if (options.build_cpu_bank) revision.cpu_bank = BuildBank(revision);
  return revision;
}

}  // namespace

uint64_t HostTensor::element_count() const { return rf::CheckedProduct(shape, "HostTensor", kWording); }

std::vector<float> HostTensor::ToFloat32() const {
  if (dtype != DType::BFloat16 && dtype != DType::Float32) throw std::logic_error("Unsupported RudevEZU tensor dtype enum");
  const uint64_t count = element_count();
  const auto stored = static_cast<rf::StoredDtype>(dtype);
  if (count > bytes.size() || bytes.size() != count * rf::StoredWidth(stored)) {
    throw std::runtime_error("HostTensor storage size does not match its shape/dtype");
  }
  return rf::WidenToFloat32(stored, bytes, count);
}

const HostTensor& RudevEzuRevision::Tensor(std::string_view name) const {
  const auto it = accelerator_tensors.find(name);
  if (it == accelerator_tensors.end()) {
    throw std::out_of_range("RudevEZU accelerator tensor is absent: " + std::string(name));
  }
  return it->second;
}

std::string BranchTensorName(uint64_t site, const std::string& suffix) {
  return "branches." + std::to_string(site) + "." + suffix;
}

std::string DirectScaleName(uint64_t site) { return "direct_scales." + std::to_string(site); }

RudevEzuRevision LoadRudevEzuRevision(const std::filesystem::path& path, RudevEzuRevisionLoadOptions options) {
  if (std::filesystem::status(path).type() == std::filesystem::file_type::regular) return LoadVez(path, options);
  return LoadFolder(path, options);
}

}  // namespace vez::ple
