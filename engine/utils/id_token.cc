#include "engine/utils/id_token.h"

#include <openssl/des.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "engine/tools/log/log.h"
#include "go/flag.h"
#include "zrpc/errors/errors.h"

namespace engine::utils {

namespace {

std::mutex g_key_mu;
std::string* g_key = nullptr;

const char kHexDigits[] = "0123456789abcdef";

std::string HexEncode(std::string_view data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 0xF];
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

go::Error InvalidHexByte(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  // Go prints the byte as a code point: U+0067 'g'.
  std::string shown = u >= 0x20 && u < 0x7F ? " '" + std::string(1, c) + "'" : "";
  return go::New(go::Sprintf("encoding/hex: invalid byte: U+%04X", u) + shown);
}

go::Error HexDecode(std::string_view text, std::string* out) {
  out->clear();
  size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
    if (hi < 0) return InvalidHexByte(text[i]);
    if (lo < 0) return InvalidHexByte(text[i + 1]);
    out->push_back(static_cast<char>(hi << 4 | lo));
  }
  if (text.size() % 2 == 1) {
    if (HexValue(text.back()) < 0) return InvalidHexByte(text.back());
    return go::New("encoding/hex: odd length hex string");
  }
  return go::Error();
}

go::Error MakeSchedule(std::string_view key, DES_key_schedule* schedule) {
  if (key.size() != 8) return go::Errorf("crypto/des: invalid key size %d", key.size());
  DES_cblock block;
  std::memcpy(block, key.data(), 8);
  DES_set_key_unchecked(&block, schedule);
  return go::Error();
}

void Crypt(std::string* data, DES_key_schedule* schedule, int mode) {
  for (size_t i = 0; i + 8 <= data->size(); i += 8) {
    DES_cblock in, out;
    std::memcpy(in, data->data() + i, 8);
    DES_ecb_encrypt(&in, &out, schedule, mode);
    std::memcpy(data->data() + i, out, 8);
  }
}

}  // namespace

std::string IDKey() {
  std::lock_guard<std::mutex> lock(g_key_mu);
  if (!g_key) {
    const char* env = std::getenv("ZELKOR_ID_KEY");
    g_key = new std::string(env && *env ? env : "kq8wz3mt");
  }
  return *g_key;
}

void SetIDKey(std::string key) {
  std::lock_guard<std::mutex> lock(g_key_mu);
  if (!g_key) g_key = new std::string();
  *g_key = std::move(key);
}

std::string ZeroPadding(std::string_view data, size_t block) {
  std::string out(data);
  out.append(block - data.size() % block, '\0');
  return out;
}

std::string ZeroUnPadding(std::string_view data) {
  size_t start = data.find_first_not_of('\0');
  if (start == std::string_view::npos) return "";
  size_t end = data.find_last_not_of('\0');
  return std::string(data.substr(start, end - start + 1));
}

go::Error EncodeIDWithBytes(std::string_view plain, std::string_view key, std::string* token) {
  DES_key_schedule schedule;
  if (go::Error err = MakeSchedule(key, &schedule)) return err;
  std::string data = ZeroPadding(plain, 8);
  Crypt(&data, &schedule, DES_ENCRYPT);
  *token = HexEncode(data);
  return go::Error();
}

go::Error DecodeIDToBytes(std::string_view token, std::string_view key, std::string* plain) {
  std::string data;
  if (go::Error err = HexDecode(token, &data)) return err;
  if (data.empty()) {
    plain->clear();
    return go::Error();
  }
  DES_key_schedule schedule;
  if (go::Error err = MakeSchedule(key, &schedule)) return err;
  if (data.size() % 8 != 0) return zrpc::errors::New(-1, "crypto/des: input not full blocks");
  Crypt(&data, &schedule, DES_DECRYPT);
  *plain = ZeroUnPadding(data);
  return go::Error();
}

go::Error EncodeID(int64_t id, std::string_view key, std::string* token) {
  return EncodeIDWithBytes(std::to_string(id), key, token);
}

go::Error DecodeID(std::string_view token, std::string_view key, int64_t* id) {
  std::string plain;
  if (go::Error err = DecodeIDToBytes(token, key, &plain)) return err;
  // A whole decimal number, as strconv.ParseInt(s, 10, 64) reads it.
  bool digits = !plain.empty();
  for (size_t i = 0; i < plain.size(); ++i) {
    char c = plain[i];
    if (!(c >= '0' && c <= '9') && !(i == 0 && (c == '-' || c == '+') && plain.size() > 1)) digits = false;
  }
  if (!digits) return go::Errorf("strconv.ParseInt: parsing %q: invalid syntax", plain);
  return go::ParseInt(plain, id);
}

go::Error EncodeFloat32(std::string_view key, float value, std::string* token) {
  char bytes[4];
  std::memcpy(bytes, &value, 4);  // x86-64 is little-endian, as the token format requires
  return EncodeIDWithBytes(std::string_view(bytes, 4), key, token);
}

go::Error DecodeFloat32(const go::Context& ctx, std::string_view token, std::string_view key, float* value) {
  if (token.size() != 16) {
    go::Error err = zrpc::errors::New(1000, "invalid score page token length");
    log::ErrorWithContextf(ctx, "failed to decode score page token: length=%d: %v", token.size(), err);
    return err;
  }
  std::string block;
  if (go::Error cause = HexDecode(token, &block)) {
    go::Error err = zrpc::errors::Newf(1000, "invalid score page token encoding: %v", cause);
    log::ErrorWithContextf(ctx, "failed to decode score page token: %v", err);
    return err;
  }
  DES_key_schedule schedule;
  if (go::Error cause = MakeSchedule(key, &schedule)) {
    go::Error err = zrpc::errors::Newf(1200, "invalid score token cipher configuration: %v", cause);
    log::ErrorWithContextf(ctx, "failed to initialize score token cipher: %v", err);
    return err;
  }
  Crypt(&block, &schedule, DES_DECRYPT);
  float f;
  std::memcpy(&f, block.data(), 4);
  if (std::memcmp(block.data() + 4, "\0\0\0\0", 4) != 0 || !std::isfinite(f)) {
    go::Error err = zrpc::errors::New(1000, "invalid score page token payload");
    log::ErrorWithContextf(ctx, "failed to decode score page token: %v", err);
    return err;
  }
  *value = f;
  return go::Error();
}

}  // namespace engine::utils
