// Prototype files and scores against numpy (tests/models/video_prototypes.py): the 12- and
// 10-class files, crafted files one fault away from loading, and the scorer's refusals.
#include "reranker/video_classification/class_prototypes.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace video_classification {
namespace {

class ClassPrototypesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static zelkor::testing::TempDir dir;
    zelkor::testing::Process::Options options;
    options.cwd = ZELKOR_SOURCE_DIR;
    const auto r = zelkor::testing::Run(ZELKOR_SYSTEM_PYTHON, {"-m", "tests.models.video_prototypes", dir.path()},
                                        std::chrono::seconds(120), options);
    ASSERT_EQ(r.status, 0) << r.err;
    dir_ = dir.path();
    std::ifstream in(dir.file("prototype_refs.json"));
    refs_ = nlohmann::json::parse(in);
  }

  static std::string path(const nlohmann::json& name) { return dir_ + "/" + name.get<std::string>(); }
  static std::vector<float> floats(const nlohmann::json& name) {
    const std::string bytes = zelkor::testing::ReadFile(path(name));
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
  }
  static std::vector<std::string> labels(size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) out.push_back("class" + std::to_string(i));
    return out;
  }

  static inline std::string dir_;
  static inline nlohmann::json refs_;
};

TEST_F(ClassPrototypesTest, FilesLoadAsUnitRowsAndScoreLikeNumpy) {
  ASSERT_EQ(refs_["sets"].size(), 2u);
  for (const auto& set : refs_["sets"]) {
    const uint64_t rows = set["rows"];
    SCOPED_TRACE(rows);
    ClassPrototypeMatrix matrix;
    std::string error;
    ASSERT_TRUE(load_class_prototypes_safetensors(path(set["file"]), rows, 1024, matrix, error)) << error;
    EXPECT_EQ(matrix.rows, rows);
    EXPECT_EQ(matrix.dim, 1024u);
    const std::vector<float> unit = floats(set["unit"]);
    ASSERT_EQ(matrix.values.size(), unit.size());
    for (size_t i = 0; i < unit.size(); ++i) ASSERT_NEAR(matrix.values[i], unit[i], 1e-6) << i;
    for (size_t i = (rows - 1) * 1024; i < rows * 1024; ++i) ASSERT_EQ(matrix.values[i], 0.0f);  // zero row

    // Data 100 bytes into the data section.
    ASSERT_TRUE(load_class_prototypes_safetensors(path(set["offset_file"]), rows, 1024, matrix, error)) << error;
    const std::vector<float> offset_unit = floats(set["offset_unit"]);
    for (size_t i = 0; i < offset_unit.size(); ++i) ASSERT_NEAR(matrix.values[i], offset_unit[i], 1e-6) << i;

    ASSERT_TRUE(load_class_prototypes_safetensors(path(set["file"]), rows, 1024, matrix, error)) << error;
    const std::vector<float> flat = floats(set["frames"]);
    std::vector<std::vector<float>> frames;
    for (size_t f = 0; f < set["frame_count"].get<size_t>(); ++f) {
      frames.emplace_back(flat.begin() + f * 1024, flat.begin() + (f + 1) * 1024);
    }
    VideoClassificationScores scores;
    ASSERT_TRUE(jina_classification_scores(frames, matrix, labels(rows), refs_["temperature"], scores, error)) << error;
    ASSERT_EQ(scores.per_frame_cosine.size(), frames.size());
    for (size_t f = 0; f < frames.size(); ++f) {
      for (size_t j = 0; j < rows; ++j) EXPECT_NEAR(scores.per_frame_cosine[f][j], set["cosine"][f][j].get<double>(), 1e-5);
    }
    EXPECT_NEAR(scores.per_frame_cosine[1][2], 1.0, 1e-6);
    EXPECT_EQ(scores.per_frame_cosine[0][rows - 1], 0.0f);
    for (size_t j = 0; j < rows; ++j) {
      EXPECT_NEAR(scores.mean_cosine[j], set["mean"][j].get<double>(), 1e-5);
      EXPECT_NEAR(scores.probabilities[j], set["probabilities"][j].get<double>(), 2e-5);
    }
    ASSERT_EQ(scores.ranked.size(), rows);
    EXPECT_EQ(scores.ranked[0].first, "class2");
    for (size_t i = 1; i < rows; ++i) EXPECT_GE(scores.ranked[i - 1].second, scores.ranked[i].second);
  }
}

TEST_F(ClassPrototypesTest, CraftedFilesFailWithTheirMessages) {
  for (const auto& set : refs_["sets"]) {
    const uint64_t rows = set["rows"];
    for (const auto& c : set["crafted"]) {
      ClassPrototypeMatrix matrix;
      matrix.rows = 3;
      std::string error;
      EXPECT_FALSE(load_class_prototypes_safetensors(path(c["file"]), rows, 1024, matrix, error)) << c["file"];
      const std::string expected = c["error"];
      EXPECT_EQ(error.substr(0, expected.size()), expected) << c["file"];
      EXPECT_EQ(matrix.rows, 0u);
      EXPECT_TRUE(matrix.values.empty());
    }
  }
  ClassPrototypeMatrix matrix;
  std::string error;
  EXPECT_FALSE(load_class_prototypes_safetensors(dir_ + "/missing.safetensors", 12, 1024, matrix, error));
  EXPECT_EQ(error, "class prototypes file is not readable: " + dir_ + "/missing.safetensors");
  EXPECT_FALSE(load_class_prototypes_safetensors(dir_, 12, 1024, matrix, error));
  EXPECT_FALSE(load_class_prototypes_safetensors(path(refs_["sets"][0]["file"]), 12, 768, matrix, error));
  EXPECT_EQ(error, "class_prototypes shape does not match expected 12x768");
}

TEST(ClassScoresTest, RefusalsAndTies) {
  ClassPrototypeMatrix matrix;
  matrix.rows = 2;
  matrix.dim = 3;
  matrix.values = {1, 0, 0, 0, 1, 0};
  const std::vector<std::string> labels{"A", "B"};
  const std::vector<std::vector<float>> one{{0, 0, 1}};
  VideoClassificationScores scores;
  std::string error;
  ASSERT_TRUE(jina_classification_scores(one, matrix, labels, 0.5, scores, error)) << error;
  EXPECT_EQ(scores.ranked, (std::vector<std::pair<std::string, double>>{{"A", 0.5}, {"B", 0.5}}));

  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<std::vector<float>> frames;
    double temperature;
    std::string error;
  };
  const Case cases[] = {
      {{}, 0.5, "Jina image embedding output is empty"},
      {one, 0.0, "Jina classification temperature must be positive"},
      {one, -1.0, "Jina classification temperature must be positive"},
      {one, std::nan(""), "Jina classification temperature must be positive"},
      {one, inf, "Jina classification temperature must be positive"},
      {one, 1e-50, "Jina classification temperature is not representable as float32"},
      {one, 1e39, "Jina classification temperature is not representable as float32"},
      {{{0, 0, 1}, {0, 1}}, 0.5, "Jina image embedding dimension does not match class prototypes"},
      {{{0, std::nanf(""), 1}}, 0.5, "INFERENCE_FAILED: Jina image embedding contains non-finite values"},
  };
  for (const Case& c : cases) {
    scores.ranked = {{"stale", 1.0}};
    EXPECT_FALSE(jina_classification_scores(c.frames, matrix, labels, c.temperature, scores, error));
    EXPECT_EQ(error, c.error);
    EXPECT_TRUE(scores.ranked.empty());
  }
  EXPECT_FALSE(jina_classification_scores(one, matrix, {"A"}, 0.5, scores, error));
  EXPECT_EQ(error, "Jina classification prototype matrix is invalid");
  matrix.values[1] = INFINITY;
  EXPECT_FALSE(jina_classification_scores(one, matrix, labels, 0.5, scores, error));
  EXPECT_EQ(error, "INFERENCE_FAILED: class_prototypes contains non-finite values");
}

}  // namespace
}  // namespace video_classification
