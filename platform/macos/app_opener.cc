#include "platform/macos/app_opener.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>

#include "platform/macos/property_list.h"

extern char** environ;

namespace zelkor::macos {
namespace {

struct OpenRequest {
  std::string bundle;
  std::optional<std::string> url;
};

std::optional<OpenRequest> ParseArguments(const std::vector<std::string>& args) {
  std::size_t i = 0;
  bool background = i < args.size() && args[i] == "-g";
  if (background) ++i;
  if (i + 2 > args.size() || args[i] != "-a" || args[i + 1].empty()) return std::nullopt;
  OpenRequest request{args[i + 1], std::nullopt};
  i += 2;
  if (i < args.size()) {
    if (background || i + 1 != args.size()) return std::nullopt;
    request.url = args[i];
  }
  return request;
}

// The environment of this process without the variables named in `unset`.
std::vector<std::string> Environment(const std::vector<std::string>& unset) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (std::find(unset.begin(), unset.end(), name) == unset.end()) out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

int OpenApplication(const std::vector<std::string>& args, const std::vector<std::string>& unset_env) {
  auto request = ParseArguments(args);
  if (!request) return EINVAL;
  auto info = ReadPropertyListAsJson(request->bundle + "/Contents/Info.plist");
  if (!info || !info->is_object() || !info->contains("CFBundleExecutable") ||
      !(*info)["CFBundleExecutable"].is_string()) {
    return ENOEXEC;
  }
  std::string name = (*info)["CFBundleExecutable"].get<std::string>();
  if (name.empty() || name.find('/') != std::string::npos) return ENOEXEC;
  std::string executable = request->bundle + "/Contents/MacOS/" + name;

  std::vector<std::string> argv_text = {executable};
  if (request->url) argv_text.push_back(*request->url);
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = Environment(unset_env);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A session of its own: the application outlives whoever asked for it.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  int error = posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return error;
  std::thread([pid] {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return 0;
}

}  // namespace zelkor::macos
