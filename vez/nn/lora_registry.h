// Which adapter a request uses: a registry of adapter sets by name ("base" always means the base
// model), the calling thread's active adapter, and adapter sets that can be loaded again.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vez/core/reloadable_model_handle.h"
#include "vez/nn/lora_adapter_set.h"

namespace vez::nn {

inline constexpr std::string_view kBaseLoraName = "base";

// Does not own the sets; each must outlive its entry. No lock: the owner serialises changes.
class LoraAdapterRegistry {
 public:
  void Register(std::string name, const LoraAdapterSet* set);
  void Register(std::string name, const LoraAdapterSet& set);
  // "base" throws; an unknown name is ignored.
  void Remove(std::string_view name);
  const LoraAdapterSet* Find(std::string_view name) const;
  bool Contains(std::string_view name) const;
  // "base" for null; the first name in name order pointing at the set; empty when none does.
  std::optional<std::string_view> NameFor(const LoraAdapterSet* set) const;
  std::vector<std::string> Names() const;
  std::vector<const LoraAdapterSet*> AdapterSets() const;

 private:
  std::map<std::string, const LoraAdapterSet*, std::less<>> adapters_;
};

// The calling thread's choice: a set, the base model (a null set), or no choice at all.
void SetThreadLocalActiveLoraAdapter(const LoraAdapterSet* set);
void ClearThreadLocalActiveLoraAdapter();
bool HasThreadLocalActiveLoraAdapter();
const LoraAdapterSet* ThreadLocalActiveLoraAdapter();

// Sets the thread's choice for a scope and restores the previous one.
class ScopedThreadLocalLoraAdapter {
 public:
  explicit ScopedThreadLocalLoraAdapter(const LoraAdapterSet* set);
  ~ScopedThreadLocalLoraAdapter();
  ScopedThreadLocalLoraAdapter(const ScopedThreadLocalLoraAdapter&) = delete;
  ScopedThreadLocalLoraAdapter& operator=(const ScopedThreadLocalLoraAdapter&) = delete;

 private:
  const LoraAdapterSet* previous_;
  bool previous_has_;
};

struct GgufLoraAdapterSource {
  std::string path;
  std::optional<std::string> cache_path;
  float scale = 1.0f;
};

class ReloadableLoraAdapterSet : public core::ReloadableModelHandle<LoraAdapterSet> {
 public:
  explicit ReloadableLoraAdapterSet(std::function<std::unique_ptr<LoraAdapterSet>()> loader);
  // Each load reads the adapter (through its ".vez" cache when one is named) and evaluates it.
  static ReloadableLoraAdapterSet FromGguf(GgufLoraAdapterSource source);
};

}  // namespace vez::nn
