#include "video_face_ocr_zk_service/core/face/asset/frame.h"

#include <cstdlib>
#include <cstring>

namespace tamsel::asset {

namespace {

// Bytes of each plane of a copy; false for what is not copied.
bool PlaneBytes(const Frame& f, int64_t bytes[8]) {
  for (int i = 0; i < 8; ++i) bytes[i] = 0;
  if (f.type == kFrameTypeAudio) {
    for (int i = 0; i < 8; ++i) bytes[i] = f.data[i] ? f.linesize[i] : 0;
    return true;
  }
  if (f.type != kFrameTypeVideo) return false;
  const int64_t h = f.videoFormat.height;
  switch (f.videoFormat.format) {
    case kPixelFormatYUV420P:
      bytes[0] = int64_t{f.linesize[0]} * h;
      bytes[1] = h * f.linesize[1] / 2;
      bytes[2] = h * f.linesize[2] / 2;
      return true;
    case kPixelFormatRGB24:
    case kPixelFormatGray8: bytes[0] = int64_t{f.linesize[0]} * h; return true;
    case kPixelFormatNV12:
      bytes[0] = int64_t{f.linesize[0]} * h;
      bytes[1] = h * f.linesize[1] / 2;
      return true;
    default: return false;
  }
}

}  // namespace

int cloneFrame(Frame* in, Frame** out) {
  if (!in || !out) return -1;
  int64_t bytes[8];
  if (!PlaneBytes(*in, bytes)) return -1;
  int64_t total = 0;
  for (int64_t b : bytes) {
    if (b < 0) return -1;  // a negative line size describes no memory to copy
    total += b;
  }
  auto* block = static_cast<uint8_t*>(std::malloc(sizeof(Frame) + static_cast<size_t>(total)));
  if (!block) return -2;
  auto* copy = reinterpret_cast<Frame*>(block);
  std::memcpy(copy, in, sizeof(Frame));
  uint8_t* next = block + sizeof(Frame);
  for (int i = 0; i < 8; ++i) {
    if (bytes[i] == 0 || !in->data[i]) {
      copy->data[i] = nullptr;  // nothing of this plane to copy
      continue;
    }
    std::memcpy(next, in->data[i], static_cast<size_t>(bytes[i]));
    copy->data[i] = next;
    next += bytes[i];
  }
  *out = copy;
  return 0;
}

int freeFrame(Frame** frame) {
  if (!frame || !*frame) return -1;
  std::free(*frame);
  *frame = nullptr;
  return 0;
}

}  // namespace tamsel::asset
