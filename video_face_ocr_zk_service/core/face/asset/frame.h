// The media toolkit's decoded-frame record and the value types around it. A frame's planes are
// either borrowed (a reader's, valid until its next read; never freed) or owned: one heap block
// holding the record followed by its plane bytes, made by cloneFrame and released by freeFrame.
#pragma once

#include <cstdint>

namespace tamsel::asset {

using FrameType = int32_t;
inline constexpr FrameType kFrameTypeVideo = 1;
inline constexpr FrameType kFrameTypeAudio = 2;

using PixelFormat = int32_t;
inline constexpr PixelFormat kPixelFormatUnknown = -1;
inline constexpr PixelFormat kPixelFormatYUV420P = 0;  // three planes, chroma at half size
inline constexpr PixelFormat kPixelFormatRGB24 = 1;    // one plane, R, G, B per pixel
inline constexpr PixelFormat kPixelFormatNV12 = 2;     // luma, then interleaved chroma at half height
inline constexpr PixelFormat kPixelFormatGray8 = 4;

// Numbered as the decoder library's sample formats, so values pass between them unchanged.
using SampleFormat = int32_t;

struct Rational {
  int32_t num;
  int32_t den;
};

template <typename T>
struct Size2 {
  T width;
  T height;
};

struct AudioFrameFormat {
  int32_t sampleRate;
  int32_t samples;
  uint64_t channelLayout;
  int32_t channels;
  SampleFormat format;
};

struct VideoFrameFormat {
  int32_t width;
  int32_t height;
  PixelFormat format;
  Rational sampleAspectRatio;
};

struct Frame {
  FrameType type;
  int64_t pts;       // microseconds; INT64_MIN when unknown
  int64_t duration;  // microseconds; INT64_MIN when unknown
  uint8_t* data[8];
  int32_t linesize[8];  // video: bytes per row of each plane; audio: bytes in each plane
  union {
    VideoFrameFormat videoFormat;
    AudioFrameFormat audioFormat;
  };
};

// An owned deep copy of a borrowed or owned frame. -1 for a null pointer, a video format the
// toolkit does not copy or an unknown type; -2 when the block cannot be allocated.
int cloneFrame(Frame* in, Frame** out);
// One new owned frame of the inputs side by side (video: widths and the height rounded down to
// even, rows of RGB padded to 4 bytes) or one after another (audio: each plane the inputs'
// planes in order). The inputs must agree in type and format. -1 (logged) for no inputs or
// disagreeing ones, or a format that cannot be merged; -2 (logged) when memory runs out.
int mergeFrames2Frame(const Frame** ppInFrames, int inCount, Frame** out);
// Frees an owned frame and nulls the pointer; -1 when the pointer or the frame is null.
int freeFrame(Frame** frame);

}  // namespace tamsel::asset
