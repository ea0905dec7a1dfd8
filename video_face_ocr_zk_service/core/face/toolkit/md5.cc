#include "video_face_ocr_zk_service/core/face/toolkit/md5.h"

#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tamsel {
namespace md5 {

void MD5Init(MD5_CTX* context) {
  if (!context->evp) context->evp = EVP_MD_CTX_new();
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context->evp), EVP_md5(), nullptr);
}

void MD5Update(MD5_CTX* context, const unsigned char* input, uint32_t length) {
  if (context->evp && length > 0) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context->evp), input, length);
}

void MD5Final(unsigned char digest[16], MD5_CTX* context) {
  unsigned int size = 0;
  if (context->evp) {
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context->evp), digest, &size);
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context->evp));
    context->evp = nullptr;
  }
}

void MD5Encode(unsigned char* output, const uint32_t* input, uint32_t len) {
  for (uint32_t i = 0, j = 0; j + 3 < len; ++i, j += 4) {
    for (int k = 0; k < 4; ++k) output[j + k] = static_cast<unsigned char>((input[i] >> (8 * k)) & 0xff);
  }
}

void MD5Decode(uint32_t* output, const unsigned char* input, uint32_t len) {
  for (uint32_t i = 0, j = 0; j + 3 < len; ++i, j += 4) {
    output[i] = uint32_t{input[j]} | (uint32_t{input[j + 1]} << 8) | (uint32_t{input[j + 2]} << 16) |
                (uint32_t{input[j + 3]} << 24);
  }
}

std::string caculate(const std::string& text) {
  MD5_CTX context;
  MD5Init(&context);
  MD5Update(&context, reinterpret_cast<const unsigned char*>(text.data()), static_cast<uint32_t>(text.size()));
  unsigned char digest[16];
  MD5Final(digest, &context);
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return std::string(hex, 32);
}

}  // namespace md5

namespace hash {

std::string md5(const std::string& text) { return md5::caculate(text).substr(0, 31); }

std::string fast_file_md5(const char* path) {
  const std::string p = path ? path : "";
  return md5(p + "_" + std::to_string(fileUtils::get_file_modifiedtime(path)) + "_" +
             std::to_string(fileUtils::get_file_size(path)));
}

}  // namespace hash

namespace fileUtils {

int get_file_modifiedtime(const char* path) {
  struct stat st;
  if (!path || ::stat(path, &st) != 0) return -1;
  return static_cast<int>(st.st_mtime);
}

int get_file_size(const char* path) {
  struct stat st;
  if (!path || ::stat(path, &st) != 0) return 0;
  return static_cast<int>(static_cast<uint32_t>(st.st_size));
}

}  // namespace fileUtils
}  // namespace tamsel

namespace tamsel::fileUtils {

bool read_regular_file(const std::string& path, std::string* out) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat opened;
  std::string bytes;
  bool ok = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
  char chunk[65536];
  while (ok) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  if (ok) *out = std::move(bytes);
  return ok;
}

}  // namespace tamsel::fileUtils
