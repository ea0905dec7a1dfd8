// Requests to the video analysis service (12) and the segmentation, moment, classification and
// clip tasks of the embedding service (5): all streamed, each reply decoded into the task's
// result record. A record counts as a delivered result when any of its members is set (a list
// or map that is present, even empty, counts as set).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/functions/zudivi/stream.h"
#include "go/context.h"
#include "go/error.h"

namespace engine::zudivi {

struct FaceRect {
  int32_t X = 0, Y = 0, Width = 0, Height = 0;
};
struct DetectedFace {
  FaceRect Rect;
  std::vector<float> Embedding;
};
struct FaceDetectResult {
  std::optional<std::vector<DetectedFace>> Faces;
};
struct FaceAnalysisClip {
  int32_t Start = 0, End = 0;  // start_ms, end_ms
  float Prob = 0;
  std::vector<float> Rect;
  std::vector<float> Embedding;
  int32_t ID = 0, Pts = 0;
};
struct FaceAnalysisResult {
  std::optional<std::vector<FaceAnalysisClip>> Clips;
  std::optional<std::vector<std::vector<int32_t>>> ClipTimestamp;
  std::optional<std::vector<int32_t>> FrameTimestamp;
};
struct ShotLabelClip {
  int64_t ClipIndex = 0;
  std::optional<std::map<std::string, std::string>> Tags;
};
struct MomentKeyframe {
  std::string KeyframeID;
  int32_t Timestamp = 0;
  std::string Description;
  std::string Relation;
};
struct MomentSegment {
  std::string SegmentID;
  int32_t StartMS = 0, EndMS = 0, DurationMS = 0;
  std::string SegmentType, Tag, Content, Transcript;
  std::optional<std::vector<MomentKeyframe>> Keyframes;
};
struct VideoClassification {
  std::optional<std::map<std::string, float>> VideoTags;
};
struct TranscriptChunk {
  int32_t Start = 0, End = 0;
  std::string Text;
};
using TranscriptChunks = std::optional<std::vector<TranscriptChunk>>;
struct VideoClips {
  std::optional<std::vector<std::vector<int32_t>>> Clips;  // clip_timestamp
  std::optional<std::vector<int32_t>> Frames;              // frame_timestamp
};

struct ExtractSubtitleLine {
  std::string Text;
  double Confidence = 0;
  std::vector<std::vector<double>> BBox;
  double BBoxScore = 0;
};
struct ExtractSubtitleItem : ExtractSubtitleLine {
  int32_t StartMS = 0, EndMS = 0;
  std::vector<ExtractSubtitleLine> Lines;
};
struct ExtractSubtitleResult {
  std::string TaskType;
  int32_t ClipIndex = 0;
  std::optional<std::vector<ExtractSubtitleItem>> Subtitles;
  std::string Text;
  bool HasSubtitle = false;
};
// What ExtractSubtitle hands its receiver for each reply: the reply's top-level keys with the
// decoded chunk's progress, tokens, final flag and result.
struct ExtractSubtitleData {
  std::string Filename;
  int32_t Seq = 0;
  int32_t Progress = 0;
  int32_t PrivateProgress = 0;
  bool IsFinal = false;
  std::vector<std::vector<int32_t>> ClipTimestamp;
  std::vector<std::vector<int32_t>> UsedClipTimestamp;
  bool HasSubtitle = false;
  int32_t InputToken = 0, OutputToken = 0;
  ExtractSubtitleResult Result;
  std::map<std::string, double> Timing;
  int32_t DeduplicateIterations = 0;
};

#define ZUDIVI_RECORD(T)                   \
  void DecodeJSON(const json& j, T* out); \
  bool IsZeroResult(const T& v);
ZUDIVI_RECORD(FaceRect)
ZUDIVI_RECORD(DetectedFace)
ZUDIVI_RECORD(FaceDetectResult)
ZUDIVI_RECORD(FaceAnalysisClip)
ZUDIVI_RECORD(FaceAnalysisResult)
ZUDIVI_RECORD(ShotLabelClip)
ZUDIVI_RECORD(MomentKeyframe)
ZUDIVI_RECORD(MomentSegment)
ZUDIVI_RECORD(VideoClassification)
ZUDIVI_RECORD(TranscriptChunk)
ZUDIVI_RECORD(VideoClips)
ZUDIVI_RECORD(ExtractSubtitleLine)
ZUDIVI_RECORD(ExtractSubtitleItem)
ZUDIVI_RECORD(ExtractSubtitleResult)
ZUDIVI_RECORD(ExtractSubtitleData)
#undef ZUDIVI_RECORD

go::Error FaceDetect(const go::Context& ctx, const json& options, StreamCallback<FaceDetectResult> callback);
go::Error VideoAnalyser(const go::Context& ctx, const json& options, StreamCallback<FaceAnalysisResult> callback);
go::Error ShotLabel(const go::Context& ctx, const json& options, StreamCallback<ShotLabelClip> callback);
go::Error MomentGeneration(const go::Context& ctx, const json& options, StreamCallback<MomentSegment> callback);
// Checks its arguments before anything is sent ("filename is required", "extract_subtitle
// receiver is required"); the file name is sent untrimmed.
go::Error ExtractSubtitle(const go::Context& ctx, const std::string& filename,
                          std::function<go::Error(const ExtractSubtitleData&)> receiver);
go::Error DecodeExtractSubtitleData(const go::Context& ctx, const StreamData<ExtractSubtitleResult>& chunk,
                                    ExtractSubtitleData* out);

}  // namespace engine::zudivi
