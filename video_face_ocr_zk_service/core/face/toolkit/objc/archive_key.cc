#include "video_face_ocr_zk_service/core/face/toolkit/objc/archive_key.h"

#include <mutex>

#include "video_face_ocr_zk_service/core/face/toolkit/objc/archive.h"

namespace tamsel::objc {
namespace {

// The built-in values, scrambled (NSStringUtils::confuse of the hexadecimal texts).
constexpr char kScrambledKey[] = "bD5oPGs7YzlubT9qaThibz5rOW5taGM7P2pvPGk4a2w=";
constexpr char kScrambledIv[] = "O2s8amM5aT9vbThuaGJsPmo/YzxrOW07aW44bz5ibGg=";

struct ArchiveKey {
  std::mutex mutex;
  std::string key;  // empty: the built-in value
  std::string iv;
};

ArchiveKey& archiveKey() {
  static ArchiveKey k;
  return k;
}

}  // namespace

void setModelArchiveKey(const char* keyHex, const char* ivHex) {
  std::lock_guard<std::mutex> lock(archiveKey().mutex);
  archiveKey().key = keyHex != nullptr ? keyHex : "";
  archiveKey().iv = ivHex != nullptr ? ivHex : "";
}

std::string modelArchiveKeyHex() {
  std::lock_guard<std::mutex> lock(archiveKey().mutex);
  return archiveKey().key.empty() ? NSStringUtils::deconfuse(kScrambledKey) : archiveKey().key;
}

std::string modelArchiveIvHex() {
  std::lock_guard<std::mutex> lock(archiveKey().mutex);
  return archiveKey().iv.empty() ? NSStringUtils::deconfuse(kScrambledIv) : archiveKey().iv;
}

}  // namespace tamsel::objc
