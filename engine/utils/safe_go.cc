#include "engine/utils/safe_go.h"

#include <exception>
#include <thread>

#include "engine/tools/log/log.h"

namespace engine::utils {

void SafeGo(const go::Context& ctx, std::function<void()> f) {
  std::thread([ctx, f = std::move(f)] {
    try {
      f();
    } catch (const std::exception& e) {
      log::ErrorWithContextf(ctx, "panic: %s", e.what());
    } catch (...) {
      log::ErrorWithContextf(ctx, "panic: unknown exception");
    }
  }).detach();
}

}  // namespace engine::utils
