// Frame analysis: GetSegments asks the video service of the embedding service (task
// "video_clips") where the scenes and key frames of a video lie; Add extracts the given frames
// as JPEG images and has the vision-language model describe them in small batches, streaming
// the descriptions back as paragraphs. Nothing here writes to a store: the caller stores the
// paragraphs with AddDescriptionEmbeddings. A still image is analysed as one 40 ms segment.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engine/utils/media.h"
#include "go/context.h"
#include "go/error.h"
#include "vlm.pb.h"

namespace engine::vlm {

// Whether the input is a still image: by its extension, else by sniffing its first 512 bytes.
bool isVLMImageInput(const std::string& path);

// The temporary folder: TMPDIR, or "/tmp" when it is empty.
std::string TempFolder();
// Makes "<in>/<pattern with * replaced by a random text>" (owner-only), the fresh folder of one
// call; `in` is made first when missing (0744).
go::Error MakeWorkFolder(const std::string& in, const std::string& pattern, std::string* folder);

// The per-call state of an analysis; the frame extraction is shared with the segment image
// embeddings.
struct mtmdControler {
  std::string videoPath;
  std::string clipPath;
  utils::Ratio frameRate;
  utils::Ratio timeBase;
  // Extracts the frame at `millis` into "<folder>/frame_<millis>/0000.jpg" and returns its path.
  go::Error ensureExtractFrame(const go::Context& ctx, const std::string& folder, int32_t millis, std::string* path) const;
};

template <typename Resp>
using Send = std::function<go::Error(const Resp&)>;

go::Error getSegments(const go::Context& ctx, const ::vlm::GetSegmentsRequest& req, const Send<::vlm::GetSegmentsResponse>& send);
go::Error add(const go::Context& ctx, const ::vlm::AddRequest& req, const Send<::vlm::AddResponse>& send);

}  // namespace engine::vlm
