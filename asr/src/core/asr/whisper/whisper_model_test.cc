// The tiny Whisper of tests/models/whisper.py: split and decoder-only loads, the encoder and runs
// of cached decoder steps (beams widened and reordered between them) against numpy, captured
// cross-attention weights, sessions on two threads, the refusals of bad files and bad inputs,
// and the tokenizer stored with the model against a Python encoder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <sstream>
#include <thread>

#include "asr/src/core/asr/whisper/deep_decoder_profile.h"
#include "asr/src/core/asr/whisper/logits_filter.h"
#include "asr/src/core/asr/whisper/whisper_model.h"
#include "asr/src/core/asr/whisper/whisper_test_fixture.h"
#include "asr/src/core/asr/whisper/whisper_tokenizer.h"
#include "asr/src/core/asr/whisper/whisper_weights.h"

namespace asr::whisper {
namespace {

namespace mx = mlx::core;

using testing::ErrorOf;
using testing::ExpectClose;
using testing::Fixture;
using testing::Ref;

// Logits of the float16 network against the float64 reference.
constexpr double kRtol = 5e-3, kAtol = 2e-2;

const WhisperModel& SplitModel() {
  static const WhisperModel model = LoadWhisperFromSplitVez(Fixture("encoder.vez"), Fixture("decoder.vez"));
  return model;
}

// The numpy encoder output in float16, as the C++ encoder would hand it over.
mx::array States() { return mx::astype(mx::reshape(Ref("refs.safetensors", "encoder"), {1, 1500, 64}), mx::float16); }

mx::array Tokens(std::vector<std::vector<int32_t>> rows) {
  std::vector<int32_t> flat;
  for (const auto& row : rows) flat.insert(flat.end(), row.begin(), row.end());
  return mx::array(flat.begin(), {static_cast<int>(rows.size()), static_cast<int>(rows[0].size())}, mx::int32);
}

const std::vector<int32_t> kPrompt = {50258, 50259, 50360};

// The decode run of the fixture: the prompt, two single tokens, a widening to five rows, a step,
// a reordering, a last step. Returns the logits of every step.
std::vector<mx::array> DecodeRun(const WhisperModel& model, const mx::array& states) {
  std::vector<mx::array> logits;
  model.ResetDecoderCaches();
  logits.push_back(model.DecodeStep(Tokens({kPrompt}), states));
  // Later steps reuse the cross caches: the states passed are never read.
  const mx::array unused = mx::zeros({1, 3, 64}, mx::float16);
  logits.push_back(model.DecodeStep(Tokens({{440}}), unused));
  logits.push_back(model.DecodeStepBatch(Tokens({{300}}), unused));
  model.GatherDecoderCaches({0, 0, 0, 0, 0});
  logits.push_back(model.DecodeStep(Tokens({{11}, {260}, {72}, {300}, {5}}), unused));
  model.GatherDecoderCaches({4, 2, 2, 0, 1});
  logits.push_back(model.DecodeStep(Tokens({{100}, {101}, {102}, {103}, {104}}), unused));
  return logits;
}

bool FixedCrossCacheExpected() {
  const char* value = std::getenv("WHISPER_MLX_FIXED_CROSS_KV");
  return value == nullptr || std::string(value) != "0";
}

TEST(WhisperLoadTest, SplitLoadKeepsQuantisedWeightsAndConvertsTheRest) {
  const WhisperModelImpl& m = *SplitModel().impl();
  EXPECT_EQ(m.config.d_model, 64u);
  EXPECT_EQ(m.compute_dtype, mx::float16);
  const auto bits = [](const vez::nn::LinearProjection& p) {
    return p.is_quantized() ? static_cast<int>(p.quantized().matrix().bits) : 0;
  };
  EXPECT_EQ(bits(m.encoder_blocks[1].self_attn.q_proj), 4);
  EXPECT_EQ(bits(m.decoder_blocks[0].mlp.fc1), 8);
  EXPECT_EQ(bits(m.decoder_blocks[1].encoder_attn.v_proj), 4);
  EXPECT_EQ(m.decoder_blocks[1].encoder_attn.v_proj.quantized().matrix().group_size, 64u);
  EXPECT_EQ(bits(m.encoder_blocks[0].mlp.fc1), 0);
  EXPECT_TRUE(m.token_embedding.is_quantized());
  // Stored quantised, but not a projection: dequantised to float16.
  EXPECT_EQ(m.decoder_positions.dtype(), mx::float16);
  EXPECT_EQ(m.encoder_blocks[0].mlp.fc1.dense_weight()->dtype(), mx::float16);  // stored float32
  EXPECT_EQ(m.decoder_blocks[0].self_attn.out_proj.dense_weight()->dtype(), mx::float16);  // stored bfloat16
  // bfloat16 becomes the float16 of its value; the convolution weight is used as [out, kernel, in].
  ASSERT_EQ(m.conv2->weight().dtype(), mx::float16);
  ExpectClose(m.conv2->weight(), mx::transpose(Ref("refs.safetensors", "conv2_weight"), {0, 2, 1}), 0, 0, "conv2");
  // A stored k_proj bias is never read; absent optional biases are no error.
  EXPECT_FALSE(m.decoder_blocks[0].self_attn.k_proj.output_bias().has_value());
  EXPECT_TRUE(m.decoder_blocks[0].self_attn.q_proj.output_bias().has_value());
  EXPECT_FALSE(m.encoder_blocks[0].self_attn.q_proj.output_bias().has_value());
  EXPECT_FALSE(m.decoder_blocks[1].mlp.fc2.output_bias().has_value());
  EXPECT_FALSE(m.conv1->bias().has_value());
  EXPECT_TRUE(m.conv2->bias().has_value());
  EXPECT_FLOAT_EQ(m.decoder_blocks[0].self_attn.scale, 0.25f);
  EXPECT_EQ(m.self_caches.size(), 2u);
  EXPECT_EQ(m.cross_caches.size(), 2u);
  EXPECT_EQ(m.cross_caches[0].expected_length, 1500u);
  EXPECT_EQ(m.cross_caches[0].fixed, FixedCrossCacheExpected());
}

TEST(WhisperLoadTest, BadFilesNameWhatIsWrong) {
  const struct {
    std::string encoder;  // empty: decoder-only
    std::string decoder;
    std::string message;
  } cases[] = {
      {"", "missing_norm_bias.vez", "Whisper tensor not found in split .vez caches: model.decoder.layer_norm.bias"},
      // Two tensors missing: the one built first is named.
      {"", "missing_two.vez", "Whisper tensor not found in split .vez caches: model.decoder.embed_positions.weight"},
      {"", "bad_shape.vez", "Whisper tensor model.decoder.layers.1.fc2.weight has shape [64, 64], expected [64, 128]"},
      {"", "encoder.vez", "Whisper .vez cache is missing config blob: whisper/config.json"},
      // The decoder file twice: only its stray encoder tensor is there.
      {"decoder.vez", "decoder.vez", "Whisper tensor not found in split .vez caches: model.encoder.conv1.weight"},
      {"encoder.vez", "encoder.vez", "Whisper .vez cache is missing config blob: whisper/config.json"},
  };
  for (const auto& c : cases) {
    const std::string error = ErrorOf([&] {
      if (c.encoder.empty()) {
        LoadWhisperDecoderFromVez(Fixture(c.decoder));
      } else {
        LoadWhisperFromSplitVez(Fixture(c.encoder), Fixture(c.decoder));
      }
    });
    EXPECT_EQ(error, c.message) << c.decoder;
  }
  EXPECT_EQ(ErrorOf([] { LoadWhisperConfigFromVez(Fixture("nothing.vez")); }).rfind("Failed to open affine cache", 0),
            0u);
}

TEST(WhisperLoadTest, DecoderOnlyModelDecodesLikeTheSplitOne) {
  const WhisperModel decoder_only = LoadWhisperDecoderFromVez(Fixture("decoder.vez"));
  const WhisperModelImpl& m = *decoder_only.impl();
  EXPECT_FALSE(m.conv1 || m.conv2 || m.encoder_positions || m.encoder_layer_norm);
  EXPECT_TRUE(m.encoder_blocks.empty());
  EXPECT_EQ(ErrorOf([&] { decoder_only.Encode(mx::reshape(Ref("refs.safetensors", "mel"), {1, 80, 3000})); }),
            "Whisper MLX encoder is unavailable in decoder-only mode");
  const WhisperModel session = SplitModel().CreateSession();
  const auto expected = DecodeRun(session, States());
  const auto actual = DecodeRun(decoder_only, States());
  for (size_t i = 0; i < expected.size(); ++i) ExpectClose(actual[i], expected[i], 0, 0, "step " + std::to_string(i));
}

TEST(WhisperNetworkTest, EncodeMatchesNumpy) {
  const WhisperModel session = SplitModel().CreateSession();
  const mx::array mel = mx::reshape(Ref("refs.safetensors", "mel"), {1, 80, 3000});
  const mx::array states = session.Encode(mel);
  EXPECT_EQ(states.dtype(), mx::float16);
  ExpectClose(states, mx::reshape(Ref("refs.safetensors", "encoder"), {1, 1500, 64}), kRtol, kAtol, "encoder");

  EXPECT_EQ(ErrorOf([&] { session.Encode(mx::zeros({80, 3000})); }), "Whisper mel must be rank-3 [N, n_mels, n_frames]");
  EXPECT_EQ(ErrorOf([&] { session.Encode(mx::zeros({1, 80, 2000})); }),
            "Whisper mel of 2000 frames gives 1000 encoder frames; the encoder needs max_source_positions (1500)");
  EXPECT_EQ(ErrorOf([&] { session.Encode(mx::zeros({1, 128, 3000})); }),
            "Whisper mel has 128 bands; the model needs 80 (num_mel_bins)");
}

TEST(WhisperNetworkTest, CachedDecodeStepsMatchNumpy) {
  const WhisperModel session = SplitModel().CreateSession();
  const auto logits = DecodeRun(session, States());
  const char* names[] = {"step0", "step1", "step2", "wide_step", "last_step"};
  for (size_t i = 0; i < logits.size(); ++i) {
    EXPECT_EQ(logits[i].dtype(), mx::float16);
    ExpectClose(logits[i], Ref("refs.safetensors", names[i]), kRtol, kAtol, names[i]);
  }
  const WhisperModelImpl& m = *session.impl();
  EXPECT_EQ(m.self_caches[0].offset, 7u);  // the prompt and four single steps: gathers keep positions
  EXPECT_EQ(m.self_caches[1].keys->shape(0), 5);
  EXPECT_EQ(m.cross_filled, (std::vector<uint8_t>{1, 1}));
  EXPECT_EQ(m.cross_caches[1].fixed, FixedCrossCacheExpected());
  const auto& cross_keys = m.cross_caches[1].fixed ? *m.cross_caches[1].keys : *m.cross_caches[1].fallback.keys;
  EXPECT_EQ(cross_keys.shape(0), 5);
  // Gathering the identity changes nothing and copies nothing.
  const void* before = m.self_caches[0].keys->data<void>();
  session.GatherDecoderCaches({0, 1, 2, 3, 4});
  EXPECT_EQ(m.self_caches[0].keys->data<void>(), before);
}

TEST(WhisperNetworkTest, StepAndCacheRefusals) {
  const WhisperModel session = SplitModel().CreateSession();
  const mx::array states = States();
  EXPECT_EQ(ErrorOf([&] { session.GatherDecoderCaches({0, 0}); }), "KeyValueCache is empty");
  EXPECT_EQ(ErrorOf([&] { session.GatherDecoderCrossCaches({0, 0}); }),
            FixedCrossCacheExpected() ? "Whisper fixed cross-KV cache cannot gather before fill" : "KeyValueCache is empty");
  EXPECT_EQ(ErrorOf([&] { session.DecodeStep(mx::zeros({1, 1, 1}, mx::int32), states); }),
            "Whisper tokens must be rank-2 [A, T]");
  EXPECT_EQ(ErrorOf([&] { session.DecodeStep(mx::zeros({1, 449}, mx::int32), states); }),
            "Whisper decoder positions 0 to 449 pass max_target_positions (448)");
  session.DecodeStep(mx::zeros({1, 440}, mx::int32), states);
  EXPECT_EQ(ErrorOf([&] { session.DecodeStep(mx::zeros({1, 9}, mx::int32), states); }),
            "Whisper decoder positions 440 to 449 pass max_target_positions (448)");
  session.DecodeStep(mx::zeros({1, 8}, mx::int32), states);  // exactly up to the last position
  session.ResetDecoderCaches();
  EXPECT_EQ(ErrorOf([&] { session.DecodeStepWithSelectedCrossQKs(Tokens({kPrompt}), states, {{0, 4}}); }),
            "Whisper alignment head 4 is out of range for decoder_attention_heads 4");
  if (FixedCrossCacheExpected()) {
    // The fixed cache holds exactly max_source_positions encoder frames.
    EXPECT_EQ(ErrorOf([&] { session.DecodeStep(Tokens({kPrompt}), mx::zeros({1, 1499, 64}, mx::float16)); }),
              "Whisper fixed cross-KV keys sequence length does not match max_source_positions");
  }
}

TEST(WhisperNetworkTest, SelectedCrossAttentionWeightsMatchNumpy) {
  const WhisperModel session = SplitModel().CreateSession();
  // Layer 0 gets head 1, layer 1 heads 2 then 0; a layer past the last is never used.
  const auto trace = session.DecodeStepWithSelectedCrossQKs(Tokens({kPrompt}), States(), {{1, 2}, {0, 1}, {1, 0}, {7, 0}});
  ASSERT_EQ(trace.selected_cross_qks.size(), 2u);
  ExpectClose(trace.selected_cross_qks[0], Ref("refs.safetensors", "trace_layer0"), 1e-2, 1e-4, "layer 0 heads");
  ExpectClose(trace.selected_cross_qks[1], Ref("refs.safetensors", "trace_layer1"), 1e-2, 1e-4, "layer 1 heads");
  ExpectClose(trace.logits, Ref("refs.safetensors", "trace_logits"), kRtol, kAtol, "trace logits");
}

// Two sessions decoded on two threads at once give what each gives alone, and the model they
// were made from keeps its own caches.
TEST(WhisperNetworkTest, SessionsOnTwoThreadsKeepTheirOwnCaches) {
  WhisperModel source = SplitModel().CreateSession();
  source.DecodeStep(Tokens({kPrompt}), States());
  const WhisperModel a = source.CreateSession(), b = source.CreateSession();
  EXPECT_EQ(a.impl()->self_caches[0].offset, 0u);
  EXPECT_EQ(a.impl()->token_embedding.ParameterArrays()[0].data<void>(),
            source.impl()->token_embedding.ParameterArrays()[0].data<void>());
  const mx::array states = States();
  const mx::array other_states = mx::astype(mx::multiply(States(), mx::array(0.5f)), mx::float16);
  const auto alone_a = DecodeRun(a, states);
  const auto alone_b = DecodeRun(b, other_states);
  std::vector<mx::array> together_a, together_b;
  std::thread ta([&] {
    auto lock = a.LockSession();
    together_a = DecodeRun(a, states);
  });
  std::thread tb([&] {
    auto lock = b.LockSession();
    together_b = DecodeRun(b, other_states);
  });
  ta.join();
  tb.join();
  for (size_t i = 0; i < alone_a.size(); ++i) {
    ExpectClose(together_a[i], alone_a[i], 0, 0, "session a step " + std::to_string(i));
    ExpectClose(together_b[i], alone_b[i], 0, 0, "session b step " + std::to_string(i));
  }
  EXPECT_EQ(source.impl()->self_caches[0].offset, 3u);
  EXPECT_EQ(source.impl()->self_caches[0].keys->shape(0), 1);

  // Empty and moved-from models.
  const WhisperModel empty;
  EXPECT_EQ(ErrorOf([&] { empty.CreateSession(); }), "WhisperModel is empty");
  EXPECT_EQ(WhisperModel(empty).impl(), nullptr);
  EXPECT_FALSE(empty.HasLidGate());
  WhisperModel moved = std::move(source);
  EXPECT_EQ(ErrorOf([&] { source.LockSession(); }), "WhisperModel session lock is empty");
  EXPECT_EQ(ErrorOf([&] { source.config(); }), "WhisperModel is empty");
  EXPECT_EQ(moved.impl()->self_caches[0].offset, 3u);
}

TEST(WhisperDiagnosticTest, ArrayHealthCountsEachKind) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> values = {1.0f, std::nanf(""), inf, -inf, -2.0f, 0.5f};
  const ArrayHealth h = ComputeArrayHealth(mx::astype(mx::array(values.begin(), {2, 3}, mx::float32), mx::float16));
  EXPECT_EQ(h.total, 6u);
  EXPECT_EQ(h.finite, 3u);
  EXPECT_EQ(h.nan, 1u);
  EXPECT_EQ(h.posinf, 1u);
  EXPECT_EQ(h.neginf, 1u);
  EXPECT_EQ(h.min, -2.0f);
  EXPECT_EQ(h.max, 1.0f);
}

// The deep profile (mode 2) times each stage and counts steps, and changes no result.
TEST(WhisperDiagnosticTest, DeepProfileTimesEveryStage) {
  const WhisperModel session = SplitModel().CreateSession();
  const mx::array states = States();
  auto run = [&] {
    session.ResetDecoderCaches();
    std::vector<mx::array> logits = {session.DecodeStep(Tokens({kPrompt}), states)};
    logits.push_back(session.DecodeStep(Tokens({{440}}), states));
    session.GatherDecoderCaches({0, 0});
    logits.push_back(session.DecodeStep(Tokens({{1}, {2}}), states));
    return logits;
  };
  const auto plain = run();
  g_deep_decoder_profile = DeepDecoderProfile{};
  g_deep_decoder_profile.mode = 2;
  g_deep_decoder_profile.enabled = true;
  g_deep_decoder_profile.counting_steps = true;
  const auto profiled = run();
  const DeepDecoderProfile profile = g_deep_decoder_profile;
  g_deep_decoder_profile = DeepDecoderProfile{};
  for (size_t i = 0; i < plain.size(); ++i) ExpectClose(profiled[i], plain[i], 0, 0, "step " + std::to_string(i));
  EXPECT_EQ(profile.decode_steps, 3u);
  const auto calls = [&](DeepProfileStage stage) { return profile.stages[static_cast<size_t>(stage)].calls; };
  EXPECT_EQ(calls(DeepProfileStage::kKvCacheCreate), 1u);
  EXPECT_EQ(calls(DeepProfileStage::kEmbeddingEval), 3u);
  EXPECT_EQ(calls(DeepProfileStage::kSelfKvProjectionEval), 6u);  // 2 layers × 3 steps
  EXPECT_EQ(calls(DeepProfileStage::kSelfKvUpdateEval), 6u);
  EXPECT_EQ(calls(DeepProfileStage::kCrossKvProjectionEval), 2u);  // the first step only
  EXPECT_EQ(calls(DeepProfileStage::kCrossKvFillEval), 2u);
  EXPECT_EQ(calls(DeepProfileStage::kSelfAttentionEval), 6u);
  EXPECT_EQ(calls(DeepProfileStage::kCrossAttentionEval), 6u);
  EXPECT_EQ(calls(DeepProfileStage::kMlpEval), 6u);
  EXPECT_EQ(calls(DeepProfileStage::kFinalNormEval), 3u);
  EXPECT_EQ(calls(DeepProfileStage::kVocabProjectionEval), 3u);
  EXPECT_EQ(calls(DeepProfileStage::kCacheGatherEval), 2u);  // self, then cross
  EXPECT_GT(calls(DeepProfileStage::kGraphBuild), 0u);
  EXPECT_STREQ(DeepProfileStageName(DeepProfileStage::kCacheGatherEval), "cache_gather_eval");
}

// Run with WHISPER_MLX_DTYPE_DIAGNOSTIC and WHISPER_MLX_SPLIT_DECODER_PROJECTION_PROFILE on (a
// CTest entry of its own): one diagnostic line for the step from position 0 only, the stages in
// order; a profile line for every step.
TEST(WhisperDiagnosticTest, LinesOnStandardError) {
  if (std::getenv("WHISPER_MLX_DTYPE_DIAGNOSTIC") == nullptr) GTEST_SKIP() << "needs the switches on";
  const WhisperModel session = SplitModel().CreateSession();
  ::testing::internal::CaptureStderr();
  session.DecodeStep(Tokens({kPrompt}), States());
  session.DecodeStep(Tokens({{440}}), States());
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> diagnostics, profiles;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("[WHISPER_MLX_DTYPE_DIAGNOSTIC] stages=", 0) == 0) diagnostics.push_back(line);
    if (line.rfind("[WHISPER_MLX_MODEL_PROFILE] stage=decoder_body ", 0) == 0) profiles.push_back(line);
  }
  ASSERT_EQ(diagnostics.size(), 1u) << err;
  std::vector<std::string> names;
  std::istringstream records(diagnostics[0].substr(diagnostics[0].find('=') + 1));
  for (std::string record; std::getline(records, record, ';');) names.push_back(record.substr(0, record.find(':')));
  EXPECT_EQ(names, (std::vector<std::string>{"embedding", "layer0", "layer1", "final_norm", "logits"}));
  EXPECT_NE(diagnostics[0].find("embedding:total=192,finite=192,nan=0,posinf=0,neginf=0,min="), std::string::npos);
  EXPECT_NE(diagnostics[0].find("logits:total=155598,finite=155598,"), std::string::npos);
  ASSERT_EQ(profiles.size(), 2u) << err;
  EXPECT_NE(profiles[0].find("batch=1 tokens=3 past=0 body_eval_ms="), std::string::npos);
  EXPECT_NE(profiles[1].find("batch=1 tokens=1 past=3 body_eval_ms="), std::string::npos);
}

// The fixed cross cache's own rules, on hand-made keys and values.
TEST(FixedCrossCacheTest, FillAndFetchRules) {
  const mx::array k = mx::zeros({1, 4, 6, 16}, mx::float16);
  const struct {
    mx::array keys;
    mx::array values;
    uint64_t expected;
    std::string message;
  } cases[] = {
      {mx::zeros({4, 6, 16}), k, 6, "Whisper fixed cross-KV keys must be rank-4 [batch, heads, seq, dim]"},
      {k, mx::zeros({4, 6, 16}), 6, "Whisper fixed cross-KV values must be rank-4 [batch, heads, seq, dim]"},
      {k, k, 5, "Whisper fixed cross-KV keys sequence length does not match max_source_positions"},
      {mx::zeros({1, 4, 0, 16}), mx::zeros({1, 4, 0, 16}), 0,
       "Whisper fixed cross-KV keys sequence length does not match max_source_positions"},
      {k, mx::zeros({1, 4, 5, 16}), 6, "Whisper fixed cross-KV values sequence length does not match max_source_positions"},
      {k, mx::zeros({2, 4, 6, 16}), 6, "Whisper fixed cross-KV key/value shape mismatch"},
  };
  for (const auto& c : cases) {
    FixedCrossKeyValueCache cache;
    cache.expected_length = c.expected;
    EXPECT_EQ(ErrorOf([&] { cache.Fill(c.keys, c.values); }), c.message);
  }
  FixedCrossKeyValueCache fixed;
  fixed.expected_length = 6;
  EXPECT_EQ(ErrorOf([&] { fixed.Fetch(); }), "Whisper fixed cross-KV cache is empty");
  const auto [keys, values] = fixed.Fill(k, mx::zeros({1, 4, 6, 8}, mx::float16));  // values may be narrower
  EXPECT_EQ(keys.data<void>(), k.data<void>());  // stored as computed, no copy
  EXPECT_EQ(ErrorOf([&] { fixed.Fill(k, k); }), "Whisper fixed cross-KV cache cannot be filled twice");
  EXPECT_EQ(fixed.Fetch().second.shape(3), 8);

  FixedCrossKeyValueCache general;
  general.fixed = false;
  EXPECT_EQ(ErrorOf([&] { general.Fetch(); }), "KeyValueCache is empty");
  general.Fill(k, k);
  general.Fill(k, k);  // the general cache appends
  EXPECT_EQ(general.Fetch().first.shape(2), 12);
}

// Greedy steps on the random model pick the arg-max of the reference's logits under the same
// decoding rules; a step whose two best tokens are closer than the float16 tolerance ends the
// comparison, as its choice is not settled.
TEST(WhisperGreedyTest, StepsPickTheReferenceArgmax) {
  const vez::weights::AffineQuantizedCache cache(Fixture("decoder.vez"), false);
  const WhisperTokenizer tokenizer = WhisperTokenizer::FromCache(cache, 51866);
  const std::vector<float> want = Ref("refs.safetensors", "greedy_tokens").to_vector<float>();
  const std::vector<float> gaps = Ref("refs.safetensors", "greedy_gaps").to_vector<float>();
  ASSERT_FALSE(want.empty());
  const WhisperModel session = SplitModel().CreateSession();
  session.ResetDecoderCaches();
  TranscribeOptions options;
  std::vector<int64_t> ids;
  std::vector<float> logits =
      LastLogitsVector(session.DecodeStep(MakeTokens({kPrompt.begin(), kPrompt.end()}), States()));
  for (size_t step = 0; step < want.size() && gaps[step] > 0.05f; ++step) {
    const TokenChoice choice =
        ProcessLogits(std::move(logits), tokenizer, options, ids, tokenizer.timestamp_begin_id, nullptr);
    EXPECT_EQ(choice.id, static_cast<int64_t>(want[step])) << "step " << step;
    EXPECT_EQ(choice.rank, 1);
    ids.push_back(static_cast<int64_t>(want[step]));
    logits = LastLogitsVector(session.DecodeStep(MakeTokens({ids.back()}), States()));
  }
}

TEST(WhisperTokenizerFileTest, EncodesLikeThePythonEncoder) {
  const vez::weights::AffineQuantizedCache cache(Fixture("decoder.vez"), false);
  const WhisperTokenizer tokenizer = WhisperTokenizer::FromCache(cache, 51866);
  ASSERT_TRUE(tokenizer.CanEncode());
  const auto cases = testing::Json("tokenizer_cases.json");
  for (const auto& c : cases.AsArray()) {
    const std::string text = c.Find("text")->AsString();
    std::vector<int64_t> ids;
    for (const auto& id : c.Find("ids")->AsArray()) ids.push_back(id.AsInt64());
    EXPECT_EQ(tokenizer.Encode(text), ids) << text;
    EXPECT_EQ(tokenizer.Decode(ids), text) << text;
  }
  // The real special ids: 99 language ids (50358 is past them), 1501 timestamps.
  EXPECT_EQ(tokenizer.language_ids().size(), 99u);
  EXPECT_EQ(tokenizer.language_ids().front(), 50259);
  EXPECT_EQ(tokenizer.language_ids().back(), 50357);
  EXPECT_EQ(tokenizer.LanguageTokenId("yue"), 50358);
  EXPECT_EQ(tokenizer.timestamp_begin_id, 50365);
  EXPECT_EQ(tokenizer.no_speech_id, 50363);
  EXPECT_EQ(tokenizer.TimestampTokenToMs(51865), 30000);
  EXPECT_EQ(tokenizer.Decode({50258, 50259, 50360, 50365, 72, 101, 50400, 50257}), "He");

  const vez::weights::AffineQuantizedCache encoder(Fixture("encoder.vez"), false);
  EXPECT_EQ(ErrorOf([&] { WhisperTokenizer::FromCache(encoder, 51866); }),
            "Whisper .vez cache missing text blob: whisper/vocab.json");
}

}  // namespace
}  // namespace asr::whisper
