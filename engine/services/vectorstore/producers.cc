#include "engine/services/vectorstore/producers.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>

#include "engine/functions/zudivi/embedding.h"
#include "engine/internal/writequeue/pipeline.h"
#include "engine/tools/log/log.h"
#include "engine/utils/paths.h"
#include "engine/utils/safe_go.h"
#include "engine/utils/text.h"
#include "zrpc/errors/errors.h"

namespace fs = std::filesystem;

namespace engine::vlm {

namespace {

using proxy::vlm::VlmVisualClip;
constexpr int64_t kMaxBatchBytes = writequeue::kMaxBytes;

// A pipeline record: a clip (none for a text whose vector came back empty) and its usage.
struct result {
  std::optional<VlmVisualClip> clip;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
};

int64_t VectorBytes(const std::vector<std::vector<float>>& vectors) {
  int64_t bytes = 0;
  for (const auto& v : vectors) bytes += 4 * static_cast<int64_t>(v.size());
  return bytes;
}

go::Error Logged(const go::Context& ctx, go::Error err) {
  log::ErrorWithContextf(ctx, "%+v", err);
  return err;
}

}  // namespace

go::Error AddClipsByContentType(const go::Context& ctx, const ::vlm::AddClipsByContentTypeRequest& req,
                                const Send<::vlm::AddClipsByContentTypeResponse>& send) {
  const auto& d = req.data();
  int64_t total = 0;
  for (const auto& group : d.content()) total += group.clips_size();
  const bool ner = d.sourcetype() == ::vlm::NER;
  int64_t processed = 0;
  go::Error err = writequeue::Pipeline<result>(
      ctx,
      [&](const go::Context& pctx, const writequeue::Emit<result>& emit) -> go::Error {
        for (const auto& group : d.content()) {
          for (int begin = 0; begin < group.clips_size(); begin += 100) {
            const int end = std::min(begin + 100, group.clips_size());
            std::vector<const ::common::Clip*> kept;
            std::vector<std::string> texts;
            for (int i = begin; i < end; ++i) {
              const auto& clip = group.clips(i);
              if (ner && utils::FilterByWordCount(pctx, clip.content(), 12, 1)) continue;
              kept.push_back(&clip);
              texts.push_back(clip.content());
            }
            if (texts.empty()) continue;
            std::vector<std::vector<float>> vectors;
            int64_t in = 0, out = 0;
            if (go::Error e = zudivi::SendEmbeddingsWithUsage(pctx, texts, false, &vectors, &in, &out)) return e;
            if (vectors.size() != texts.size()) {
              return zrpc::errors::Newf(1200, "embedding count %d does not match content count %d", vectors.size(), texts.size());
            }
            if (const int64_t bytes = VectorBytes(vectors); bytes > kMaxBatchBytes) {
              return zrpc::errors::Newf(1002, "content embedding batch has %d bytes, limit %d", bytes, kMaxBatchBytes);
            }
            for (size_t k = 0; k < kept.size(); ++k) {
              result r;
              if (!vectors[k].empty()) {
                r.clip = VlmVisualClip{kept[k]->start(), kept[k]->end(), std::move(vectors[k]), group.contenttype(),
                                       group.confidence(), ::vlm::SourceType(0), kept[k]->pos()};
              }
              if (k + 1 == kept.size()) {
                r.input_tokens = in;
                r.output_tokens = out;
              }
              const int64_t weight = static_cast<int64_t>(group.contenttype().size()) +
                                     4 * static_cast<int64_t>(r.clip ? r.clip->ContentEmbedding.size() : 0) + 256;
              if (go::Error e = emit(std::move(r), weight)) return e;
            }
          }
        }
        return go::Error();
      },
      [&](const go::Context& pctx, std::vector<result>& batch) -> go::Error {
        std::vector<VlmVisualClip> clips;
        int64_t in = 0, out = 0;
        for (auto& r : batch) {
          if (r.clip) clips.push_back(std::move(*r.clip));
          in += r.input_tokens;
          out += r.output_tokens;
        }
        if (!clips.empty()) {
          std::vector<std::string> ids;
          if (go::Error e = proxy::vlm::AddClipsEx(pctx, d.filehashcode(), d.assetpath(), 2, clips, d.sourcetype(), &ids)) {
            return e;
          }
        }
        processed += static_cast<int64_t>(batch.size());
        ::vlm::AddClipsByContentTypeResponse msg;
        msg.mutable_data()->set_progress(static_cast<int32_t>(processed * 95 / std::max<int64_t>(total, 1)));
        msg.mutable_data()->set_inputtoken(static_cast<int32_t>(in));
        msg.mutable_data()->set_outputtoken(static_cast<int32_t>(out));
        return send(msg);
      });
  if (err) return err;
  ::vlm::AddClipsByContentTypeResponse last;
  last.mutable_data()->set_progress(100);
  return send(last);
}

go::Error runDescriptionEmbeddings(const go::Context& ctx, const ::vlm::AddDescriptionEmbeddingsRequest::Data& d,
                                   const descriptionEmbeddingOps& ops) {
  if (utils::TrimSpace(d.filehashcode()).empty() || utils::TrimSpace(d.assetpath()).empty()) {
    go::Error err = zrpc::errors::New(1000, "file hash code and asset path are required");
    log::ErrorWithContextf(ctx, "description embeddings validation failed: %+v", err);
    return err;
  }
  go::Error invalid;
  if (d.descriptions_size() == 0) invalid = zrpc::errors::New(1000, "descriptions is empty");
  for (int i = 0; !invalid && i < d.descriptions_size(); ++i) {
    const auto& p = d.descriptions(i);
    if (p.start() < 0 || p.start() >= p.end() || utils::TrimSpace(p.content()).empty()) {
      invalid = zrpc::errors::Newf(1000, "description %d is invalid", i);
    }
  }
  if (invalid) {
    log::ErrorWithContextf(ctx, "description embeddings validation failed: file=%s: %+v", d.filehashcode(), invalid);
    return invalid;
  }
  const int batch_size = std::min(d.has_batchsize() && d.batchsize() > 0 ? d.batchsize() : 2, 100);
  const int64_t total = d.descriptions_size();
  int64_t processed = 0;
  return writequeue::Pipeline<result>(
      ctx,
      [&](const go::Context& pctx, const writequeue::Emit<result>& emit) -> go::Error {
        for (int begin = 0; begin < d.descriptions_size(); begin += batch_size) {
          if (go::Error e = pctx.Err()) return e;
          const int end = std::min(begin + batch_size, d.descriptions_size());
          std::vector<std::string> texts;
          for (int i = begin; i < end; ++i) texts.push_back(d.descriptions(i).content());
          std::vector<std::vector<float>> vectors;
          int64_t in = 0, out = 0;
          if (go::Error e = ops.embed(pctx, texts, false, &vectors, &in, &out)) return e;
          if (vectors.size() != texts.size()) {
            return zrpc::errors::Newf(1200, "description embedding count %d does not match request count %d", vectors.size(),
                                      texts.size());
          }
          for (size_t k = 0; k < vectors.size(); ++k) {
            if (vectors[k].empty() || vectors[k].size() > 262144) {
              return zrpc::errors::Newf(1200, "description embedding %d has invalid dimension %d", begin + k, vectors[k].size());
            }
          }
          if (const int64_t bytes = VectorBytes(vectors); bytes > kMaxBatchBytes) {
            return zrpc::errors::Newf(1002, "description inference batch has %d bytes, limit %d", bytes, kMaxBatchBytes);
          }
          for (size_t k = 0; k < vectors.size(); ++k) {
            const auto& p = d.descriptions(begin + static_cast<int>(k));
            result r;
            const int64_t weight = 4 * static_cast<int64_t>(vectors[k].size()) + 256;
            r.clip = VlmVisualClip{p.start(), p.end(), std::move(vectors[k]), "Description", p.confidence(), ::vlm::VLM, 0};
            if (k + 1 == vectors.size()) {
              r.input_tokens = in;
              r.output_tokens = out;
            }
            if (go::Error e = emit(std::move(r), weight)) return e;
          }
        }
        return go::Error();
      },
      [&](const go::Context& pctx, std::vector<result>& batch) -> go::Error {
        // Sub-batches of at most 1 MiB of vectors.
        size_t i = 0;
        while (i < batch.size()) {
          std::vector<VlmVisualClip> clips;
          int64_t bytes = 0, in = 0, out = 0;
          while (i < batch.size()) {
            const int64_t b = 4 * static_cast<int64_t>(batch[i].clip->ContentEmbedding.size());
            if (!clips.empty() && bytes + b > 1048576) break;
            bytes += b;
            in += batch[i].input_tokens;
            out += batch[i].output_tokens;
            clips.push_back(std::move(*batch[i].clip));
            ++i;
          }
          if (go::Error e = pctx.Err()) return e;
          std::vector<std::string> ids;
          if (go::Error e = ops.persist(clips, &ids)) return e;
          processed += static_cast<int64_t>(clips.size());
          if (go::Error e = pctx.Err()) return e;
          if (processed == total) {
            if (go::Error e = ops.finish()) return e;
          }
          ::vlm::AddDescriptionEmbeddingsResponse msg;
          msg.mutable_data()->set_progress(static_cast<int32_t>(processed * 100 / total));
          for (auto& id : ids) msg.mutable_data()->add_clipid(std::move(id));
          msg.mutable_data()->set_inputtoken(static_cast<int32_t>(in));
          msg.mutable_data()->set_outputtoken(static_cast<int32_t>(out));
          if (go::Error e = ops.send(msg)) return e;
        }
        return go::Error();
      });
}

go::Error addDescriptionEmbeddings(const go::Context& ctx, const ::vlm::AddDescriptionEmbeddingsRequest& req,
                                   const Send<::vlm::AddDescriptionEmbeddingsResponse>& send) {
  const auto& d = req.data();
  descriptionEmbeddingOps ops;
  ops.embed = zudivi::SendEmbeddingsWithUsage;
  ops.persist = [&](const std::vector<VlmVisualClip>& clips, std::vector<std::string>* ids) {
    return proxy::vlm::AddClipsEx(ctx, d.filehashcode(), d.assetpath(), 1, clips, ::vlm::VLM, ids);
  };
  ops.finish = [&] { return proxy::vlm::UpdateClipsStatusEx(ctx, d.filehashcode(), d.assetpath(), 2); };
  ops.send = send;
  return runDescriptionEmbeddings(ctx, d, ops);
}

namespace {

struct extractedImageBatch {
  int start = 0;
  int end = 0;
  std::vector<std::pair<int32_t, int32_t>> segments;
  std::vector<std::string> frameURLs;
  go::Error extractErr;
};

struct imageResult {
  proxy::clip::ClipVisualClip clip;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
};

}  // namespace

go::Error addSegmentImageEmbeddings(const go::Context& ctx, const ::vlm::AddSegmentImageEmbeddingsRequest& req,
                                    const Send<::vlm::AddSegmentImageEmbeddingsResponse>& send) {
  const auto& d = req.data();
  go::Error invalid;
  if (utils::TrimSpace(d.filehashcode()).empty()) {
    invalid = zrpc::errors::New(1000, "file hash code is empty");
  } else if (utils::TrimSpace(d.assetpath()).empty()) {
    invalid = zrpc::errors::New(1000, "asset path is empty");
  } else if (d.frames_size() == 0) {
    invalid = zrpc::errors::New(1000, "frames is empty");
  } else if (d.segments_size() > 0 && d.segments_size() != d.frames_size()) {
    invalid = zrpc::errors::Newf(1000, "segments count %d does not match frames count %d", d.segments_size(), d.frames_size());
  } else if (utils::TrimSpace(d.videourl()).empty()) {
    invalid = zrpc::errors::New(1000, "videoURL is empty");
  }
  if (invalid) return Logged(ctx, invalid);
  const int batch_size = std::min(d.has_batchsize() && d.batchsize() > 0 ? d.batchsize() : 2, 100);
  std::string work;
  if (go::Error err = MakeWorkFolder(TempFolder(), utils::GetExecName() + "-vlm-image-*", &work)) return err;
  mtmdControler frames;
  frames.videoPath = d.videourl();
  frames.clipPath = work + "/clips";
  auto [xctx, cancel_extraction] = go::WithCancel(ctx);

  std::mutex mu;
  std::condition_variable cv;
  std::optional<extractedImageBatch> slot;
  bool closed = false, stopped = false;
  utils::SafeGo(ctx, [&, xctx = xctx] {
    for (int begin = 0; begin < d.frames_size(); begin += batch_size) {
      extractedImageBatch batch;
      batch.start = begin;
      batch.end = std::min(begin + batch_size, d.frames_size());
      for (int i = batch.start; i < batch.end && !batch.extractErr; ++i) {
        const int32_t t = d.frames(i);
        batch.segments.push_back(d.segments_size() > 0 ? std::make_pair(d.segments(i).start(), d.segments(i).end())
                                                      : std::make_pair(t, t + 40));
        std::string path;
        if (go::Error err = frames.ensureExtractFrame(xctx, frames.clipPath, t, &path)) {
          batch = extractedImageBatch{};
          batch.extractErr = err;
        } else {
          batch.frameURLs.push_back(path);
        }
      }
      const bool failed = static_cast<bool>(batch.extractErr);
      std::unique_lock<std::mutex> lock(mu);
      auto stop = xctx.AfterFunc([&] {
        std::lock_guard<std::mutex> l(mu);
        cv.notify_all();
      });
      cv.wait(lock, [&] { return !slot || xctx.IsDone(); });
      const bool gone = xctx.IsDone();
      if (!gone) slot = std::move(batch);
      cv.notify_all();
      lock.unlock();
      stop();
      if (gone || failed) break;
    }
    std::lock_guard<std::mutex> lock(mu);
    closed = true;
    stopped = true;
    cv.notify_all();
  });

  const int64_t total = d.frames_size();
  int64_t processed = 0;
  go::Error err = writequeue::Pipeline<imageResult>(
      ctx,
      [&](const go::Context& pctx, const writequeue::Emit<imageResult>& emit) -> go::Error {
        while (true) {
          extractedImageBatch batch;
          {
            std::unique_lock<std::mutex> lock(mu);
            auto stop = pctx.AfterFunc([&] {
              std::lock_guard<std::mutex> l(mu);
              cv.notify_all();
            });
            cv.wait(lock, [&] { return slot || closed || pctx.IsDone(); });
            const bool done = pctx.IsDone();
            const bool have = slot.has_value();
            if (have && !done) {
              batch = std::move(*slot);
              slot.reset();
              cv.notify_all();
            }
            lock.unlock();
            stop();
            if (done) return pctx.Err();
            if (!have) return go::Error();
          }
          if (batch.extractErr) return batch.extractErr;
          std::vector<zudivi::Vector> vectors;
          int64_t in = 0, out = 0;
          if (go::Error e = zudivi::SendImageEmbeddings(pctx, batch.frameURLs, &vectors, &in, &out)) return e;
          if (vectors.size() != batch.frameURLs.size()) {
            return Logged(pctx, zrpc::errors::Newf(1200, "image embedding count %d does not match request count %d",
                                                   vectors.size(), batch.frameURLs.size()));
          }
          if (const int64_t bytes = VectorBytes(vectors); bytes > kMaxBatchBytes) {
            return zrpc::errors::Newf(1002, "image embedding batch has %d bytes, limit %d", bytes, kMaxBatchBytes);
          }
          for (size_t k = 0; k < vectors.size(); ++k) {
            if (vectors[k].empty()) {
              return Logged(pctx, zrpc::errors::Newf(1200, "image embedding %d is empty", batch.start + static_cast<int>(k)));
            }
          }
          for (size_t k = 0; k < vectors.size(); ++k) {
            imageResult r;
            const int64_t weight = 4 * static_cast<int64_t>(vectors[k].size()) + 256;
            r.clip = proxy::clip::ClipVisualClip{batch.segments[k].first, batch.segments[k].second, std::move(vectors[k]), 0};
            if (k + 1 == vectors.size()) {
              r.input_tokens = in;
              r.output_tokens = out;
            }
            if (go::Error e = emit(std::move(r), weight)) return e;
          }
        }
      },
      [&](const go::Context& pctx, std::vector<imageResult>& batch) -> go::Error {
        std::vector<proxy::clip::ClipVisualClip> clips;
        int64_t in = 0, out = 0;
        for (auto& r : batch) {
          clips.push_back(std::move(r.clip));
          in += r.input_tokens;
          out += r.output_tokens;
        }
        std::vector<std::string> ids;
        if (go::Error e = proxy::clip::AddClipsEx(pctx, d.filehashcode(), d.assetpath(), clips, &ids)) return e;
        processed += static_cast<int64_t>(batch.size());
        if (go::Error e = pctx.Err()) return e;
        if (processed == total) {
          ::clip::UpdateImageClipsStatusRequest status;
          *status.mutable_head() = req.head();
          status.mutable_data()->set_filehashcode(d.filehashcode());
          status.mutable_data()->set_assetpath(d.assetpath());
          status.mutable_data()->set_status(2);
          zrpc::common::EmptyResponse empty;
          if (go::Error e = proxy::clip::UpdateImageClipsStatus(pctx, &status, &empty)) return e;
        }
        ::vlm::AddSegmentImageEmbeddingsResponse msg;
        msg.mutable_data()->set_progress(static_cast<int32_t>(processed * 100 / total));
        msg.mutable_data()->set_inputtoken(static_cast<int32_t>(in));
        msg.mutable_data()->set_outputtoken(static_cast<int32_t>(out));
        for (auto& id : ids) msg.mutable_data()->add_clipid(std::move(id));
        return send(msg);
      });
  cancel_extraction();
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.notify_all();
    cv.wait(lock, [&] { return stopped; });
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  if (ec) log::ErrorWithContextf(ctx, "failed to clean up image embedding frames: %+v", go::New(ec.message()));
  return err;
}

}  // namespace engine::vlm
