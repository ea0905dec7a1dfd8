#include "video_face_ocr_zk_service/core/face/toolkit/objc/archive.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "video_face_ocr_zk_service/core/service/request_log.h"

namespace tamsel::objc {

namespace {

using zelkor::coreml::Error;
using zelkor::coreml::ErrorRef;

constexpr unsigned char kScramble = 0x5a;

// The status codes of the platform's crypto library that a decryption can end with.
constexpr int kParamError = -4300;
constexpr int kAlignmentError = -4303;
constexpr int kDecodeError = -4304;

ErrorRef CryptError(int status) {
  char text[64];
  std::snprintf(text, sizeof text, "crypt status: %d", status);
  auto error = std::make_shared<Error>("tamsel", -5);
  error->localized_description = text;
  error->localized_failure_reason = text;
  return error;
}

ErrorRef ReadError(int number, const std::string& path) {
  auto error = std::make_shared<Error>("NSPOSIXErrorDomain", number);
  error->localized_description = "The file \"" + path + "\" couldn't be opened.";
  error->localized_failure_reason = std::strerror(number);
  return error;
}

// Whole contents of a regular file, or the errno of the failure; never opens a FIFO or device.
std::optional<std::string> ReadRegularFile(const std::string& path, int* error_number) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error_number = errno;
    return std::nullopt;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    *error_number = errno;
    ::close(fd);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    *error_number = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return std::nullopt;
  }
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error_number = n < 0 ? errno : EIO;
      ::close(fd);
      return std::nullopt;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return bytes;
}

}  // namespace

std::string NSDataAES::dataForHex(const std::string& hex) {
  std::string text;
  for (char c : hex) {
    if (c != ' ' && c != '<' && c != '>') text += c;
  }
  std::string bytes;
  if (text.size() < 2) return bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const char pair[3] = {text[i], text[i + 1], '\0'};
    bytes += static_cast<char>(std::strtol(pair, nullptr, 16) & 0xff);
  }
  return bytes;
}

std::optional<std::string> NSDataAES::AESDecrypt(const std::string& data, const std::string& key128,
                                                 const std::string& iv128, ErrorRef* error) {
  const std::string key = dataForHex(key128), iv = dataForHex(iv128);
  int status = 0;
  if (key.size() < 16 || iv.size() < 16) {
    status = kParamError;  // never read past the key material given
  } else if (data.empty() || data.size() % 16 != 0) {
    status = kAlignmentError;
  }
  std::string out(data.size() + 16, '\0');
  int written = 0;
  if (status == 0) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int n = 0, tail = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    auto* to = reinterpret_cast<unsigned char*>(out.data());
    if (!ctx ||
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), to, &n, in, static_cast<int>(data.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), to + n, &tail) != 1) {
      status = kDecodeError;
    } else {
      written = n + tail;
    }
  }
  if (status != 0) {
    zelkor::coreml::SetError(error, CryptError(status));
    return std::nullopt;
  }
  out.resize(static_cast<size_t>(written));
  return out;
}

std::optional<std::string> NSDataAES::AESDecryptFile(const std::string& path, const std::string& key128,
                                                     const std::string& iv128, ErrorRef* error) {
  int number = 0;
  std::optional<std::string> bytes = ReadRegularFile(path, &number);
  if (!bytes) {
    const ErrorRef read_error = ReadError(number, path);
    const std::string message =
        "failed to load data from " + path + " with error: " + NSStringUtils::messageFromError(read_error) + ".";
    di12_log_tamsel(3, __FILE__, __func__, __LINE__, message.c_str());
    zelkor::coreml::SetError(error, read_error);
    return std::nullopt;
  }
  return AESDecrypt(*bytes, key128, iv128, error);
}

std::optional<std::string> NSDataAES::AESDecryptURL(const std::string& url, const std::string& key128,
                                                    const std::string& iv128, ErrorRef* error) {
  const std::string scheme = "file://";
  const std::string path = url.rfind(scheme, 0) == 0 ? url.substr(scheme.size()) : url;
  return AESDecryptFile(path, key128, iv128, error);
}

std::string NSStringUtils::messageFromError(const ErrorRef& error) {
  if (!error) return "";
  if (error->localized_failure_reason) return *error->localized_failure_reason;
  if (error->localized_description) return *error->localized_description;
  return error->Text();
}

std::string NSStringUtils::confuse(const std::string& text) {
  std::string bytes = text;
  for (char& c : bytes) c = static_cast<char>(static_cast<unsigned char>(c) ^ kScramble);
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string NSStringUtils::deconfuse(const std::string& scrambled) {
  if (scrambled.empty() || scrambled.size() % 4 != 0) return "";
  std::string out(scrambled.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(scrambled.data()),
                                static_cast<int>(scrambled.size()));
  if (n < 0) return "";
  // The block decoder counts the bytes that '=' padding stands for: drop them.
  size_t length = static_cast<size_t>(n);
  for (size_t i = scrambled.size(); i > 0 && scrambled[i - 1] == '='; --i) --length;
  out.resize(length);
  for (char& c : out) c = static_cast<char>(static_cast<unsigned char>(c) ^ kScramble);
  return out;
}

}  // namespace tamsel::objc
