// A handle on an object that can be built again after it was dropped: it keeps the loader that
// builds the object and loads it on first use. Copies of a handle share one state (the loaded
// object, its loader and a mutex), so several threads may hold copies.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace vez::core {

template <typename T>
class ReloadableModelHandle {
 public:
  using Loader = std::function<std::unique_ptr<T>()>;
  using Callback = std::function<void()>;

  // Throws std::invalid_argument "ReloadableModelHandle requires a loader" for an empty loader.
  // Nothing is loaded here.
  ReloadableModelHandle(Loader loader, Callback callback) : state_(MakeState(std::move(loader), std::move(callback))) {}

  // The loaded object, running the loader first when nothing is loaded. The reference stays valid
  // until Drop.
  T& Get() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->loaded) state_->loaded = state_->loader();
    if (!state_->loaded) throw std::runtime_error("ReloadableModelHandle loader returned no object");
    return *state_->loaded;
  }
  bool loaded() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->loaded != nullptr;
  }
  // Releases the loaded object; the next Get builds it again.
  void Drop() const {
    std::unique_ptr<T> released;
    std::lock_guard<std::mutex> lock(state_->mutex);
    released = std::move(state_->loaded);
  }

 private:
  struct State {
    std::mutex mutex;
    Loader loader;
    Callback callback;
    std::unique_ptr<T> loaded;
    bool flag = true;
    // Members end in reverse order: the loaded object first, then callback, loader and mutex.
  };

  static std::shared_ptr<State> MakeState(Loader loader, Callback callback) {
    if (!loader) throw std::invalid_argument("ReloadableModelHandle requires a loader");
    auto state = std::make_shared<State>();
    state->loader = std::move(loader);
    state->callback = std::move(callback);
    return state;
  }

  std::shared_ptr<State> state_;
};

}  // namespace vez::core
