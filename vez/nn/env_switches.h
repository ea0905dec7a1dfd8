// Environment switches of the layers. Each helper reads one variable with getenv at the moment it
// is called; callers that read a switch once per process keep the result in a function-local
// static, so a value that fails to parse throws again at every later use (the static's
// initialisation never completed).
#pragma once

#include <cstdint>
#include <string>

namespace vez::nn::env {

// On when set, non-empty and not exactly "0".
bool Flag(const char* name);
// Off only for exactly "0" (unset and empty are on).
bool DefaultOn(const char* name);
// Off for unset, empty, "0", "off", "OFF", "false", "FALSE", "disabled", "DISABLED".
bool WordFlag(const char* name);
// Unset or empty: `fallback`. Otherwise the whole value as a base-10 unsigned 64-bit integer,
// else "Invalid unsigned integer environment value for <name>".
uint64_t Size(const char* name, uint64_t fallback);
// The value, or empty when unset.
std::string Value(const char* name);

}  // namespace vez::nn::env
