// Incremental SHA-256 with framed fields, over OpenSSL.
#include "coreml_runtime/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace coreml_runtime {

struct FramedSha256::Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(ctx); }
};

FramedSha256::FramedSha256() : context_(std::make_unique<Context>()) {
  if (context_->ctx == nullptr || EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 unavailable");
  }
}

FramedSha256::~FramedSha256() = default;

void FramedSha256::raw(const void* data, size_t size) {
  if (size != 0 && EVP_DigestUpdate(context_->ctx, data, size) != 1) throw std::runtime_error("SHA-256 update failed");
}

void FramedSha256::field(std::string_view text) {
  const std::string length = std::to_string(text.size()) + ":";
  raw(length.data(), length.size());
  raw(text.data(), text.size());
}

std::string FramedSha256::finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context_->ctx, digest, &size) != 1 || size != 32) {
    throw std::runtime_error("SHA-256 finish failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (unsigned int i = 0; i < size; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

}  // namespace coreml_runtime
