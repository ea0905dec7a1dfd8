#include "vez/gdn_state/revision.h"

#include <limits>
#include <set>
#include <stdexcept>

#include "mlx/mlx.h"
#include "vez/core/json.h"
#include "vez/weights/affine_quantized_cache.h"
#include "vez/weights/revision_files.h"

namespace vez::gdn_state {

namespace json = vez::core::json;
namespace rf = vez::weights::revision;

namespace {

constexpr rf::RevisionWording kWording{
    "GDN-state",
    "Unsupported GDN-state tensor index version",
    "GDN-state tensor index has an invalid tensor table",
    false,
    "",
    "GDN-state tensors exceed configured byte limit",
    false,
};

constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();

GdnStateConfig ParseConfigText(const std::string& text, const std::string& path) {
  const json::Value v = json::Parse(text);
  GdnStateConfig config;
  config.adapter_name = rf::RequireString(v, "adapter_name", path, kWording);
  config.parameter_dtype = rf::RequireString(v, "parameter_dtype", path, kWording);
  config.selected_layers = rf::RequireString(v, "selected_layers", path, kWording);
  const json::Value& enabled = rf::RequireMember(v, "enabled", path, kWording);
  if (!enabled.IsBool()) throw std::runtime_error("GDN-state JSON member enabled must be boolean");
  config.enabled = enabled.AsBool();
  if (config.adapter_name.empty()) throw std::runtime_error("GDN-state adapter_name must not be empty");
  if (config.parameter_dtype != "float32" && config.parameter_dtype != "bfloat16") {
    throw std::runtime_error("Unsupported GDN-state parameter_dtype: " + config.parameter_dtype);
  }
  if (!config.enabled) throw std::runtime_error("Cannot load a disabled GDN-state revision");
  return config;
}

std::vector<GdnStateSite> ParseSitesText(const std::string& text, const std::string& path) {
  const json::Value v = json::Parse(text);
  if (!v.IsArray() || v.AsArray().empty()) throw std::runtime_error("GDN-state sites.json must be a non-empty array");
  std::vector<GdnStateSite> sites;
  std::set<std::string> names;
  std::set<uint64_t> layers;
  for (const json::Value& entry : v.AsArray()) {
    if (!entry.IsObject()) throw std::runtime_error("GDN-state sites.json entries must be objects");
    GdnStateSite site;
    site.name = rf::RequireString(entry, "name", path, kWording);
    const json::Value& layer = rf::RequireMember(entry, "layer_index", path, kWording);
    if (!layer.IsInt64() || layer.AsInt64() < 0) {
      throw std::runtime_error("GDN-state JSON member layer_index must be a non-negative integer");
    }
    site.layer_index = static_cast<uint64_t>(layer.AsInt64());
    site.num_value_heads = rf::RequireSize(entry, "num_value_heads", path, kWording);
    site.key_head_dim = rf::RequireSize(entry, "key_head_dim", path, kWording);
    site.value_head_dim = rf::RequireSize(entry, "value_head_dim", path, kWording);
    if (site.name != "layer." + std::to_string(site.layer_index) + ".linear_attn.recurrent_state") {
      throw std::runtime_error("GDN-state site name/layer mismatch: " + site.name);
    }
    if (!names.insert(site.name).second || !layers.insert(site.layer_index).second) {
      throw std::runtime_error("GDN-state sites.json contains a duplicate site");
    }
    if (!sites.empty() && site.layer_index <= sites.back().layer_index) {
      throw std::runtime_error("GDN-state sites.json must follow strict decoder execution order");
    }
    sites.push_back(std::move(site));
  }
  return sites;
}

void ValidateManifestText(const std::string& text, const std::string& path, const GdnStateConfig& config,
                          size_t site_count) {
  const json::Value v = json::Parse(text);
  if (rf::RequireString(v, "format", path, kWording) != "rudevezu-gdn-state") {
    throw std::runtime_error("Unsupported GDN-state manifest format");
  }
  if (!rf::IsInteger(v.Find("format_version"), 1)) throw std::runtime_error("Unsupported GDN-state manifest version");
  if (rf::RequireString(v, "adapter_name", path, kWording) != config.adapter_name) {
    throw std::runtime_error("GDN-state manifest/config adapter name mismatch");
  }
  if (site_count == 0 || !rf::IsInteger(v.Find("site_count"), static_cast<int64_t>(site_count))) {
    throw std::runtime_error("GDN-state manifest site_count does not match sites");
  }
}

std::vector<uint64_t> SiteShape(const GdnStateSite& site) {
  return {site.num_value_heads, site.key_head_dim, site.value_head_dim};
}

GdnStateRevision LoadFolder(const std::filesystem::path& folder, const GdnStateRevisionLoadOptions& options) {
  const auto config_path = folder / "adapter_config.json";
  GdnStateConfig config = ParseConfigText(rf::ReadTextFile(config_path, kUnlimited, kWording), config_path.string());
  const auto sites_path = folder / "sites.json";
  std::vector<GdnStateSite> sites = ParseSitesText(rf::ReadTextFile(sites_path, kUnlimited, kWording), sites_path.string());
  const auto manifest_path = folder / "manifest.json";
  ValidateManifestText(rf::ReadTextFile(manifest_path, kUnlimited, kWording), manifest_path.string(), config,
                       sites.size());
  const auto index = rf::ReadTensorIndex(
      folder, {options.max_index_bytes, options.max_tensor_count, options.max_tensor_bytes}, kWording);

  GdnStateRevision revision;
  revision.config = std::move(config);
  revision.sites = std::move(sites);
  for (size_t i = 0; i < revision.sites.size(); ++i) {
    const std::string name = TensorName(i);
    const auto it = index.find(name);
    if (it == index.end()) throw std::runtime_error("GDN-state revision is missing tensor: " + name);
    HostTensor tensor;
    tensor.dtype = static_cast<HostTensor::DType>(it->second.dtype);
    tensor.shape = it->second.shape;
    tensor.bytes = rf::ReadTensorBytes(folder, name, it->second, kWording);
    if (tensor.shape != SiteShape(revision.sites[i])) throw std::runtime_error("GDN-state tensor shape mismatch: " + name);
    revision.tensors.emplace(name, std::move(tensor));
  }
  return revision;
}

GdnStateRevision LoadVez(const std::filesystem::path& path, const GdnStateRevisionLoadOptions& options) {
  const weights::AffineQuantizedCache cache(path, true);
  const auto config_text = cache.LoadTextBlob("gdn_state/adapter_config.json");
  const auto sites_text = cache.LoadTextBlob("gdn_state/sites.json");
  const auto manifest_text = cache.LoadTextBlob("gdn_state/manifest.json");
  if (!config_text || !sites_text || !manifest_text) {
    throw std::runtime_error("GDN-state VEZ is missing adapter_config/sites/manifest text blobs: " + path.string());
  }
  GdnStateConfig config = ParseConfigText(*config_text, path.string());
  std::vector<GdnStateSite> sites = ParseSitesText(*sites_text, path.string());
  if (sites.size() > options.max_tensor_count) throw std::runtime_error("GDN-state VEZ exceeds configured tensor count");
  ValidateManifestText(*manifest_text, path.string(), config, sites.size());

  GdnStateRevision revision;
  revision.config = std::move(config);
  revision.sites = std::move(sites);
  uint64_t total = 0;
  for (size_t i = 0; i < revision.sites.size(); ++i) {
    const std::string name = TensorName(i);
    const auto array = cache.LoadDenseArray(name);
    if (!array) throw std::runtime_error("GDN-state VEZ is missing dense tensor: " + name);
    mlx::core::eval(*array);
    auto copy = rf::CopyDenseArray(*array);
    if (!copy) throw std::runtime_error("GDN-state VEZ tensor has unsupported dtype: " + name);
    if (copy->shape != SiteShape(revision.sites[i])) throw std::runtime_error("GDN-state tensor shape mismatch: " + name);
    const uint64_t size = copy->bytes.size();
    if (size > options.max_tensor_bytes || options.max_tensor_bytes - size < total) {
      throw std::runtime_error("GDN-state VEZ exceeds configured tensor bytes");
    }
    revision.tensors.emplace(name, HostTensor{static_cast<HostTensor::DType>(copy->dtype), std::move(copy->shape),
                                              std::move(copy->bytes)});
    total += size;
  }
  return revision;
}

}  // namespace

uint64_t HostTensor::element_count() const { return rf::CheckedProduct(shape, "HostTensor", kWording); }

std::vector<float> HostTensor::ToFloat32() const {
  const uint64_t count = element_count();
  const auto stored = static_cast<rf::StoredDtype>(dtype);
  if (count > bytes.size() || bytes.size() != count * rf::StoredWidth(stored)) {
    throw std::runtime_error("GDN-state tensor storage size does not match shape/dtype");
  }
  return rf::WidenToFloat32(stored, bytes, count);
}

const HostTensor& GdnStateRevision::Tensor(uint64_t i) const {
  if (i >= sites.size()) throw std::out_of_range("GDN-state site index is out of range");
  const std::string name = TensorName(i);
  const auto it = tensors.find(name);
  if (it == tensors.end()) throw std::out_of_range("GDN-state tensor is absent: " + name);
  return it->second;
}

std::string TensorName(uint64_t site_position) { return "states." + std::to_string(site_position) + ".recurrent_state"; }

GdnStateRevision LoadGdnStateRevision(const std::filesystem::path& path, GdnStateRevisionLoadOptions options) {
  if (std::filesystem::status(path).type() == std::filesystem::file_type::regular) return LoadVez(path, options);
  return LoadFolder(path, options);
}

}  // namespace vez::gdn_state
