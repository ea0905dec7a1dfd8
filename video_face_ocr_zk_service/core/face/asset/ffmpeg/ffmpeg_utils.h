// The toolkit's bridge to FFmpeg's sample and pixel formats: sample-format facts, the channel
// layout of an audio format, and the map from decoded pixel formats to the toolkit's.
#pragma once

#include <map>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

#include "video_face_ocr_zk_service/core/face/asset/frame.h"

namespace tamsel::asset {

bool sampleFormatIsPlanar(SampleFormat format);
int sampleSizeInBytes(SampleFormat format);
// Null for an unknown format.
const char* sampleFormatName(SampleFormat format);

namespace ffmpeg {
namespace utils {

bool sampleFormatIsPlanar(AVSampleFormat format);
int sampleSizeInBytes(AVSampleFormat format);
const char* sampleFormatName(AVSampleFormat format);
// Native order, the format's channel count and mask.
AVChannelLayout channelLayoutFromAudioFormat(const AudioFrameFormat& format);

}  // namespace utils

// Decoded pixel formats the toolkit delivers: RGB24 → 1, GRAY8 → 4; any other gives -1.
class CAV2PixelFormat {
 public:
  CAV2PixelFormat();
  PixelFormat lookup(AVPixelFormat format) const;

 private:
  std::map<AVPixelFormat, PixelFormat> map_;
};

extern const CAV2PixelFormat s_formatMap;

}  // namespace ffmpeg
}  // namespace tamsel::asset
