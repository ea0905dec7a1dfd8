#include "engine/functions/zudivi/video.h"

#include "engine/functions/zudivi/speech.h"
#include "engine/tools/log/log.h"

namespace engine::zudivi {

void DecodeJSON(const json& j, FaceRect* out) {
  RequireObject(j);
  Field(j, "x", &out->X);
  Field(j, "y", &out->Y);
  Field(j, "width", &out->Width);
  Field(j, "height", &out->Height);
}
bool IsZeroResult(const FaceRect& v) { return v.X == 0 && v.Y == 0 && v.Width == 0 && v.Height == 0; }

void DecodeJSON(const json& j, DetectedFace* out) {
  RequireObject(j);
  Field(j, "rect", &out->Rect);
  Field(j, "embedding", &out->Embedding);
}
bool IsZeroResult(const DetectedFace& v) { return IsZeroResult(v.Rect) && v.Embedding.empty(); }

void DecodeJSON(const json& j, FaceDetectResult* out) {
  RequireObject(j);
  Field(j, "faces", &out->Faces);
}
bool IsZeroResult(const FaceDetectResult& v) { return !v.Faces; }

void DecodeJSON(const json& j, FaceAnalysisClip* out) {
  RequireObject(j);
  Field(j, "start_ms", &out->Start);
  Field(j, "end_ms", &out->End);
  Field(j, "face_prob", &out->Prob);
  Field(j, "face_rect", &out->Rect);
  Field(j, "embedding", &out->Embedding);
  Field(j, "face_id", &out->ID);
  Field(j, "face_pts", &out->Pts);
}
bool IsZeroResult(const FaceAnalysisClip& v) {
  return v.Start == 0 && v.End == 0 && v.Prob == 0 && v.Rect.empty() && v.Embedding.empty() && v.ID == 0 && v.Pts == 0;
}

void DecodeJSON(const json& j, FaceAnalysisResult* out) {
  RequireObject(j);
  Field(j, "clips", &out->Clips);
  Field(j, "clip_timestamp", &out->ClipTimestamp);
  Field(j, "frame_timestamp", &out->FrameTimestamp);
}
bool IsZeroResult(const FaceAnalysisResult& v) { return !v.Clips && !v.ClipTimestamp && !v.FrameTimestamp; }

void DecodeJSON(const json& j, ShotLabelClip* out) {
  RequireObject(j);
  Field(j, "clip_index", &out->ClipIndex);
  Field(j, "tags", &out->Tags);
}
bool IsZeroResult(const ShotLabelClip& v) { return v.ClipIndex == 0 && !v.Tags; }

void DecodeJSON(const json& j, MomentKeyframe* out) {
  RequireObject(j);
  Field(j, "keyframe_id", &out->KeyframeID);
  Field(j, "timestamp_ms", &out->Timestamp);
  Field(j, "description", &out->Description);
  Field(j, "relation", &out->Relation);
}
bool IsZeroResult(const MomentKeyframe& v) {
  return v.KeyframeID.empty() && v.Timestamp == 0 && v.Description.empty() && v.Relation.empty();
}

void DecodeJSON(const json& j, MomentSegment* out) {
  RequireObject(j);
  Field(j, "segment_id", &out->SegmentID);
  Field(j, "start_ms", &out->StartMS);
  Field(j, "end_ms", &out->EndMS);
  Field(j, "duration_ms", &out->DurationMS);
  Field(j, "segment_type", &out->SegmentType);
  Field(j, "tag", &out->Tag);
  Field(j, "content", &out->Content);
  Field(j, "transcript", &out->Transcript);
  Field(j, "keyframes", &out->Keyframes);
}
bool IsZeroResult(const MomentSegment& v) {
  return v.SegmentID.empty() && v.StartMS == 0 && v.EndMS == 0 && v.DurationMS == 0 && v.SegmentType.empty() &&
         v.Tag.empty() && v.Content.empty() && v.Transcript.empty() && !v.Keyframes;
}

void DecodeJSON(const json& j, VideoClassification* out) {
  RequireObject(j);
  Field(j, "video_tags", &out->VideoTags);
}
bool IsZeroResult(const VideoClassification& v) { return !v.VideoTags; }

void DecodeJSON(const json& j, TranscriptChunk* out) {
  RequireObject(j);
  Field(j, "start", &out->Start);
  Field(j, "end", &out->End);
  Field(j, "text", &out->Text);
}
bool IsZeroResult(const TranscriptChunk& v) { return v.Start == 0 && v.End == 0 && v.Text.empty(); }

void DecodeJSON(const json& j, VideoClips* out) {
  RequireObject(j);
  Field(j, "clip_timestamp", &out->Clips);
  Field(j, "frame_timestamp", &out->Frames);
}
bool IsZeroResult(const VideoClips& v) { return !v.Clips && !v.Frames; }

void DecodeJSON(const json& j, ExtractSubtitleLine* out) {
  RequireObject(j);
  Field(j, "text", &out->Text);
  Field(j, "confidence", &out->Confidence);
  Field(j, "bbox", &out->BBox);
  Field(j, "bbox_score", &out->BBoxScore);
}
bool IsZeroResult(const ExtractSubtitleLine& v) {
  return v.Text.empty() && v.Confidence == 0 && v.BBox.empty() && v.BBoxScore == 0;
}

void DecodeJSON(const json& j, ExtractSubtitleItem* out) {
  DecodeJSON(j, static_cast<ExtractSubtitleLine*>(out));
  Field(j, "start_ms", &out->StartMS);
  Field(j, "end_ms", &out->EndMS);
  Field(j, "lines", &out->Lines);
}
bool IsZeroResult(const ExtractSubtitleItem& v) {
  return IsZeroResult(static_cast<const ExtractSubtitleLine&>(v)) && v.StartMS == 0 && v.EndMS == 0 && v.Lines.empty();
}

void DecodeJSON(const json& j, ExtractSubtitleResult* out) {
  RequireObject(j);
  Field(j, "task_type", &out->TaskType);
  Field(j, "clip_index", &out->ClipIndex);
  Field(j, "subtitles", &out->Subtitles);
  Field(j, "text", &out->Text);
  Field(j, "has_subtitle", &out->HasSubtitle);
}
bool IsZeroResult(const ExtractSubtitleResult& v) {
  return v.TaskType.empty() && v.Text.empty() && v.ClipIndex == 0 && !v.Subtitles && !v.HasSubtitle;
}

void DecodeJSON(const json& j, ExtractSubtitleData* out) {
  RequireObject(j);
  Field(j, "filename", &out->Filename);
  Field(j, "seq", &out->Seq);
  Field(j, "progress", &out->Progress);
  Field(j, "private_progress", &out->PrivateProgress);
  Field(j, "is_final", &out->IsFinal);
  Field(j, "clip_timestamp", &out->ClipTimestamp);
  Field(j, "used_clip_timestamp", &out->UsedClipTimestamp);
  Field(j, "has_subtitle", &out->HasSubtitle);
  Field(j, "inputToken", &out->InputToken);
  Field(j, "outputToken", &out->OutputToken);
  Field(j, "result", &out->Result);
  Field(j, "timing", &out->Timing);
  Field(j, "deduplicate_iterations", &out->DeduplicateIterations);
}
bool IsZeroResult(const ExtractSubtitleData& v) { return v.Filename.empty() && v.Seq == 0 && !v.IsFinal; }

go::Error FaceDetect(const go::Context& ctx, const json& options, StreamCallback<FaceDetectResult> callback) {
  return SyncSendStream<FaceDetectResult>(ctx, kVideoService, BuildPayload({{"task_types", {"face_detect"}}}, options),
                                          std::move(callback));
}

go::Error VideoAnalyser(const go::Context& ctx, const json& options, StreamCallback<FaceAnalysisResult> callback) {
  return SyncSendStream<FaceAnalysisResult>(ctx, kVideoService, BuildPayload({{"task_types", {"face"}}}, options),
                                            std::move(callback));
}

go::Error ShotLabel(const go::Context& ctx, const json& options, StreamCallback<ShotLabelClip> callback) {
  return SyncSendStream<ShotLabelClip>(ctx, kVideoService, BuildPayload({{"task_types", {"shot_label"}}}, options),
                                       std::move(callback));
}

go::Error MomentGeneration(const go::Context& ctx, const json& options, StreamCallback<MomentSegment> callback) {
  return SyncSendStream<MomentSegment>(
      ctx, kEmbeddingService, BuildPayload({{"schema_version", "1.0"}, {"task", "moment_generation"}}, options),
      std::move(callback));
}

go::Error DecodeExtractSubtitleData(const go::Context& ctx, const StreamData<ExtractSubtitleResult>& chunk,
                                    ExtractSubtitleData* out) {
  std::string text;
  try {
    text = chunk.Extra.dump();
  } catch (const std::exception& e) {
    go::Error err = go::New(e.what());
    engine::log::ErrorWithContextf(ctx, "extract_subtitle: failed to marshal extract_subtitle metadata: %+v", err);
    return err;
  }
  ExtractSubtitleData data;
  if (go::Error err = DecodeText(text, &data)) {
    engine::log::ErrorWithContextf(ctx, "extract_subtitle: failed to decode extract_subtitle metadata: %+v", err);
    return err;
  }
  data.Progress = static_cast<int32_t>(chunk.Progress);
  data.InputToken = static_cast<int32_t>(chunk.InputToken);
  data.OutputToken = static_cast<int32_t>(chunk.OutputToken);
  data.IsFinal = data.IsFinal || chunk.IsFinal;
  data.Result = chunk.Result;
  *out = std::move(data);
  return nullptr;
}

go::Error ExtractSubtitle(const go::Context& ctx, const std::string& filename,
                          std::function<go::Error(const ExtractSubtitleData&)> receiver) {
  if (filename.find_first_not_of(" \t\r\n\v\f") == std::string::npos) {
    go::Error err = go::New("filename is required");
    engine::log::ErrorWithContextf(ctx, "extract_subtitle: invalid filename: %+v", err);
    return err;
  }
  if (!receiver) {
    go::Error err = go::New("extract_subtitle receiver is required");
    engine::log::ErrorWithContextf(ctx, "extract_subtitle: invalid receiver: %+v", err);
    return err;
  }
  const json payload = {{"filename", filename}, {"task_types", {"extract_subtitle"}}};
  return SyncSendStream<ExtractSubtitleResult>(
      ctx, kVideoService, payload, [ctx, receiver](const StreamData<ExtractSubtitleResult>& chunk) -> go::Error {
        ExtractSubtitleData data;
        if (go::Error err = DecodeExtractSubtitleData(ctx, chunk, &data)) {
          return go::Errorf("decode extract_subtitle metadata: %v", err);
        }
        return receiver(data);
      });
}

}  // namespace engine::zudivi
