#include "vez/nn/env_switches.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace vez::nn::env {

bool Flag(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' && std::string_view(v) != "0";
}

bool DefaultOn(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr || std::string_view(v) != "0";
}

bool WordFlag(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  const std::string_view s(v);
  return !(s.empty() || s == "0" || s == "off" || s == "OFF" || s == "false" || s == "FALSE" || s == "disabled" ||
           s == "DISABLED");
}

uint64_t Size(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] == '\0') return fallback;
  const std::string_view s(v);
  uint64_t out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') throw std::runtime_error(std::string("Invalid unsigned integer environment value for ") + name);
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (out > (UINT64_MAX - digit) / 10) {
      throw std::runtime_error(std::string("Invalid unsigned integer environment value for ") + name);
    }
    out = out * 10 + digit;
  }
  return out;
}

std::string Value(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace vez::nn::env
