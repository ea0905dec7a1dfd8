#include "video_face_ocr_zk_service/core/face/asset/ffmpeg/ffmpeg_utils.h"

namespace tamsel::asset {

bool sampleFormatIsPlanar(SampleFormat format) {
  return ffmpeg::utils::sampleFormatIsPlanar(static_cast<AVSampleFormat>(format));
}
int sampleSizeInBytes(SampleFormat format) {
  return ffmpeg::utils::sampleSizeInBytes(static_cast<AVSampleFormat>(format));
}
const char* sampleFormatName(SampleFormat format) {
  return ffmpeg::utils::sampleFormatName(static_cast<AVSampleFormat>(format));
}

namespace ffmpeg {
namespace utils {

bool sampleFormatIsPlanar(AVSampleFormat format) { return av_sample_fmt_is_planar(format) == 1; }
int sampleSizeInBytes(AVSampleFormat format) { return av_get_bytes_per_sample(format); }
const char* sampleFormatName(AVSampleFormat format) { return av_get_sample_fmt_name(format); }

AVChannelLayout channelLayoutFromAudioFormat(const AudioFrameFormat& format) {
  AVChannelLayout layout{};
  layout.order = AV_CHANNEL_ORDER_NATIVE;
  layout.nb_channels = format.channels;
  layout.u.mask = format.channelLayout;
  return layout;
}

}  // namespace utils

CAV2PixelFormat::CAV2PixelFormat() {
  map_[AV_PIX_FMT_RGB24] = kPixelFormatRGB24;
  map_[AV_PIX_FMT_GRAY8] = kPixelFormatGray8;
}

PixelFormat CAV2PixelFormat::lookup(AVPixelFormat format) const {
  auto it = map_.find(format);
  return it == map_.end() ? kPixelFormatUnknown : it->second;
}

const CAV2PixelFormat s_formatMap;

}  // namespace ffmpeg
}  // namespace tamsel::asset
