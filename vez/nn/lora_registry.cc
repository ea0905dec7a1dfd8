#include "vez/nn/lora_registry.h"

#include <set>
#include <stdexcept>

#include "vez/weights/affine_quantized_cache.h"

namespace vez::nn {

void LoraAdapterRegistry::Register(std::string name, const LoraAdapterSet* set) {
  if (name.empty()) throw std::runtime_error("LoRA registry name must not be empty");
  if (name == kBaseLoraName) throw std::runtime_error("LoRA registry name 'base' is reserved");
  if (set == nullptr) throw std::runtime_error("LoRA registry adapter pointer must not be null");
  adapters_[std::move(name)] = set;
}

void LoraAdapterRegistry::Register(std::string name, const LoraAdapterSet& set) { Register(std::move(name), &set); }

void LoraAdapterRegistry::Remove(std::string_view name) {
  if (name == kBaseLoraName) throw std::runtime_error("LoRA registry cannot remove reserved base adapter");
  auto it = adapters_.find(name);
  if (it != adapters_.end()) adapters_.erase(it);
}

const LoraAdapterSet* LoraAdapterRegistry::Find(std::string_view name) const {
  if (name == kBaseLoraName) return nullptr;
  auto it = adapters_.find(name);
  return it == adapters_.end() ? nullptr : it->second;
}

bool LoraAdapterRegistry::Contains(std::string_view name) const {
  return name == kBaseLoraName || adapters_.find(name) != adapters_.end();
}

std::optional<std::string_view> LoraAdapterRegistry::NameFor(const LoraAdapterSet* set) const {
  if (set == nullptr) return kBaseLoraName;
  for (const auto& [name, entry] : adapters_) {
    if (entry == set) return std::string_view(name);
  }
  return std::nullopt;
}

std::vector<std::string> LoraAdapterRegistry::Names() const {
  std::vector<std::string> names{std::string(kBaseLoraName)};
  for (const auto& [name, _] : adapters_) names.push_back(name);
  return names;
}

std::vector<const LoraAdapterSet*> LoraAdapterRegistry::AdapterSets() const {
  std::vector<const LoraAdapterSet*> out;
  std::set<const LoraAdapterSet*> seen;
  for (const auto& [_, set] : adapters_) {
    if (seen.insert(set).second) out.push_back(set);
  }
  return out;
}

namespace {
thread_local const LoraAdapterSet* active_adapter = nullptr;
thread_local bool has_active_adapter = false;
}  // namespace

void SetThreadLocalActiveLoraAdapter(const LoraAdapterSet* set) {
  active_adapter = set;
  has_active_adapter = true;
}

void ClearThreadLocalActiveLoraAdapter() {
  active_adapter = nullptr;
  has_active_adapter = false;
}

bool HasThreadLocalActiveLoraAdapter() { return has_active_adapter; }

const LoraAdapterSet* ThreadLocalActiveLoraAdapter() { return active_adapter; }

ScopedThreadLocalLoraAdapter::ScopedThreadLocalLoraAdapter(const LoraAdapterSet* set)
    : previous_(active_adapter), previous_has_(has_active_adapter) {
  SetThreadLocalActiveLoraAdapter(set);
}

ScopedThreadLocalLoraAdapter::~ScopedThreadLocalLoraAdapter() {
  active_adapter = previous_has_ ? previous_ : nullptr;
  has_active_adapter = previous_has_;
}

ReloadableLoraAdapterSet::ReloadableLoraAdapterSet(std::function<std::unique_ptr<LoraAdapterSet>()> loader)
    : core::ReloadableModelHandle<LoraAdapterSet>(std::move(loader), {}) {}

ReloadableLoraAdapterSet ReloadableLoraAdapterSet::FromGguf(GgufLoraAdapterSource source) {
  return ReloadableLoraAdapterSet([source = std::move(source)]() {
    auto set = std::make_unique<LoraAdapterSet>();
    if (source.cache_path) {
      weights::AffineQuantizedCache cache(*source.cache_path, true);
      set->AddFromGguf(source.path, source.scale, &cache);
    } else {
      set->AddFromGguf(source.path, source.scale, nullptr);
    }
    set->EvalParameters();
    return set;
  });
}

}  // namespace vez::nn
