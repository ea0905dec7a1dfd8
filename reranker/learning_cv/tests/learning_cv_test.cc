// The temporal learning classifier against numpy (tests/models/learning_cv.py): the frame-count
// rewrite checked by the onnx package itself, crafted models, bags of 1 to 8 frames on ONNX
// Runtime and on the Core ML stand-in (which must agree), and the refusals of load and predict.
#include "reranker/learning_cv/temporal_learning_cv.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "reranker/learning_cv/onnx_dynamic_frames.h"
#include "support/test_support.h"

namespace learning_cv {
namespace {

using video_media::DecodedRgbFrame;

class LearningCvTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static zelkor::testing::TempDir dir;
    dir_ = dir.path();
    const auto r = python({"-m", "tests.models.learning_cv", dir_, "12"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream in(dir_ + "/learning_cv_refs.json");
    refs_ = nlohmann::json::parse(in);
    // Core ML loads take the initialization lock here, never under the home folder.
    ::setenv("VORN_COREML_INITIALIZATION_LOCK", (dir_ + "/CoreML/initialization.lock").c_str(), 1);
  }

  static zelkor::testing::RunResult python(const std::vector<std::string>& args) {
    zelkor::testing::Process::Options options;
    options.cwd = ZELKOR_SOURCE_DIR;
    return zelkor::testing::Run(ZELKOR_SYSTEM_PYTHON, args, std::chrono::seconds(120), options);
  }
  static std::string path(const nlohmann::json& name) { return dir_ + "/" + name.get<std::string>(); }
  static std::string read(const nlohmann::json& name) { return zelkor::testing::ReadFile(path(name)); }

  static std::vector<DecodedRgbFrame> bag(const nlohmann::json& b) {
    std::vector<DecodedRgbFrame> frames;
    for (const auto& f : b["frames"]) {
      DecodedRgbFrame frame;
      frame.width = f["width"];
      frame.height = f["height"];
      const std::string bytes = read(f["file"]);
      frame.rgb.assign(bytes.begin(), bytes.end());
      frames.push_back(std::move(frame));
    }
    return frames;
  }

  static void expect_matches(const TemporalLearningCvOutput& out, const nlohmann::json& b, double tolerance) {
    const size_t n = b["frames"].size();
    EXPECT_EQ(out.input_tensor_shape, (std::vector<int64_t>{1, static_cast<int64_t>(n), 3, 16, 16}));
    EXPECT_EQ(out.input_tensor_fnv1a64, b["fnv1a64"].get<std::string>());
    ASSERT_EQ(out.logits.size(), 12u);
    for (size_t i = 0; i < 12; ++i) {
      EXPECT_NEAR(out.logits[i], b["logits"][i].get<double>(), tolerance);
      EXPECT_NEAR(out.probabilities[i], b["probabilities"][i].get<double>(), tolerance);
    }
    ASSERT_EQ(out.frame_embeddings.size(), n);
    for (size_t f = 0; f < n; ++f) {
      for (size_t k = 0; k < 128; ++k) EXPECT_NEAR(out.frame_embeddings[f][k], b["embeddings"][f][k].get<double>(), tolerance);
      EXPECT_NEAR(out.attention[f], b["attention"][f].get<double>(), tolerance);
    }
    ASSERT_EQ(out.change_logits.size(), n - 1);
    ASSERT_EQ(out.change_probabilities.size(), n - 1);
    for (size_t i = 0; i + 1 < n; ++i) {
      EXPECT_NEAR(out.change_logits[i], b["change_logits"][i].get<double>(), tolerance);
      EXPECT_NEAR(out.change_probabilities[i], b["change_probabilities"][i].get<double>(), tolerance);
    }
    EXPECT_NEAR(out.entropy, b["entropy"].get<double>(), tolerance);
    EXPECT_NEAR(out.entropy_confidence, b["confidence"].get<double>(), tolerance);
  }

  static inline std::string dir_;
  static inline nlohmann::json refs_;
};

TEST_F(LearningCvTest, RewriteChangesOnlyTheFrameDimension) {
  std::string rewritten[3];
  int i = 0;
  for (const char* key : {"fixed", "symbolic", "denoted"}) {
    const std::string original = read(refs_[key]);
    rewritten[i] = onnx_with_dynamic_frames(original, 8);
    const std::string out = dir_ + "/rewritten_" + key + ".onnx";
    zelkor::testing::WriteFile(out, rewritten[i]);
    const auto r = python({"-m", "tests.models.learning_cv", "same", path(refs_[key]), out});
    EXPECT_EQ(r.status, 0) << key << r.err;
    ++i;
  }
  EXPECT_EQ(rewritten[0], rewritten[1]);  // dim_value 8 and a symbolic name come out alike
  EXPECT_NE(rewritten[0].find(std::string("\x0a\x10\x12\x0etemporal_steps", 18)), std::string::npos);
  EXPECT_NE(rewritten[2].find("TIME"), std::string::npos);
  EXPECT_LT(rewritten[2].find("TIME"), rewritten[2].find("temporal_steps"));  // denotation kept first
}

TEST_F(LearningCvTest, CraftedModelsFailWithTheirReasons) {
  const std::string prefix = "learning-CV ONNX input adaptation: ";
  for (const auto& c : refs_["crafted"]) {
    SCOPED_TRACE(c["file"].get<std::string>());
    try {
      onnx_with_dynamic_frames(read(c["file"]), 8);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      if (c["error"].is_null()) {
        EXPECT_TRUE(what == prefix + "truncated field" || what == prefix + "truncated varint") << what;
      } else {
        EXPECT_EQ(what, prefix + c["error"].get<std::string>());
      }
    }
  }
  for (int frames : {0, 513}) {
    EXPECT_THROW(onnx_with_dynamic_frames(read(refs_["fixed"]), frames), std::runtime_error);
  }
  EXPECT_THROW(onnx_with_dynamic_frames("", 8), std::runtime_error);
}

TEST_F(LearningCvTest, OnnxBagsOfOneToEightFramesEqualNumpy) {
  TemporalLearningCvRuntime runtime;
  EXPECT_EQ(runtime.backend_name(), "unloaded");
  std::string error;
  ASSERT_TRUE(runtime.load(path(refs_["fixed"]), 8, 16, 12, error)) << error;
  EXPECT_EQ(runtime.backend_name(), "onnx_cpu_fp32");
  ::setenv("VORN_R5_LEARNING_CV_CAPTURE_INPUT", "1", 1);
  for (const auto& b : refs_["bags"]) {
    SCOPED_TRACE(b["frames"].size());
    TemporalLearningCvOutput out;
    ASSERT_TRUE(runtime.predict(bag(b), out, error, {})) << error;
    expect_matches(out, b, 1e-5);
    const std::string tensor = read(b["tensor"]);
    ASSERT_EQ(out.captured_input.size() * 4, tensor.size());
    EXPECT_EQ(std::memcmp(out.captured_input.data(), tensor.data(), tensor.size()), 0);
  }
  for (const char* value : {"true", "01"}) {
    ::setenv("VORN_R5_LEARNING_CV_CAPTURE_INPUT", value, 1);
    TemporalLearningCvOutput out;
    ASSERT_TRUE(runtime.predict(bag(refs_["bags"][0]), out, error, {})) << error;
    EXPECT_TRUE(out.captured_input.empty());
  }
  ::unsetenv("VORN_R5_LEARNING_CV_CAPTURE_INPUT");

  // A symbolic export answers the same.
  TemporalLearningCvRuntime symbolic;
  ASSERT_TRUE(symbolic.load(path(refs_["symbolic"]), 8, 16, 12, error)) << error;
  TemporalLearningCvOutput out;
  ASSERT_TRUE(symbolic.predict(bag(refs_["bags"][4]), out, error, {})) << error;
  expect_matches(out, refs_["bags"][4], 1e-5);
}

TEST_F(LearningCvTest, CoreMlBackEndAgreesWithOnnx) {
  std::vector<std::string> lines;
  const auto log = [&](const std::string& line) { lines.push_back(line); };
  TemporalLearningCvRuntime runtime;
  std::string error;
  const std::string cache = dir_ + "/cache";
  ASSERT_TRUE(runtime.load(path(refs_["package"]), 8, 16, 12, error, cache, log)) << error;
  EXPECT_EQ(runtime.backend_name(), "coreml_cpu_fp32");
  // The loaded line, then the lease's release line.
  const auto loaded_line = [&] {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if (it->rfind("[LearningCV] loaded backend=coreml_cpu_fp32 compute_units=cpu_only source=", 0) == 0) return *it;
    }
    return std::string();
  };
  EXPECT_NE(loaded_line().find(" cache_hit=false"), std::string::npos) << loaded_line();
  for (const auto& b : refs_["bags"]) {
    SCOPED_TRACE(b["frames"].size());
    TemporalLearningCvOutput out;
    ASSERT_TRUE(runtime.predict(bag(b), out, error, {})) << error;
    expect_matches(out, b, 1e-5);
  }
  TemporalLearningCvRuntime again;
  ASSERT_TRUE(again.load(path(refs_["package"]), 8, 16, 12, error, cache, log)) << error;
  EXPECT_NE(loaded_line().find(" cache_hit=true"), std::string::npos) << loaded_line();

  for (const auto& bad : refs_["bad_packages"]) {
    TemporalLearningCvRuntime refused;
    EXPECT_FALSE(refused.load(path(bad["file"]), 8, 16, 12, error, cache, {}));
    EXPECT_EQ(error, "MODEL_LOAD_FAILED: learning-CV load failed: LEARNING_CV_COREML: " + bad["error"].get<std::string>());
    EXPECT_FALSE(refused.loaded());
  }
  TemporalLearningCvRuntime wrong_classes;
  EXPECT_FALSE(wrong_classes.load(path(refs_["package"]), 8, 16, 10, error, cache, {}));
  EXPECT_EQ(error, "MODEL_LOAD_FAILED: learning-CV load failed: LEARNING_CV_COREML: model contract mismatch: "
                   "vorn_r5.learning_cv.classes");
}

TEST_F(LearningCvTest, LoadRefusals) {
  TemporalLearningCvRuntime runtime;
  std::string error;
  const std::string load_failed = "MODEL_LOAD_FAILED: learning-CV load failed: ";
  struct Case {
    std::string path;
    int32_t max_frames;
    int32_t image_size;
    std::string error;
  };
  const Case cases[] = {
      {path(refs_["fixed"]), 0, 16, "INVALID_PAYLOAD: learning-CV dimensions are outside safe bounds"},
      {path(refs_["fixed"]), 8, 4097, "INVALID_PAYLOAD: learning-CV dimensions are outside safe bounds"},
      {dir_ + "/missing.onnx", 8, 16, load_failed + "learning-CV ONNX model not found: " + dir_ + "/missing.onnx"},
      {dir_, 8, 16, load_failed + "learning-CV ONNX model not found: " + dir_},
      {path(refs_["fixed"]), 8, 24, load_failed + "learning-CV ONNX frames input contract mismatch"},
      {path(refs_["two_inputs"]), 8, 16, load_failed + "learning-CV ONNX frames input contract mismatch"},
      {path(refs_["fixed"]), 4, 16,
       load_failed + "learning-CV ONNX input adaptation: temporal dimension differs from training configuration"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(runtime.load(c.path, c.max_frames, c.image_size, 12, error));
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(runtime.loaded());
  }
  const std::string empty = dir_ + "/empty.onnx";
  zelkor::testing::WriteFile(empty, "");
  EXPECT_FALSE(runtime.load(empty, 8, 16, 12, error));
  EXPECT_EQ(error, load_failed + "learning-CV ONNX file is unreadable or outside size bounds");

  ASSERT_TRUE(runtime.load(path(refs_["fixed"]), 8, 16, 12, error)) << error;
  // A second load keeps the first model and numbers.
  EXPECT_TRUE(runtime.load(path(refs_["package"]), 2, 16, 3, error));
  EXPECT_EQ(runtime.backend_name(), "onnx_cpu_fp32");
  TemporalLearningCvOutput out;
  ASSERT_TRUE(runtime.predict(bag(refs_["bags"][7]), out, error, {})) << error;
  runtime.unload();
  EXPECT_EQ(runtime.backend_name(), "unloaded");
}

TEST_F(LearningCvTest, PredictRefusals) {
  TemporalLearningCvRuntime runtime;
  TemporalLearningCvOutput out;
  std::string error;
  std::vector<DecodedRgbFrame> frames = bag(refs_["bags"][7]);
  EXPECT_FALSE(runtime.predict(frames, out, error, {}));
  EXPECT_EQ(error, "MODEL_LOAD_FAILED: learning-CV runtime is not loaded");
  ASSERT_TRUE(runtime.load(path(refs_["fixed"]), 8, 16, 12, error)) << error;
  EXPECT_FALSE(runtime.predict({}, out, error, {}));
  EXPECT_EQ(error, "INVALID_PAYLOAD: learning-CV requires 1 to 8 frames");
  std::vector<DecodedRgbFrame> nine = frames;
  nine.push_back(frames[0]);
  EXPECT_FALSE(runtime.predict(nine, out, error, {}));
  EXPECT_EQ(error, "INVALID_PAYLOAD: learning-CV requires 1 to 8 frames");

  std::vector<DecodedRgbFrame> short_frame = frames;
  short_frame[3].rgb.pop_back();
  EXPECT_FALSE(runtime.predict(short_frame, out, error, {}));
  EXPECT_EQ(error, "INVALID_FRAME_DIMENSIONS: learning-CV RGB buffer size is invalid");

  // Cancelled while the fourth frame is prepared: no inference, no output.
  int asked = 0;
  EXPECT_FALSE(runtime.predict(frames, out, error, [&] { return ++asked > 4; }));
  EXPECT_EQ(error, "RUNTIME_CANCELLED");
  EXPECT_TRUE(out.logits.empty());
  EXPECT_FALSE(runtime.predict(frames, out, error, [] { return true; }));
  EXPECT_EQ(error, "RUNTIME_CANCELLED");
}

TEST_F(LearningCvTest, SingleClassModelIsFullyConfident) {
  zelkor::testing::TempDir one;
  const auto r = python({"-m", "tests.models.learning_cv", one.path(), "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  TemporalLearningCvRuntime runtime;
  std::string error;
  ASSERT_TRUE(runtime.load(one.file("fixed.onnx"), 8, 16, 1, error)) << error;
  TemporalLearningCvOutput out;
  ASSERT_TRUE(runtime.predict(bag(refs_["bags"][2]), out, error, {})) << error;
  EXPECT_EQ(out.probabilities, std::vector<double>{1.0});
  EXPECT_EQ(out.entropy_confidence, 1.0);
  EXPECT_EQ(out.entropy, 0.0);
  EXPECT_EQ(out.change_probabilities.size(), 2u);
}

TEST(LetterboxTest, PlacementFillAndRefusals) {
  std::string error;
  auto frame = [](int32_t w, int32_t h, uint8_t value) {
    DecodedRgbFrame f;
    f.width = w;
    f.height = h;
    f.rgb.assign(static_cast<size_t>(w) * h * 3, value);
    return f;
  };
  // Already S × S: copied, no fill.
  std::vector<float> block(3 * 4 * 4);
  DecodedRgbFrame square = frame(4, 4, 0);
  for (size_t i = 0; i < square.rgb.size(); ++i) square.rgb[i] = static_cast<uint8_t>(i * 5);
  ASSERT_TRUE(temporal_learning_cv_letterbox(square, 4, block, error)) << error;
  for (int c = 0; c < 3; ++c) {
    for (int p = 0; p < 16; ++p) EXPECT_EQ(block[c * 16 + p], static_cast<float>(square.rgb[p * 3 + c]) / 255.0f);
  }
  // 1 × 1 at S = 4: enlarged to fill everything.
  ASSERT_TRUE(temporal_learning_cv_letterbox(frame(1, 1, 200), 4, block, error)) << error;
  for (float v : block) EXPECT_EQ(v, 200.0f / 255.0f);

  // 448 × 225 at 224: 224 × 112 (112.5 to even) at row 56, fill above and below.
  std::vector<float> big(3 * 224 * 224);
  ASSERT_TRUE(temporal_learning_cv_letterbox(frame(448, 225, 10), 224, big, error)) << error;
  const float fill[3] = {123.0f / 255.0f, 116.0f / 255.0f, 103.0f / 255.0f};
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(big[c * 224 * 224 + 55 * 224], fill[c]);
    EXPECT_EQ(big[c * 224 * 224 + 56 * 224], 10.0f / 255.0f);
    EXPECT_EQ(big[c * 224 * 224 + 167 * 224 + 223], 10.0f / 255.0f);
    EXPECT_EQ(big[c * 224 * 224 + 168 * 224], fill[c]);
  }

  std::vector<float> wrong(10);
  EXPECT_FALSE(temporal_learning_cv_letterbox(frame(0, 4, 0), 4, wrong, error));
  EXPECT_EQ(error, "INVALID_FRAME_DIMENSIONS: learning-CV destination size is invalid");
  EXPECT_FALSE(temporal_learning_cv_letterbox(frame(0, 4, 0), 4, block, error));
  EXPECT_EQ(error, "INVALID_FRAME_DIMENSIONS: learning-CV received invalid dimensions");
  DecodedRgbFrame short_one = frame(4, 4, 0);
  short_one.rgb.pop_back();
  EXPECT_FALSE(temporal_learning_cv_letterbox(short_one, 4, block, error));
  EXPECT_EQ(error, "INVALID_FRAME_DIMENSIONS: learning-CV RGB buffer size is invalid");
}

}  // namespace
}  // namespace learning_cv
