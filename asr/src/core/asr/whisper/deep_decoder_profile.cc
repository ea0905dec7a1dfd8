#include "asr/src/core/asr/whisper/deep_decoder_profile.h"

namespace asr::whisper {

thread_local DeepDecoderProfile g_deep_decoder_profile;

const char* DeepProfileStageName(DeepProfileStage stage) {
  static constexpr const char* kNames[] = {
      "graph_compile",      "graph_build",        "kv_cache_create",         "embedding_eval",
      "self_kv_projection_eval", "self_kv_update_eval", "self_attention_eval", "cross_kv_projection_eval",
      "cross_kv_fill_eval", "cross_attention_eval", "mlp_eval",              "final_norm_eval",
      "vocab_projection_eval", "cache_gather_eval", "logits_materialize_eval", "logits_host_copy",
      "cpu_candidate",
  };
  const auto index = static_cast<size_t>(stage);
  return index < sizeof(kNames) / sizeof(kNames[0]) ? kNames[index] : "unknown";
}

}  // namespace asr::whisper
