// The home folder of the effective user.
#include "platform/macos/user_home.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace zelkor::macos {

std::optional<std::string> EffectiveUserHome() {
  if (const char* test_home = std::getenv("ZELKOR_TEST_HOME"); test_home != nullptr && *test_home != '\0') {
    return std::string(test_home);
  }
  constexpr size_t kFirst = 16 * 1024, kLast = 1024 * 1024;
  for (size_t size = kFirst; size <= kLast; size *= 2) {
    std::vector<char> buffer(size);
    passwd entry{};
    passwd* result = nullptr;
    const int rc = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &result);
    if (rc == ERANGE) continue;
    if (rc != 0 || result == nullptr || result->pw_dir == nullptr || result->pw_dir[0] == '\0') return std::nullopt;
    return std::string(result->pw_dir);
  }
  return std::nullopt;
}

}  // namespace zelkor::macos
