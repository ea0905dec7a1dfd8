#include "vez/core/read_file.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vez::core {

std::string ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Failed to open file: " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace vez::core
