// Configuration text that may be stored plain or encrypted. A configuration file is YAML, or the
// same YAML encrypted with XXTEA under the configuration key: the readers never ask which form a
// file has, they try plain YAML first and decrypt only when that fails. The writer side
// (xxtea_encrypt_bytes, write_binary_file) serves the tool that produces encrypted files.
//
// Encrypted format (little-endian words): the n plaintext bytes packed into ceil(n/4) words,
// then one word holding n, all encrypted as one XXTEA block. An empty plaintext is an empty file.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Name of the setting that replaces the built-in configuration key: 32 hexadecimal digits, the
// key's 16 bytes in order. Every program that reads or writes these files must see the same one.
inline constexpr const char* kConfigKeyEnv = "VORN_CONFIG_KEY";

struct ConfigText {
  std::string text;
  bool was_encrypted = false;
};

// Reads `path` as plain YAML with a mapping root, or else decrypts it and checks the result the
// same way. Throws std::runtime_error "Failed to open file: <path>" or the text beginning
// "Config file '<path>' is not valid YAML and could not be decoded as XXTEA YAML.". The text is
// never logged here: it may hold secrets.
ConfigText load_config_text_with_xxtea_fallback(const std::string& path);

// True when `text` parses as YAML whose root is a mapping; otherwise false with the reason in
// *error (when error is not null).
bool is_valid_yaml_text(const std::string& text, std::string* error);

// Inverse of xxtea_encrypt_bytes under the configuration key. Throws std::runtime_error on a
// size that is not a multiple of 4 or a length word that does not fit the data.
std::vector<uint8_t> xxtea_decrypt_bytes(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> xxtea_encrypt_bytes(const std::vector<uint8_t>& bytes);

// The 16-byte configuration key: the built-in one, or the one named by kConfigKeyEnv. Throws
// std::runtime_error when that setting is present but not 32 hexadecimal digits.
std::array<uint8_t, 16> derive_config_xxtea_key_bytes();

// Throws std::runtime_error "Failed to open file: <path>" (with " (not a regular file)" for a
// pipe, device or folder).
std::vector<uint8_t> read_binary_file(const std::string& path);
// Creates missing parent folders, then writes (truncating) the file.
void write_binary_file(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> bytes_from_string(std::string_view text);
