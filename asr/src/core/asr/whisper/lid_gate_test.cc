// The language head in both file forms against numpy, ties, label edge cases, and the refusals:
// every field of a binary head cut short, bad headers, sizes that would need more than the file
// holds, and crafted safetensors heads.
#include "asr/src/core/asr/whisper/lid_gate.h"

#include <gtest/gtest.h>

#include <cstring>

#include "asr/src/core/asr/whisper/whisper_model.h"
#include "asr/src/core/asr/whisper/whisper_test_fixture.h"
#include "asr/src/core/asr/whisper/whisper_weights.h"

namespace asr::whisper {
namespace {

namespace mx = mlx::core;

using testing::ErrorOf;
using testing::Fixture;

mx::array States() {
  return mx::astype(mx::reshape(testing::Ref("refs.safetensors", "encoder"), {1, 1500, 64}), mx::float16);
}

void ExpectMatchesNumpy(const LidGateResult& r, const vez::core::json::Value& ref, const std::string& what) {
  const auto& logits = ref.Find("language_logits")->AsArray();
  ASSERT_EQ(r.language_logits.size(), logits.size()) << what;
  for (size_t i = 0; i < logits.size(); ++i) EXPECT_NEAR(r.language_logits[i], logits[i].AsDouble(), 1e-4) << what;
  const auto& validity = ref.Find("validity_logits")->AsArray();
  ASSERT_EQ(r.validity_logits.size(), validity.size()) << what;
  for (size_t i = 0; i < validity.size(); ++i) EXPECT_NEAR(r.validity_logits[i], validity[i].AsDouble(), 1e-4) << what;
  EXPECT_EQ(r.language_index, ref.Find("language_index")->AsInt64()) << what;
  EXPECT_EQ(r.language, ref.Find("language")->AsString()) << what;
  EXPECT_EQ(r.validity_index, ref.Find("validity_index")->AsInt64()) << what;
  EXPECT_NEAR(r.validity_probability, ref.Find("validity_probability")->AsDouble(), 1e-5) << what;
  EXPECT_NEAR(r.entropy, ref.Find("entropy")->AsDouble(), 1e-5) << what;
  const auto second = static_cast<size_t>(ref.Find("second_index")->AsInt64());
  EXPECT_FLOAT_EQ(r.second_probability, r.language_probabilities[second]) << what;
  EXPECT_FLOAT_EQ(r.margin, r.top_probability - r.second_probability) << what;
}

TEST(LidGateTest, BothFormsEvaluateLikeNumpy) {
  const auto refs = testing::Json("lid_refs.json");
  const mx::array states = States();
  for (const char* file : {"lid.bin", "lid.safetensors"}) {
    const LidGate gate = LidGate::Load(Fixture(file), 64);
    ASSERT_TRUE(gate.valid());
    const LidGateInfo& info = gate.info();
    EXPECT_EQ(info.hidden_size, 64u);
    EXPECT_EQ(info.class_count, 5u);
    EXPECT_EQ(info.validity_class_count, 3u);
    EXPECT_EQ(info.bottleneck_size, 16u);
    EXPECT_EQ(info.labels, (std::vector<std::string>{"en", "zh", "de", "fr", "ja"})) << file;
    ExpectMatchesNumpy(gate.Evaluate(states, 50, 0), *refs.Find("valid_50"), std::string(file) + " 50 frames");
    ExpectMatchesNumpy(gate.Evaluate(states, 1500, 0), *refs.Find("valid_all"), std::string(file) + " all frames");
  }
  // Through the model: sessions share the head; a later load leaves earlier sessions theirs.
  WhisperModel model = LoadWhisperDecoderFromVez(Fixture("decoder.vez"));
  EXPECT_FALSE(model.HasLidGate());
  EXPECT_EQ(ErrorOf([&] { model.lid_gate_info(); }), "Whisper LID gate is not loaded");
  EXPECT_EQ(ErrorOf([&] { model.EvaluateLidGate(states, 1, 0); }), "Whisper LID gate is not loaded");
  model.LoadLidGate(Fixture("lid.bin"));
  const WhisperModel session = model.CreateSession();
  model.LoadLidGate(Fixture("lid_label_edges.bin"));
  EXPECT_EQ(session.lid_gate_info().labels[0], "en");
  EXPECT_EQ(model.lid_gate_info().labels[0], "");
  EXPECT_EQ(model.lid_gate_info().labels[1], std::string(1024, 'a'));
  ExpectMatchesNumpy(session.EvaluateLidGate(states, 50, 0), *refs.Find("valid_50"), "model");
}

TEST(LidGateTest, TiesPickTheLowerIndex) {
  const LidGateResult r = LidGate::Load(Fixture("lid_tie.bin"), 0).Evaluate(States(), 10, 0);
  EXPECT_EQ(r.language_index, 1);
  EXPECT_EQ(r.language, "zh");
  EXPECT_FLOAT_EQ(r.second_probability, r.top_probability);  // class 3 ties with class 1
  EXPECT_FLOAT_EQ(r.margin, 0.0f);
}

TEST(LidGateTest, EvaluateRefusals) {
  const LidGate gate = LidGate::Load(Fixture("lid.bin"), 0);
  const mx::array states = States();
  EXPECT_EQ(ErrorOf([&] { gate.Evaluate(mx::zeros({1500, 64}), 1, 0); }), "LID gate encoder hidden must be [N, T, D]");
  EXPECT_EQ(ErrorOf([&] { gate.Evaluate(states, 1, 1); }), "LID gate batch index is out of range");
  EXPECT_EQ(ErrorOf([&] { gate.Evaluate(mx::zeros({1, 10, 32}), 1, 0); }), "LID gate encoder hidden size mismatch");
  EXPECT_EQ(ErrorOf([&] { gate.Evaluate(states, 0, 0); }), "LID gate valid encoder frame count is out of range");
  EXPECT_EQ(ErrorOf([&] { gate.Evaluate(states, 1501, 0); }), "LID gate valid encoder frame count is out of range");
  const LidGate empty;
  EXPECT_FALSE(empty.valid());
  EXPECT_EQ(ErrorOf([&] { empty.info(); }), "LID gate is not loaded");
  EXPECT_EQ(ErrorOf([&] { empty.Evaluate(states, 1, 0); }), "LID gate is not loaded");
}

// Writes `bytes` to a file of the fixture folder and returns its path.
std::string Write(const std::string& name, const std::string& bytes) {
  const std::string path = Fixture(name);
  zelkor::testing::WriteFile(path, bytes);
  return path;
}

void PutU32(std::string& bytes, size_t offset, uint32_t value) { std::memcpy(&bytes[offset], &value, 4); }

TEST(LidGateTest, BinaryHeadsCutShortOrMalformed) {
  const std::string whole = zelkor::testing::ReadFile(Fixture("lid.bin"));
  // Field boundaries of the binary head: H 64, C 5 labels of two bytes, V 3, B 16.
  struct Field {
    const char* name;
    size_t bytes;
  };
  std::vector<Field> fields = {{"magic", 8}, {"version", 4}, {"hidden size", 4}, {"class count", 4},
                               {"validity class count", 4}, {"bottleneck size", 4}, {"label count", 4}};
  for (int i = 0; i < 5; ++i) {
    fields.push_back({"label length", 4});
    fields.push_back({"label", 2});
  }
  for (const Field& f : std::vector<Field>{{"frame weight", 64 * 4}, {"frame bias", 4},
                                           {"bottleneck layernorm weight", 128 * 4}, {"bottleneck layernorm bias", 128 * 4},
                                           {"bottleneck weight", 128 * 16 * 4}, {"bottleneck bias", 16 * 4},
                                           {"language weight", 16 * 5 * 4}, {"language bias", 5 * 4},
                                           {"validity weight", 16 * 3 * 4}, {"validity bias", 3 * 4}}) {
    fields.push_back(f);
  }
  size_t offset = 0;
  for (const Field& f : fields) {
    // Cut one byte into the field (the magic: a file of 7 bytes).
    const std::string path = Write("cut.bin", whole.substr(0, offset + f.bytes - 1));
    EXPECT_EQ(ErrorOf([&] { LidGate::Load(path, 64); }), std::string("Truncated LID gate ") + f.name + ": " + path);
    offset += f.bytes;
  }
  EXPECT_EQ(offset + 4, whole.size());  // the four trailing bytes are not read
  EXPECT_NO_THROW(LidGate::Load(Write("exact.bin", whole.substr(0, offset)), 64));

  const struct {
    size_t offset;
    uint32_t value;
  } bad_headers[] = {{8, 2}, {12, 0}, {12, 1048577}, {16, 0}, {20, 1}, {24, 0}, {28, 4}};
  for (const auto& b : bad_headers) {
    std::string bytes = whole;
    PutU32(bytes, b.offset, b.value);
    const std::string path = Write("header.bin", bytes);
    EXPECT_EQ(ErrorOf([&] { LidGate::Load(path, 0); }), "Unsupported VLIDGATE header in " + path) << b.offset;
  }
  // Sizes at the limit that the file cannot hold fail as truncated before anything of their size
  // is allocated (2H × B floats would be 8 TiB).
  std::string huge = whole;
  PutU32(huge, 12, 1048576);
  PutU32(huge, 24, 1048576);
  const std::string huge_path = Write("huge.bin", huge);
  EXPECT_EQ(ErrorOf([&] { LidGate::Load(huge_path, 0); }), "Truncated LID gate frame weight: " + huge_path);
  std::string wide = whole;
  PutU32(wide, 24, 1048576);
  const std::string wide_path = Write("wide.bin", wide);
  EXPECT_EQ(ErrorOf([&] { LidGate::Load(wide_path, 0); }), "Truncated LID gate bottleneck weight: " + wide_path);

  EXPECT_EQ(ErrorOf([] { LidGate::Load(Fixture("lid.bin"), 32); }),
            "LID gate hidden size 64 does not match Whisper encoder state 32");
  EXPECT_EQ(ErrorOf([] { LidGate::Load("/nonexistent/lid.bin", 0); }), "Failed to open LID gate: /nonexistent/lid.bin");
}

TEST(LidGateTest, CraftedHeadsFailWithTheirMessage) {
  const auto cases = testing::Json("lid_cases.json");
  for (const auto& c : cases.AsArray()) {
    const std::string file = c.Find("file")->AsString();
    EXPECT_EQ(ErrorOf([&] { LidGate::Load(Fixture(file), 64); }), c.Find("message")->AsString()) << file;
  }
}

}  // namespace
}  // namespace asr::whisper
