#include "engine/services/vectorstore/frames.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "engine/functions/zudivi/stream.h"
#include "engine/functions/zudivi/unary.h"
#include "engine/tools/log/log.h"
#include "engine/utils/paths.h"
#include "engine/utils/safe_go.h"
#include "engine/utils/text.h"
#include "zrpc/errors/errors.h"

namespace fs = std::filesystem;

namespace engine::vlm {

namespace {

using Clock = std::chrono::steady_clock;
using zudivi::json;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The image signatures of the MIME sniffing standard.
bool SniffedImage(const std::string& b) {
  auto starts = [&](const char* sig, size_t n) { return b.size() >= n && std::memcmp(b.data(), sig, n) == 0; };
  return starts("GIF87a", 6) || starts("GIF89a", 6) || starts("\x89PNG\r\n\x1a\n", 8) || starts("\xff\xd8\xff", 3) ||
         starts("BM", 2) || starts("\x00\x00\x01\x00", 4) || starts("\x00\x00\x02\x00", 4) ||
         (b.size() >= 14 && starts("RIFF", 4) && std::memcmp(b.data() + 8, "WEBPVP", 6) == 0);
}

go::Error MakeDirs(const std::string& path) {
  std::error_code ec;
  fs::path partial;
  for (const auto& part : fs::path(path)) {
    partial /= part;
    if (fs::exists(partial, ec)) continue;
    if (::mkdir(partial.c_str(), 0744) != 0 && errno != EEXIST) return go::Errorf("mkdir %s: %s", partial.string(), std::strerror(errno));
  }
  return go::Error();
}

go::Error Logged(const go::Context& ctx, go::Error err) {
  log::ErrorWithContextf(ctx, "%+v", err);
  return err;
}

}  // namespace

bool isVLMImageInput(const std::string& path) {
  const std::string base = fs::path(path).filename().string();
  const size_t dot = base.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : Lower(base.substr(dot));
  static const char* kImages[] = {".bmp", ".gif", ".jpg", ".png", ".tif", ".avif", ".heic", ".heif", ".jpeg",
                                  ".tiff", ".webp", ".ico", ".svg", ".jfif", ".pjpeg", ".pjp", ".apng"};
  for (const char* e : kImages) {
    if (ext == e) return true;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string head(512, '\0');
  in.read(head.data(), 512);
  head.resize(static_cast<size_t>(in.gcount()));
  return SniffedImage(head);
}

std::string TempFolder() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

go::Error MakeWorkFolder(const std::string& in, const std::string& pattern, std::string* folder) {
  if (go::Error err = MakeDirs(in)) return err;
  std::string templ = in + "/" + pattern;
  const size_t star = templ.rfind('*');
  if (star == std::string::npos) return go::New("work folder pattern without *");
  // mkdtemp wants the random part at the end; a suffix after the asterisk is added by rename.
  std::string head = templ.substr(0, star) + "XXXXXX";
  if (::mkdtemp(head.data()) == nullptr) return go::Errorf("mkdtemp %s: %s", templ, std::strerror(errno));
  const std::string tail = templ.substr(star + 1);
  if (!tail.empty()) {
    std::error_code ec;
    fs::rename(head, head + tail, ec);
    if (ec) return go::Errorf("rename %s: %s", head, ec.message());
    head += tail;
  }
  ::chmod(head.c_str(), 0700);
  *folder = head;
  return go::Error();
}

go::Error mtmdControler::ensureExtractFrame(const go::Context& ctx, const std::string& folder, int32_t millis,
                                            std::string* path) const {
  const std::string dir = folder + "/frame_" + std::to_string(millis);
  if (go::Error err = MakeDirs(dir)) log::ErrorWithContextf(ctx, "failed to make dirs %s: %+v", dir, err);
  if (go::Error err = utils::ExtractFrameMillisWithTiming(ctx, videoPath, millis, frameRate, timeBase, dir + "/0000.jpg")) {
    log::ErrorWithContextf(ctx, "failed to extractFrame %s %d: %+v", videoPath, millis, err);
  }
  std::vector<std::string> jpgs;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().extension() == ".jpg") jpgs.push_back(entry.path().string());
  }
  if (ec) log::ErrorWithContextf(ctx, "failed to list frame files: %+v", go::New(ec.message()));
  if (jpgs.empty()) return zrpc::errors::New(1200, "not found frames");
  std::sort(jpgs.begin(), jpgs.end());
  *path = jpgs.front();
  return go::Error();
}

namespace {

struct SegmentResult {
  std::vector<std::vector<int64_t>> ClipTimestamp;
  std::vector<int64_t> FrameTimestamp;
};
void DecodeJSON(const json& j, SegmentResult* out) {
  zudivi::RequireObject(j);
  zudivi::Field(j, "clip_timestamp", &out->ClipTimestamp);
  zudivi::Field(j, "frame_timestamp", &out->FrameTimestamp);
}

struct VlmReply {
  std::vector<std::string> Results;
  int64_t InputToken = 0;
  int64_t OutputToken = 0;
};
void DecodeJSON(const json& j, VlmReply* out) {
  zudivi::RequireObject(j);
  zudivi::Field(j, "results", &out->Results);
  zudivi::Field(j, "inputToken", &out->InputToken);
  zudivi::Field(j, "outputToken", &out->OutputToken);
}

}  // namespace

go::Error getSegments(const go::Context& ctx, const ::vlm::GetSegmentsRequest& req, const Send<::vlm::GetSegmentsResponse>& send) {
  const auto& d = req.data();
  if (d.videourl().empty()) return Logged(ctx, zrpc::errors::New(1000, "videoURL is empty"));
  if (isVLMImageInput(d.videourl())) {
    ::vlm::GetSegmentsResponse msg;
    auto* seg = msg.mutable_data()->add_segments();
    seg->set_start(0);
    seg->set_end(40);
    msg.mutable_data()->add_frames(0);
    msg.mutable_data()->set_progress(100);
    msg.mutable_data()->set_isfinal(true);
    return send(msg);
  }
  auto last = Clock::now();
  return zudivi::SyncSendStream<std::optional<SegmentResult>>(
      ctx, zudivi::kEmbeddingService, json{{"task", "video_clips"}, {"video_path", d.videourl()}},
      [&](const zudivi::StreamData<std::optional<SegmentResult>>& chunk) -> go::Error {
        ::vlm::GetSegmentsResponse msg;
        auto* out = msg.mutable_data();
        if (chunk.Result) {
          for (const auto& pair : chunk.Result->ClipTimestamp) {
            if (pair.size() < 2) continue;  // the service sends pairs; anything shorter says nothing
            auto* seg = out->add_segments();
            seg->set_start(static_cast<int32_t>(pair[0]));
            seg->set_end(static_cast<int32_t>(pair[1]));
          }
          for (int64_t f : chunk.Result->FrameTimestamp) out->add_frames(static_cast<int32_t>(f));
        }
        if (out->segments_size() == 0 && out->frames_size() == 0 && !chunk.IsFinal &&
            Clock::now() - last < std::chrono::seconds(5)) {
          return go::Error();
        }
        out->set_progress(static_cast<int32_t>(chunk.Progress));
        out->set_isfinal(chunk.IsFinal);
        out->set_inputtoken(0);
        last = Clock::now();
        if (go::Error err = send(msg)) {
          log::ErrorWithContextf(ctx, "failed to send data: %+v", err);
          return err;
        }
        return go::Error();
      });
}

namespace {

struct SceneSegment {
  int32_t Start = 0;
  int32_t End = 0;
  std::string Frame;
  bool Final = false;
};

// One analysis (Add): extraction feeds segments to inference through a queue of 10.
class Analysis : public mtmdControler {
 public:
  Analysis(const Send<::vlm::AddResponse>& send) : send_(send) {}

  std::string fileHashCode, assetPath;
  std::optional<int32_t> maxTokens;
  std::optional<float> temperature;
  double videoDuration = 0;
  int batchSize = 2;
  int64_t costExtractFrame = 0, costVlm = 0, costTotal = 0;
  int validClips = 0, extractedFrames = 0;
  int64_t pendingInputToken = 0, pendingOutputToken = 0;

  go::Error infer(const go::Context& ctx, const std::vector<SceneSegment>& segments, std::vector<std::string>* texts) {
    texts->assign(segments.size(), "");
    std::vector<size_t> pending(segments.size());
    for (size_t i = 0; i < pending.size(); ++i) pending[i] = i;
    for (int attempt = 0; attempt < 3 && !pending.empty(); ++attempt) {
      json task = {{"lora_id", "vlm"}};
      if (maxTokens) task["max_tokens"] = *maxTokens;
      if (temperature) task["temperature"] = *temperature;
      if (pending.size() == 1) {
        task["image_url"] = segments[pending[0]].Frame;
      } else {
        json prompts = json::array(), urls = json::array();
        for (size_t i : pending) {
          prompts.push_back("Describe the image.");
          urls.push_back(segments[i].Frame);
        }
        task["prompts"] = prompts;
        task["image_urls"] = urls;
      }
      VlmReply reply;
      if (go::Error err = zudivi::SyncSend(ctx, zudivi::kLanguageService, task, &reply)) {
        log::ErrorWithContextf(ctx, "failed to send vlm request: %+v", err);
        return err;
      }
      pendingInputToken += reply.InputToken;
      pendingOutputToken += reply.OutputToken;
      std::vector<size_t> still;
      for (size_t k = 0; k < pending.size(); ++k) {
        const size_t i = pending[k];
        if (k >= reply.Results.size()) {
          still.push_back(i);
          continue;
        }
        const std::string text = utils::TrimSpace(reply.Results[k]);
        (*texts)[i] = text;
        const size_t bangs = static_cast<size_t>(std::count(text.begin(), text.end(), '!'));
        if (text.empty() || bangs * 100 / text.size() > 90) still.push_back(i);
      }
      pending = std::move(still);
      if (!pending.empty() && attempt < 2) {
        std::string which;
        for (size_t i : pending) which += (which.empty() ? "" : " ") + std::to_string(segments[i].Start);
        log::WarnWithContextf(ctx, "vlm hallucination: %v from %v", json(*texts).dump(), "[" + which + "]");
      }
    }
    return go::Error();
  }

  go::Error parse(const go::Context& ctx, const std::vector<SceneSegment>& segments,
                  std::vector<::vlm::AddResponse::Paragraph>* paragraphs) {
    const auto t0 = Clock::now();
    std::vector<std::string> texts;
    go::Error err = infer(ctx, segments, &texts);
    costVlm += std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
    if (err) return err;
    for (size_t i = 0; i < segments.size(); ++i) {
      ::vlm::AddResponse::Paragraph p;
      p.set_start(segments[i].Start);
      p.set_end(segments[i].End);
      p.set_content(texts[i]);
      p.set_contenttype("Description");
      p.set_confidence(1);
      paragraphs->push_back(std::move(p));
    }
    return go::Error();
  }

  // Inference over the queue until it closes.
  go::Error runBatches(const go::Context& ctx, const std::function<bool(SceneSegment*)>& next) {
    std::vector<SceneSegment> batch;
    std::vector<::vlm::AddResponse::Paragraph> unsent;
    int batches = 0;
    int32_t furthest = 0;
    auto last = Clock::now();
    SceneSegment seg;
    while (next(&seg)) {
      if (go::Error err = ctx.Err()) {
        log::ErrorWithContextf(ctx, "VLM batching canceled: file=%s: %+v", fileHashCode, err);
        return err;
      }
      furthest = std::max(furthest, seg.End);
      if (!seg.Frame.empty()) {
        ++validClips;
        ++extractedFrames;
        batch.push_back(seg);
      }
      if (static_cast<int>(batch.size()) < batchSize && !seg.Final) continue;
      if (!batch.empty()) {
        if (go::Error err = parse(ctx, batch, &unsent)) {
          log::ErrorWithContextf(ctx, "VLM batch inference failed: file=%s clips=%d: %+v", fileHashCode, batch.size(), err);
          return err;
        }
        ++batches;
      }
      const int32_t progress = videoDuration > 0 ? static_cast<int32_t>(furthest * 100 / videoDuration) : 0;
      ::vlm::AddResponse msg;
      msg.mutable_data()->set_progress(progress);
      if (batches >= 5 || seg.Final) {
        for (auto& p : unsent) *msg.mutable_data()->add_paragraph() = std::move(p);
        msg.mutable_data()->set_inputtoken(static_cast<int32_t>(pendingInputToken));
        msg.mutable_data()->set_outputtoken(static_cast<int32_t>(pendingOutputToken));
        if (go::Error err = send_(msg)) {
          log::ErrorWithContextf(ctx, "failed to send VLM batches: file=%s batches=%d paragraphs=%d: %+v", fileHashCode,
                                 batches, unsent.size(), err);
          return err;
        }
        unsent.clear();
        batches = 0;
        pendingInputToken = pendingOutputToken = 0;
        last = Clock::now();
      } else if (Clock::now() - last > std::chrono::seconds(5)) {
        if (go::Error err = send_(msg)) {
          log::ErrorWithContextf(ctx, "failed to send VLM progress: file=%s: %+v", fileHashCode, err);
          return err;
        }
        last = Clock::now();
      }
      batch.clear();
    }
    return go::Error();
  }

  void benchmark(const go::Context& ctx) const {
    log::InfoWithContextf(ctx, "analyze video frames success");
    log::InfoWithContextf(ctx, "[BENCHMARK] videoPath: %s assetPath: %s clips: %d frames: %d", videoPath, assetPath,
                          validClips, extractedFrames);
    log::InfoWithContextf(ctx, "[BENCHMARK] costExtractFrame: %d ms", costExtractFrame / 1000);
    log::InfoWithContextf(ctx, "[BENCHMARK] costVlm: %d ms", costVlm / 1000);
    if (validClips > 0) log::InfoWithContextf(ctx, "[BENCHMARK] costAveClip: %d ms", costVlm / 1000 / validClips);
    if (videoDuration > 0) {
      log::InfoWithContextf(ctx, "[BENCHMARK] total: %d ms videoDuration: %.f ms speed: %.3fx", costTotal / 1000,
                            videoDuration, costTotal / 1000.0 / videoDuration);
    } else {
      log::InfoWithContextf(ctx, "[BENCHMARK] total: %d ms videoDuration: %.f", costTotal / 1000, videoDuration);
    }
  }

 private:
  Send<::vlm::AddResponse> send_;
};

go::Error AnalyzeVideoFramesWithPreSegments(const go::Context& ctx, const ::vlm::AddRequest::Data& d, const std::string& frames_dir,
                                            std::optional<int32_t> max_tokens, std::optional<float> temperature,
                                            const Send<::vlm::AddResponse>& send) {
  log::InfoWithContextf(ctx, "start to extract video frames");
  utils::MediaMetadata meta;
  if (go::Error err = utils::MetadataFromFilePath(ctx, d.videourl(), &meta)) return err;
  if (meta.VideoStreams.empty()) return Logged(ctx, zrpc::errors::New(1007, "not found video streams"));
  Analysis a(send);
  a.fileHashCode = d.filehashcode();
  a.assetPath = d.assetpath();
  a.videoPath = d.videourl();
  a.maxTokens = max_tokens;
  a.temperature = temperature;
  a.batchSize = d.has_batchsize() && d.batchsize() > 0 ? d.batchsize() : 2;
  std::vector<std::pair<int32_t, int32_t>> segments;
  if (d.segments_size() > 0) {
    if (d.segments_size() != d.frames_size()) {
      return Logged(ctx, zrpc::errors::Newf(1000, "segments count %d does not match frames count %d", d.segments_size(),
                                            d.frames_size()));
    }
    for (const auto& s : d.segments()) segments.emplace_back(s.start(), s.end());
  } else {
    for (int32_t t : d.frames()) segments.emplace_back(t, t + 40);
  }
  a.clipPath = frames_dir + "/clips";
  a.frameRate = meta.VideoStreams.front().SeekFrameRate;
  a.timeBase = meta.VideoStreams.front().TimeBase;
  a.videoDuration = isVLMImageInput(d.videourl()) ? 40.0 : static_cast<double>(meta.Duration) * 1000;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<SceneSegment> queue;
  bool closed = false, stop = false, extraction_done = false;
  go::Error recorded;
  auto record = [&](go::Error err) {
    std::lock_guard<std::mutex> lock(mu);
    recorded = std::move(err);
  };
  const auto started = Clock::now();
  utils::SafeGo(ctx, [&] {
    for (int i = 0; i < d.frames_size(); ++i) {
      const auto t0 = Clock::now();
      std::string path;
      go::Error err = a.ensureExtractFrame(ctx, a.clipPath, d.frames(i), &path);
      a.costExtractFrame += std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
      if (err) {
        record(err);
        break;
      }
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return queue.size() < 10 || stop; });
      if (stop) break;
      queue.push_back(SceneSegment{segments[i].first, segments[i].second, path, i == d.frames_size() - 1});
      cv.notify_all();
    }
    std::lock_guard<std::mutex> lock(mu);
    closed = true;
    extraction_done = true;
    cv.notify_all();
  });
  go::Error inference = a.runBatches(ctx, [&](SceneSegment* seg) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return !queue.empty() || closed; });
    if (queue.empty()) return false;
    *seg = std::move(queue.front());
    queue.pop_front();
    cv.notify_all();
    return true;
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    if (inference) recorded = inference;
    stop = true;
    cv.notify_all();
    cv.wait(lock, [&] { return extraction_done; });
  }
  if (recorded) return recorded;
  ::vlm::AddResponse closing;
  closing.mutable_data()->set_progress(100);
  closing.mutable_data()->set_isfinal(true);
  closing.mutable_data()->set_inputtoken(static_cast<int32_t>(a.pendingInputToken));
  closing.mutable_data()->set_outputtoken(static_cast<int32_t>(a.pendingOutputToken));
  if (go::Error err = send(closing)) {
    log::ErrorWithContextf(ctx, "failed to send: %+v", err);
    return err;
  }
  a.costTotal = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count();
  a.benchmark(ctx);
  return go::Error();
}

}  // namespace

go::Error add(const go::Context& ctx, const ::vlm::AddRequest& req, const Send<::vlm::AddResponse>& send) {
  const auto& d = req.data();
  if (d.videourl().empty()) return Logged(ctx, zrpc::errors::New(1000, "videoURL is empty"));
  if (d.frames_size() == 0) {
    ::vlm::AddResponse msg;
    msg.mutable_data()->set_progress(100);
    msg.mutable_data()->set_isfinal(true);
    if (go::Error err = send(msg)) {
      log::ErrorWithContextf(ctx, "failed to send: %+v", err);
      return err;
    }
    return go::Error();
  }
  std::string work;
  if (go::Error err = MakeWorkFolder(TempFolder() + "/" + utils::GetExecName(), "vlm-*", &work)) {
    log::ErrorWithContextf(ctx, "failed to create frames directory: %+v", err);
    return err;
  }
  const std::string frames_dir = work + "/__frame_dir";
  if (::mkdir(frames_dir.c_str(), 0744) != 0) {
    go::Error err = go::Errorf("mkdir %s: %s", frames_dir, std::strerror(errno));
    std::error_code ec;
    fs::remove_all(work, ec);
    log::ErrorWithContextf(ctx, "failed to create frames directory: %+v", err);
    return err;
  }
  log::InfoWithContextf(ctx, "vlm in %s", frames_dir);
  std::optional<int32_t> max_tokens = 200;
  std::optional<float> temperature;
  if (d.has_hparams()) {
    max_tokens = d.hparams().has_numberofgeneratedtokens() ? std::optional<int32_t>(d.hparams().numberofgeneratedtokens())
                                                           : std::nullopt;
    if (d.hparams().has_temperature()) temperature = d.hparams().temperature();
  }
  log::InfoWithContextf(ctx, "analyzing video with %d pre-computed frames", d.frames_size());
  go::Error err = AnalyzeVideoFramesWithPreSegments(ctx, d, frames_dir, max_tokens, temperature, send);
  std::error_code ec;
  fs::remove_all(work, ec);
  if (ec) log::ErrorWithContextf(ctx, "failed to clean up output directory: %+v", go::New(ec.message()));
  return err;
}

}  // namespace engine::vlm
