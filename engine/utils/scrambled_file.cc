#include "engine/utils/scrambled_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "engine/tools/log/log.h"

namespace engine::utils {

namespace {
// The scrambling byte: writer and reader must agree on it, and nothing else depends on it.
constexpr unsigned char kScrambleByte = 0xA7;
}  // namespace

std::string Scramble(std::string_view plain) {
  std::string out(plain);
  for (char& c : out) c = static_cast<char>(static_cast<unsigned char>(c) ^ kScrambleByte);
  out += kScrambleTrailer;
  return out;
}

std::string Unscramble(std::string_view data) {
  if (data.size() < kScrambleTrailer.size() || data.substr(data.size() - kScrambleTrailer.size()) != kScrambleTrailer) {
    return std::string(data);
  }
  std::string out(data.substr(0, data.size() - kScrambleTrailer.size()));
  for (char& c : out) c = static_cast<char>(static_cast<unsigned char>(c) ^ kScrambleByte);
  return out;
}

go::Error ReadEncryptedFile(const go::Context& ctx, const std::string& path, std::string* content) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  if (in) buf << in.rdbuf();
  if (!in || in.bad()) {
    go::Error err = go::Errorf("open %s: %s", path, std::strerror(errno ? errno : ENOENT));
    log::ErrorWithContextf(ctx, "failed to open %s: %+v", path, err);
    return err;
  }
  *content = Unscramble(buf.str());
  return go::Error();
}

go::Error ReadEncryptedYamlFile(const go::Context& ctx, const std::string& path, YAML::Node* node) {
  std::string content;
  if (go::Error err = ReadEncryptedFile(ctx, path, &content)) return err;
  try {
    *node = YAML::Load(content);
  } catch (const YAML::Exception& e) {
    go::Error err = go::New(std::string("yaml: ") + e.what());
    log::ErrorWithContextf(ctx, "failed to unmarshal yaml %s: %+v", path, err);
    return err;
  }
  return go::Error();
}

}  // namespace engine::utils
