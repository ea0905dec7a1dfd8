// The supervised programs' process instances. Kept with the router record, which holds them for
// the engine control client, rather than with the supervision that fills them in.
#include <string>

#include "engine/functions/zudivi/supervisor.h"
#include "engine/utils/uuid.h"

namespace engine::zudivi {

void ProcessInstances::Started(const std::string& program, pid_t pid) {
  std::lock_guard<std::mutex> lock(mu_);
  instances_[program] = std::to_string(pid) + ":" + engine::utils::GenID();
}

void ProcessInstances::Exited(const std::string& program, pid_t pid) {
  (void)pid;
  std::lock_guard<std::mutex> lock(mu_);
  instances_.erase(program);
}

std::string ProcessInstances::Get(const std::string& program) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = instances_.find(program);
  return it == instances_.end() ? std::string() : it->second;
}

}  // namespace engine::zudivi
