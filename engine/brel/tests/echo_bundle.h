// A program folder for tests that run the engine with --databridge: a link of brel beside
// vorn_r0 and vorn_echo copies named after every model service, with their configuration files
// and the package list, so that model calls of the engine cross zudivi and the real router to
// the echo copies. Each copy's data folder is "<engine's appdata>/zudivi_services/<program>", where the echo
// service reads "embeddings.json" and "script.json".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace engine::testing {

class EchoBundle {
 public:
  // Lays the bundle out under `root` ("b" programs, "pkg" packages, "t" temporary folder); with
  // `real_b4` the control plane is the real `vorn_b4`, not an echo copy.
  explicit EchoBundle(std::string root, bool real_b4 = false);

  const std::string& root() const { return root_; }
  std::string Brel() const { return root_ + "/b/brel"; }
  std::string PackageList() const { return root_ + "/pkg/package.json"; }

  // Starts brel with `args` after "--appconfig <package list> --apptools <tools>" (links to the
  // system's ffmpeg and ffprobe under the media tools' names), TMPDIR in the bundle's "t"
  // folder, the vector extensions' folder and `env` in its environment.
  std::unique_ptr<zelkor::testing::Process> Launch(const std::vector<std::string>& args,
                                                   const std::vector<std::string>& env = {}) const;
  // Launch with "--host <socket> --appdata <appdata> --analysis-mode local --databridge", then
  // waits until the engine serves.
  std::unique_ptr<zelkor::testing::Process> StartDataBridge(const std::string& socket, const std::string& appdata,
                                                            const std::vector<std::string>& env = {}) const;

 private:
  std::string root_;
};

// The model programs of the bundle.
const std::vector<std::string>& EchoPrograms();

}  // namespace engine::testing
