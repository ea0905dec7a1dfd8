#include "video_face_ocr_zk_service/core/face/asset/frame.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "video_face_ocr_zk_service/core/face/tamsel_log.h"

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

namespace {

bool SameVideoFormat(const VideoFrameFormat& a, const VideoFrameFormat& b) {
  return a.height == b.height && a.format == b.format && a.sampleAspectRatio.num == b.sampleAspectRatio.num &&
         a.sampleAspectRatio.den == b.sampleAspectRatio.den;
}

bool SameAudioFormat(const AudioFrameFormat& a, const AudioFrameFormat& b) {
  return a.sampleRate == b.sampleRate && a.channelLayout == b.channelLayout && a.channels == b.channels &&
         a.format == b.format;
}

}  // namespace

int mergeFrames2Frame(const Frame** ppInFrames, int inCount, Frame** out) {
  if (!(inCount > 0 && ppInFrames != nullptr) || !out) {
    TAMSEL_LOG_FAILURE("inCount>0 && ppInFrames != nullptr", -1);
    return -1;
  }
  for (int i = 0; i < inCount; ++i) {
    if (!ppInFrames[i]) {
      TAMSEL_LOG_FAILURE("ppInFrames[i] != nullptr", -1);
      return -1;
    }
  }
  const Frame& first = *ppInFrames[0];
  for (int i = 1; i < inCount; ++i) {
    const Frame& f = *ppInFrames[i];
    if (f.type != first.type) {
      TAMSEL_LOG_ERROR("frame type shoudle be same!");
      return -1;
    }
    if (first.type == kFrameTypeVideo && !SameVideoFormat(f.videoFormat, first.videoFormat)) {
      TAMSEL_LOG_ERROR("video format shoudle be same!");
      return -1;
    }
    if (first.type == kFrameTypeAudio && !SameAudioFormat(f.audioFormat, first.audioFormat)) {
      TAMSEL_LOG_ERROR("audio format shoudle be same!");
      return -1;
    }
  }
  if (first.type != kFrameTypeVideo && first.type != kFrameTypeAudio) return -1;

  const bool video = first.type == kFrameTypeVideo;
  const PixelFormat format = first.videoFormat.format;
  const int64_t H = first.videoFormat.height & ~1;
  int64_t merged_width = 0, bytes = 0, stride = 0;
  if (video) {
    if (format != kPixelFormatYUV420P && format != kPixelFormatNV12 && format != kPixelFormatRGB24) return -1;
    for (int i = 0; i < inCount; ++i) {
      const int64_t W = ppInFrames[i]->videoFormat.width & ~1;
      merged_width += W;
      bytes += format == kPixelFormatRGB24 ? W * H * 3 : W * H + (W * H) / 2;
    }
    if (format == kPixelFormatRGB24) {
      stride = (merged_width * 3 + 3) & ~int64_t{3};
      bytes = std::max(bytes, stride * H);
    }
  } else {
    for (int i = 0; i < inCount; ++i)
      for (int p = 0; p < 8; ++p) bytes += ppInFrames[i]->data[p] ? ppInFrames[i]->linesize[p] : 0;
  }
  uint8_t* buffer = static_cast<uint8_t*>(std::calloc(1, sizeof(Frame) + static_cast<size_t>(bytes)));
  if (!buffer) {
    TAMSEL_LOG_FAILURE("buffer", -2);
    return -2;
  }
  auto* merged = reinterpret_cast<Frame*>(buffer);
  merged->type = first.type;
  int64_t start = first.pts, end = first.pts + first.duration;
  for (int i = 0; i < inCount; ++i) {
    start = std::min(start, ppInFrames[i]->pts);
    end = std::max(end, ppInFrames[i]->pts + ppInFrames[i]->duration);
  }
  merged->pts = start;
  merged->duration = end - start;
  uint8_t* planes = buffer + sizeof(Frame);

  if (video) {
    merged->videoFormat = first.videoFormat;
    merged->videoFormat.width = static_cast<int32_t>(merged_width);
    merged->videoFormat.height = static_cast<int32_t>(H);
    const int64_t luma_stride = format == kPixelFormatRGB24 ? stride : merged_width;
    merged->data[0] = planes;
    merged->linesize[0] = static_cast<int32_t>(luma_stride);
    if (format == kPixelFormatYUV420P) {
      merged->data[1] = planes + merged_width * H;
      merged->data[2] = merged->data[1] + merged_width * H / 4;
      merged->linesize[1] = merged->linesize[2] = static_cast<int32_t>(merged_width / 2);
    } else if (format == kPixelFormatNV12) {
      merged->data[1] = planes + merged_width * H;
      merged->linesize[1] = static_cast<int32_t>(merged_width);
    }
    const int64_t pixel = format == kPixelFormatRGB24 ? 3 : 1;
    int64_t x = 0;
    for (int i = 0; i < inCount; ++i) {
      const Frame& f = *ppInFrames[i];
      const int64_t W = f.videoFormat.width & ~1;
      for (int64_t r = 0; r < H; ++r)
        std::memcpy(merged->data[0] + r * luma_stride + x * pixel, f.data[0] + r * f.linesize[0], W * pixel);
      for (int64_t r = 0; r < H / 2; ++r) {
        if (format == kPixelFormatYUV420P) {
          for (int p = 1; p <= 2; ++p)
            std::memcpy(merged->data[p] + r * merged->linesize[p] + x / 2, f.data[p] + r * f.linesize[p], W / 2);
        } else if (format == kPixelFormatNV12) {
          std::memcpy(merged->data[1] + r * merged->linesize[1] + x, f.data[1] + r * f.linesize[1], W);
        }
      }
      x += W;
    }
  } else {
    merged->audioFormat = first.audioFormat;
    merged->audioFormat.samples = 0;
    for (int i = 0; i < inCount; ++i) merged->audioFormat.samples += ppInFrames[i]->audioFormat.samples;
    uint8_t* next = planes;
    for (int p = 0; p < std::min(first.audioFormat.channels, 8); ++p) {
      int64_t size = 0;
      for (int i = 0; i < inCount; ++i) {
        const Frame& f = *ppInFrames[i];
        if (!f.data[p]) continue;
        std::memcpy(next + size, f.data[p], static_cast<size_t>(f.linesize[p]));
        size += f.linesize[p];
      }
      merged->data[p] = size > 0 ? next : nullptr;
      merged->linesize[p] = static_cast<int32_t>(size);
      next += size;
    }
  }
  *out = merged;
  return 0;
}

int freeFrame(Frame** frame) {
  if (!frame || !*frame) return -1;
  std::free(*frame);
  *frame = nullptr;
  return 0;
}

}  // namespace tamsel::asset
