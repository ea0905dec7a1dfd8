#include "common/config_text.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <yaml-cpp/yaml.h>

namespace {

constexpr uint32_t kDelta = 0x9e3779b9u;

// The built-in key, kept as two numbers rather than a byte string so that it is assembled at
// run time. Bytes are taken least significant first.
constexpr uint64_t kKeyLow = 0x6f3a1c5e92d4b807ULL;
constexpr uint64_t kKeyHigh = 0xa85d27e1c409f36bULL;

using Key = std::array<uint32_t, 4>;

Key key_words() {
  const std::array<uint8_t, 16> bytes = derive_config_xxtea_key_bytes();
  Key k{};
  for (int i = 0; i < 4; ++i) {
    k[i] = static_cast<uint32_t>(bytes[4 * i]) | (static_cast<uint32_t>(bytes[4 * i + 1]) << 8) |
           (static_cast<uint32_t>(bytes[4 * i + 2]) << 16) | (static_cast<uint32_t>(bytes[4 * i + 3]) << 24);
  }
  return k;
}

inline uint32_t mx(uint32_t sum, uint32_t y, uint32_t z, uint32_t p, uint32_t e, const Key& k) {
  return (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((sum ^ y) + (k[(p & 3) ^ e] ^ z));
}

// Corrected Block TEA over all of v as one block (v.size() >= 2).
void xxtea_encrypt_words(std::vector<uint32_t>& v, const Key& k) {
  const uint32_t n = static_cast<uint32_t>(v.size());
  uint32_t rounds = 6 + 52 / n;
  uint32_t sum = 0;
  uint32_t z = v[n - 1];
  while (rounds-- > 0) {
    sum += kDelta;
    const uint32_t e = (sum >> 2) & 3;
    uint32_t p = 0;
    for (; p < n - 1; ++p) {
      const uint32_t y = v[p + 1];
      z = v[p] += mx(sum, y, z, p, e, k);
    }
    const uint32_t y = v[0];
    z = v[n - 1] += mx(sum, y, z, p, e, k);
  }
}

void xxtea_decrypt_words(std::vector<uint32_t>& v, const Key& k) {
  const uint32_t n = static_cast<uint32_t>(v.size());
  const uint32_t rounds = 6 + 52 / n;
  uint32_t sum = rounds * kDelta;
  uint32_t y = v[0];
  for (uint32_t r = 0; r < rounds; ++r) {
    const uint32_t e = (sum >> 2) & 3;
    uint32_t p = n - 1;
    for (; p > 0; --p) {
      const uint32_t z = v[p - 1];
      y = v[p] -= mx(sum, y, z, p, e, k);
    }
    const uint32_t z = v[n - 1];
    y = v[0] -= mx(sum, y, z, p, e, k);
    sum -= kDelta;
  }
}

std::string format_config_decode_error(const std::string& path, const std::string& plain_error,
                                       const std::string& decrypt_error, const std::string& decrypted_error) {
  std::string out = "Config file '" + path + "' is not valid YAML and could not be decoded as XXTEA YAML.";
  out += " plain_yaml_error=" + plain_error;
  if (!decrypt_error.empty()) out += " decrypt_error=" + decrypt_error;
  if (!decrypted_error.empty()) out += " decrypted_yaml_error=" + decrypted_error;
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::array<uint8_t, 16> derive_config_xxtea_key_bytes() {
  std::array<uint8_t, 16> out{};
  const char* setting = std::getenv(kConfigKeyEnv);
  if (setting != nullptr && *setting != '\0') {
    const std::string_view hex(setting);
    bool ok = hex.size() == 32;
    for (size_t i = 0; ok && i < 16; ++i) {
      const int hi = hex_value(hex[2 * i]);
      const int lo = hex_value(hex[2 * i + 1]);
      if (hi < 0 || lo < 0) ok = false;
      else out[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    if (!ok) throw std::runtime_error(std::string(kConfigKeyEnv) + " must be 32 hexadecimal digits");
    return out;
  }
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<uint8_t>(kKeyLow >> (8 * i));
    out[8 + i] = static_cast<uint8_t>(kKeyHigh >> (8 * i));
  }
  return out;
}

std::vector<uint8_t> xxtea_encrypt_bytes(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return {};
  const size_t data_words = (bytes.size() + 3) / 4;
  std::vector<uint32_t> v(data_words + 1, 0);
  for (size_t i = 0; i < bytes.size(); ++i) v[i / 4] |= static_cast<uint32_t>(bytes[i]) << (8 * (i % 4));
  v[data_words] = static_cast<uint32_t>(bytes.size());
  xxtea_encrypt_words(v, key_words());
  std::vector<uint8_t> out(v.size() * 4);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(v[i / 4] >> (8 * (i % 4)));
  return out;
}

std::vector<uint8_t> xxtea_decrypt_bytes(const std::vector<uint8_t>& bytes) {
  const size_t len = bytes.size();
  if (len == 0) return {};
  if (len % 4 != 0) throw std::runtime_error("XXTEA ciphertext size must be a multiple of 4 bytes");
  std::vector<uint32_t> v(len / 4, 0);
  for (size_t i = 0; i < len; ++i) v[i / 4] |= static_cast<uint32_t>(bytes[i]) << (8 * (i % 4));
  if (v.size() >= 2) xxtea_decrypt_words(v, key_words());
  const uint64_t n = v.back();
  const uint64_t data_bytes = len - 4;
  if (n > data_bytes || n + 3 < data_bytes) throw std::runtime_error("Invalid XXTEA payload length");
  std::vector<uint8_t> out(static_cast<size_t>(n));
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(v[i / 4] >> (8 * (i % 4)));
  return out;
}

bool is_valid_yaml_text(const std::string& text, std::string* error) {
  try {
    const YAML::Node root = YAML::Load(text);
    if (root && root.IsMap()) {
      if (error != nullptr) error->clear();
      return true;
    }
    if (error != nullptr) *error = "YAML root is not a mapping";
    return false;
  } catch (const std::exception& e) {
    if (error != nullptr) *error = e.what();
    return false;
  }
}

ConfigText load_config_text_with_xxtea_fallback(const std::string& path) {
  const std::vector<uint8_t> bytes = read_binary_file(path);
  std::string text(bytes.begin(), bytes.end());
  std::string plain_error;
  if (is_valid_yaml_text(text, &plain_error)) return {std::move(text), false};

  std::vector<uint8_t> plain;
  std::string decrypt_error;
  try {
    plain = xxtea_decrypt_bytes(bytes);
  } catch (const std::exception& e) {
    decrypt_error = e.what();
    plain.clear();
  }
  if (plain.empty() && !bytes.empty() && !decrypt_error.empty()) {
    throw std::runtime_error(format_config_decode_error(path, plain_error, decrypt_error, ""));
  }
  std::string decrypted(plain.begin(), plain.end());
  std::string decrypted_error;
  if (!is_valid_yaml_text(decrypted, &decrypted_error)) {
    throw std::runtime_error(format_config_decode_error(path, plain_error, decrypt_error, decrypted_error));
  }
  return {std::move(decrypted), true};
}

std::vector<uint8_t> read_binary_file(const std::string& path) {
  // Only a regular file has an end: a pipe would block the read for ever and a device may never
  // stop giving bytes.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    throw std::runtime_error("Failed to open file: " + path + " (not a regular file)");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Failed to open file: " + path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_binary_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("Failed to open file for write: " + path);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.flush();
  if (!out) throw std::runtime_error("Failed to write file: " + path);
}

std::vector<uint8_t> bytes_from_string(std::string_view text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}
