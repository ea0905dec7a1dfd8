// The "moment_generation" task of vorn_r5: a video's corrected transcript and keyframes with
// their vision-language descriptions become the video's moments, streamed to the requester one
// per update with progress, paced process-wide.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/app_config.h"
#include "common/task_types.h"
#include "reranker/moment_alignment/alignment_config.h"
#include "reranker/moment_generation_task/stream_pacer.h"
#include "reranker/reranker_backend.h"
#include "reranker/semantic_asr_splitter/sentence_units.h"

struct R5MomentGenerationConfig {
  bool enabled = true;
  size_t embedding_batch_size = 64;  // never below 1
  moment_alignment::MomentGenerationConfig alignment;
  std::shared_ptr<MomentStreamPacer> stream_pacer;  // empty: no pacing; shared by every copy
  // Largest snapshot or VLM file a request may name ("max_input_file_mib", default 64 MiB).
  uint64_t max_input_file_bytes = kDefaultMaxInputFileBytes;
  static constexpr uint64_t kDefaultMaxInputFileBytes = 64ull << 20;
};

struct MomentGenerationStreamUpdate {
  int progress = 0;  // a multiple of 5 from 5 to 95
  nlohmann::json result = nlohmann::json::object();  // one segment, or {} for a progress step
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  double pacing_wait_ms = 0;
};

struct MomentGenerationTokenUsage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
};

// Whole-percent progress of one run, in steps of 5, never back and never above 95.
class MomentProgress {
 public:
  explicit MomentProgress(std::function<void(int)> emit) : emit_(std::move(emit)) {}
  void advance_to(double x);
  void set_stage(double start, double end);
  double stage_start() const { return stage_start_; }
  double stage_end() const { return stage_end_; }
  int last_percent() const { return last_percent_; }

 private:
  std::function<void(int)> emit_;
  double stage_start_ = 0;
  double stage_end_ = 0;
  int last_percent_ = 0;
};

// Reads the "moment_generation" section of the service configuration. Throws
// std::invalid_argument for a pacing key of the wrong kind or out of range.
R5MomentGenerationConfig load_r5_moment_generation_config(const AppConfig& config);

bool is_moment_generation_task(const nlohmann::json& payload);

using MomentFail = std::function<CommonResult(const std::string&)>;

// Runs one request; failures become replies through `fail`. With `on_update` the segments are
// streamed and the final reply is a summary; without it the final reply is the whole result.
CommonResult run_moment_generation_task(const nlohmann::json& payload, const R5MomentGenerationConfig& config,
                                        RerankerBackend& backend, const std::string& log_prefix, const MomentFail& fail,
                                        const std::function<bool()>& is_cancelled,
                                        const std::function<void(MomentGenerationStreamUpdate)>& on_update);

// Status 3, no payload or text, error code "CANCELLED" alone.
CommonResult moment_generation_cancelled_result();

// The embedding function of one run: batches to the back end, token counts into `usage`,
// progress within the current stage, cancellation between batches.
semantic_asr_splitter::EmbeddingProvider make_embedding_provider(RerankerBackend& backend, size_t batch_size,
                                                                 const std::string& log_prefix, const MomentFail& fail,
                                                                 const std::function<bool()>& is_cancelled,
                                                                 MomentGenerationTokenUsage& usage,
                                                                 MomentProgress& progress);

// Every accepted request shape (snapshot inline or as a file, keyframes with VLM output, payload
// envelopes) as the one alignment request. Throws AlignmentError "INVALID_PAYLOAD". Files named
// by the request are read only when they are regular files of at most `max_file_bytes`.
nlohmann::json normalize_moment_generation_request(
    const nlohmann::json& payload, uint64_t max_file_bytes = R5MomentGenerationConfig::kDefaultMaxInputFileBytes);
