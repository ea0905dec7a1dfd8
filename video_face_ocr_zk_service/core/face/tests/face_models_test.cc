// The face models over the runner: the detector (contract, priors, decoding and suppression
// against numpy, the programmed square found in ffmpeg-drawn images, letterboxed both ways), the
// embedding (contract, aligned faces and unit vectors against numpy), the quality classifier
// (input sizes, one or two outputs, boxes) and the extractor that loads, unloads and reloads them.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "common/common_log.h"
#include "platform/ncnn/cv.h"
#include "video_face_ocr_zk_service/core/face/coreml/facerecog/face_detect.h"
#include "video_face_ocr_zk_service/core/face/coreml/facerecog/face_embedding.h"
#include "video_face_ocr_zk_service/core/face/coreml/facerecog/face_embedding_priv.h"
#include "video_face_ocr_zk_service/core/face/coreml/inference/net.h"
#include "video_face_ocr_zk_service/core/face/library/face_extractor.h"
#include "video_face_ocr_zk_service/core/face/library/face_quality_classifier.h"
#include "video_face_ocr_zk_service/core/face/tests/face_fixture.h"

namespace tamsel::coreml {
namespace {

namespace fs = std::filesystem;
using tamsel::testing::LogCapture;
using tamsel::testing::Models;
using zelkor::testing::ReadFile;
using zelkor::testing::TempDir;
using zelkor::testing::WriteFile;


cv::Mat ImageOf(const std::string& file, int rows, int cols, int channels = 3) {
  const std::string bytes = Models().bytes(file);
  cv::Mat image(rows, cols, channels);
  EXPECT_EQ(bytes.size(), static_cast<size_t>(rows) * cols * channels);
  std::memcpy(image.data, bytes.data(), bytes.size());
  return image;
}

// A black PNG of cols × rows with a filled square drawn by ffmpeg.
cv::Mat DrawnSquare(const TempDir& dir, int cols, int rows, int x, int y, int side, const char* colour) {
  const std::string out = dir.file("sq_" + std::to_string(cols) + "x" + std::to_string(rows) + colour + ".png");
  const std::string filter = "format=rgb24,drawbox=x=" + std::to_string(x) + ":y=" + std::to_string(y) +
                             ":w=" + std::to_string(side) + ":h=" + std::to_string(side) + ":color=" + colour +
                             ":t=fill";
  auto r = zelkor::testing::Run("/usr/bin/ffmpeg",
                                {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                 "color=c=black:s=" + std::to_string(cols) + "x" + std::to_string(rows), "-vf", filter,
                                 "-frames:v", "1", "-pix_fmt", "rgb24", out},
                                std::chrono::seconds(60));
  EXPECT_EQ(r.status, 0) << r.err;
  return cv::imread(out);
}

FaceDetectArgs ArgsOf(const nlohmann::json& a) {
  FaceDetectArgs args;
  args.confidenceThreshold = a["confidence"].get<float>();
  args.nmsThreshold = a["nms"].get<float>();
  args.topK = a["top_k"].get<int>();
  args.scoreThreshold = a["score"].get<float>();
  args.minFaceSize = a["min_face"].get<int>();
  return args;
}

TEST(TamselFaceDetectTest, ModelsBreakingTheContractAreRefusedWithTheirCondition) {
  const auto& M = Models();
  struct Case {
    const char* file;
    int code;
    const char* line;
  };
  for (const Case& c :
       {Case{"det_f16.onnx", -7,
             "src=face_detect_priv.cc msg=FAILED TO CALL (*itInputDescription).second.multiArrayConstraint->dataType == "
             "MultiArrayDataTypeFloat32 with error: -7"},
        {"det_two.onnx", -7, "FAILED TO CALL outputDescriptions.size() == 3 with error: -7"},
        {"det_gray.onnx", -7, "FAILED TO CALL (*itInputDescription).second.multiArrayConstraint->shape[1] == 3"},
        {"missing.onnx", -5, "FAILED TO CALL m_retinaface.loadModel(model_path, compute_units) with error: -5"},
        {"emb.onnx", -7, "FAILED TO CALL outputDescriptions.size() == 3"}}) {
    CFaceDetect detect{FaceDetectArgs()};
    LogCapture log;
    const int rc = detect.loadModel(M.file(c.file).c_str(), nullptr);
    const std::string& lines = log.finish();
    EXPECT_EQ(rc, c.code) << c.file;
    EXPECT_NE(lines.find(c.line), std::string::npos) << c.file << "\n" << lines;
  }
}

TEST(TamselFaceDetectTest, DetectionsEqualNumpyOnBothBackEnds) {
  const auto& M = Models();
  const auto& ref = M.refs["det"];
  // 2 × (40 × 40 + 20 × 20 + 10 × 10) priors at 320 × 320, the first one at the first cell.
  const std::vector<float> priors = priorbox::make_priorbox(320, 320, false);
  ASSERT_EQ(priors.size() / 4, 4200u);
  EXPECT_EQ(ref["priors"].get<size_t>(), 4200u);
  EXPECT_FLOAT_EQ(priors[0], 4.f / 320);
  EXPECT_FLOAT_EQ(priors[2], 10.f / 320);
  EXPECT_FLOAT_EQ(priors[6], 20.f / 320);
  EXPECT_EQ(priorbox::make_priorbox(100, 60, true).size() / 4, 2u * (13 * 8 + 7 * 4 + 4 * 2));
  const cv::Mat image = ImageOf(ref["image"], 320, 320);
  const auto& want = ref["faces"];
  ASSERT_GT(want.size(), 5u);
  setFaceCoreMLCompiledCacheDir(M.dir.file("cache_det").c_str());
  for (const char* file : {"det.onnx", "det.mlpackage"}) {
    SCOPED_TRACE(file);
    CFaceDetect detect(ArgsOf(ref["args"]));
    ASSERT_EQ(detect.loadModel(M.file(file).c_str(), nullptr), 0);
    std::vector<FaceObject> faces(3);  // replaced
    ASSERT_EQ(detect.detectFromCvMat(image, faces), 0);
    ASSERT_EQ(faces.size(), want.size());
    for (size_t i = 0; i < faces.size(); ++i) {
      const auto& w = want[i];
      EXPECT_NEAR(faces[i].prob, w["prob"].get<float>(), 1e-5) << i;
      EXPECT_NEAR(faces[i].rect.x, w["rect"][0].get<float>(), 2e-3) << i;
      EXPECT_NEAR(faces[i].rect.y, w["rect"][1].get<float>(), 2e-3) << i;
      EXPECT_NEAR(faces[i].rect.width, w["rect"][2].get<float>(), 2e-3) << i;
      EXPECT_NEAR(faces[i].rect.height, w["rect"][3].get<float>(), 2e-3) << i;
      for (int k = 0; k < 5; ++k) {
        EXPECT_NEAR(faces[i].landmarks[k].x, w["landmarks"][k][0].get<float>(), 2e-3) << i;
        EXPECT_NEAR(faces[i].landmarks[k].y, w["landmarks"][k][1].get<float>(), 2e-3) << i;
      }
      EXPECT_LE(faces[i].rect.x + faces[i].rect.width, 319.f);
      if (i > 0) EXPECT_LE(faces[i].prob, faces[i - 1].prob);
    }
    // The interleaved tensor form gives the same faces.
    ncnn::Mat pixels(3, 320, 320, static_cast<size_t>(1));
    for (int y = 0; y < 320; ++y) std::memcpy(pixels.channel(y).data, image.ptr(y), 960);
    std::vector<FaceObject> again;
    ASSERT_EQ(detect.detectFromNcnnMat(pixels, again), 0);
    EXPECT_EQ(again.size(), faces.size());
  }
  setFaceCoreMLCompiledCacheDir(nullptr);
}

TEST(TamselFaceDetectTest, TheSquareIsFoundAtItsPixelBoxThroughLetterboxing) {
  const auto& M = Models();
  TempDir dir;
  struct Case {
    int cols, rows, x, y, side;
  };
  // Squares centred on a 16-pixel cell of the model's input once letterboxed.
  const Case cases[] = {{320, 320, 72, 104, 32}, {640, 320, 304, 80, 64}, {320, 640, 80, 304, 64},
                        {160, 160, 36, 52, 16}};
  CFaceDetect detect{FaceDetectArgs()};
  ASSERT_EQ(detect.loadModel(M.file("det_square.onnx").c_str(), "cpu"), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows));
    const cv::Mat image = DrawnSquare(dir, c.cols, c.rows, c.x, c.y, c.side, "red");
    ASSERT_FALSE(image.empty());
    std::vector<FaceObject> faces;
    ASSERT_EQ(detect.detectFromCvMat(image, faces), 0);
    if (c.side <= 20) {  // mapped back, a 16-pixel square is below the minimum face size
      EXPECT_TRUE(faces.empty());
      continue;
    }
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_NEAR(faces[0].rect.x, c.x, 0.01);
    EXPECT_NEAR(faces[0].rect.y, c.y, 0.01);
    EXPECT_NEAR(faces[0].rect.width, c.side, 0.01);
    EXPECT_NEAR(faces[0].rect.height, c.side, 0.01);
    EXPECT_NEAR(faces[0].landmarks[2].x, c.x + c.side / 2.0, 0.01);
    EXPECT_GT(faces[0].prob, 0.99f);
  }
  // A black image has no face; images the detector cannot take are refused.
  std::vector<FaceObject> faces(1);
  EXPECT_EQ(detect.detectFromCvMat(cv::Mat::zeros(200, 300, 3), faces), 0);
  EXPECT_TRUE(faces.empty());
  for (const cv::Mat& bad : {cv::Mat(), cv::Mat::zeros(50, 50, 1), cv::Mat::zeros(50, 50, 4)}) {
    EXPECT_EQ(detect.detectFromCvMat(bad, faces), -1);
  }
  EXPECT_EQ(detect.detectFromNcnnMat(ncnn::Mat(3, 4, 5), faces), -1);  // float elements
  EXPECT_EQ(detect.detectFromNcnnMat(ncnn::Mat(), faces), -1);
  CFaceDetect unloaded{FaceDetectArgs()};
  EXPECT_EQ(unloaded.detectFromCvMat(cv::Mat::zeros(50, 50, 3), faces), -1);
}

FaceObject FaceWith(const nlohmann::json& points) {
  FaceObject f;
  for (int k = 0; k < 5; ++k) f.landmarks[k] = Point2f{points[k][0].get<float>(), points[k][1].get<float>()};
  return f;
}

TEST(TamselFaceEmbeddingTest, ContractsAndAlignedUnitVectorsEqualNumpy) {
  const auto& M = Models();
  struct Case {
    const char* file;
    int code;
    const char* line;
  };
  for (const Case& c : {Case{"emb_rect.onnx", -7,
                             "src=face_embedding_priv.cc msg=FAILED TO CALL (*itInputDescription).second."
                             "multiArrayConstraint->shape[2] == (*itInputDescription).second.multiArrayConstraint->shape[3]"},
                        {"emb_two.onnx", -7, "FAILED TO CALL outputDescriptions.size() == 1 with error: -7"},
                        {"det.onnx", -7, "FAILED TO CALL outputDescriptions.size() == 1"},
                        {"missing.onnx", -5, "FAILED TO CALL m_embedding.loadModel(model_path, compute_units)"},
                        {"emb_f16.onnx", 0, ""}}) {
    CFaceEmbedding embedding;
    LogCapture log;
    const int rc = embedding.loadModel(M.file(c.file).c_str(), nullptr);
    const std::string& lines = log.finish();
    EXPECT_EQ(rc, c.code) << c.file;
    EXPECT_NE(lines.find(c.line), std::string::npos) << c.file << "\n" << lines;
  }

  const auto& ref = M.refs["emb"];
  const cv::Mat image = ImageOf(ref["image"], 150, 170);
  std::vector<FaceObject> faces;
  for (const auto& points : ref["faces"]) faces.push_back(FaceWith(points));
  const std::vector<float> want = M.floats(ref["features"]);
  setFaceCoreMLCompiledCacheDir(M.dir.file("cache_emb").c_str());
  for (const char* file : {"emb.onnx", "emb.mlpackage", "emb_f16.onnx"}) {
    SCOPED_TRACE(file);
    const bool half = std::string(file) == "emb_f16.onnx";
    CFaceEmbedding embedding;
    ASSERT_EQ(embedding.loadModel(M.file(file).c_str(), nullptr), 0);
    ncnn::Mat rows;
    ASSERT_EQ(embedding.extractFromCvMat(image, faces, rows), 0);
    ASSERT_EQ(rows.h, 3);
    ASSERT_EQ(rows.w, 512);
    for (int i = 0; i < 3; ++i) {
      double norm = 0, dot = 0;
      for (int j = 0; j < 512; ++j) {
        const float v = rows.row(i)[j];
        norm += double(v) * v;
        dot += double(v) * want[i * 512 + j];
        if (!half) EXPECT_NEAR(v, want[i * 512 + j], 2e-4) << i << "," << j;
      }
      EXPECT_NEAR(norm, 1.0, 1e-5);
      EXPECT_GT(dot, half ? 0.999 : 0.99999);
    }
  }
  setFaceCoreMLCompiledCacheDir(nullptr);
  // The interleaved tensor form is the same image.
  CFaceEmbedding embedding;
  ASSERT_EQ(embedding.loadModel(M.file("emb.onnx").c_str(), nullptr), 0);
  ncnn::Mat pixels(3, 170, 150, static_cast<size_t>(1)), rows;
  for (int y = 0; y < 150; ++y) std::memcpy(pixels.channel(y).data, image.ptr(y), 510);
  ASSERT_EQ(embedding.extractFromNcnnMat(pixels, faces, rows), 0);
  EXPECT_NEAR(rows.row(2)[7], want[2 * 512 + 7], 2e-4);
  LogCapture log;
  const int rc = embedding.extractFromNcnnMat(ncnn::Mat(4, 5, 6), faces, rows);
  EXPECT_NE(log.finish().find("extractFromNcnnMat: 3 x 4 x 6 x 4 x 5"), std::string::npos) << log.finish();
  EXPECT_EQ(rc, -1);
}

TEST(TamselFaceEmbeddingTest, AlignmentChannelsAndEdgeCases) {
  const auto& M = Models();
  // Landmarks on the template in a 112 × 112 image: the alignment changes nothing.
  CFaceEmbeddingPrivate priv{FaceFeatureArgs()};
  ASSERT_EQ(priv.loadModel(M.file("emb.onnx").c_str(), nullptr), 0);
  const cv::Mat image = ImageOf(M.refs["emb"]["image"], 150, 170);
  const cv::Mat square = cv::Mat(image, cv::Rect(0, 0, 112, 112));
  FaceObject on_template;
  for (int k = 0; k < 5; ++k) on_template.landmarks[k] = Point2f{kFaceAlignTemplate[2 * k], kFaceAlignTemplate[2 * k + 1]};
  const cv::Mat aligned = priv.align_image(square, on_template);
  EXPECT_EQ(std::memcmp(aligned.data, square.data, 112 * 112 * 3), 0);

  // Four channels drop the fourth; one channel is replicated into three.
  CFaceEmbedding embedding;
  ASSERT_EQ(embedding.loadModel(M.file("emb.onnx").c_str(), nullptr), 0);
  std::vector<FaceObject> faces = {FaceWith(M.refs["emb"]["faces"][0])};
  cv::Mat bgra(150, 170, 4), gray(150, 170, 1), grey3(150, 170, 3);
  for (size_t i = 0; i < image.total(); ++i) {
    std::memcpy(bgra.data + i * 4, image.data + i * 3, 3);
    bgra.data[i * 4 + 3] = 77;
    gray.data[i] = image.data[i * 3 + 1];
    std::memset(grey3.data + i * 3, image.data[i * 3 + 1], 3);
  }
  ncnn::Mat a, b, c, d;
  ASSERT_EQ(embedding.extractFromCvMat(image, faces, a), 0);
  ASSERT_EQ(embedding.extractFromCvMat(bgra, faces, b), 0);
  ASSERT_EQ(embedding.extractFromCvMat(gray, faces, c), 0);
  ASSERT_EQ(embedding.extractFromCvMat(grey3, faces, d), 0);
  for (int j = 0; j < 512; ++j) {
    EXPECT_EQ(a[j], b[j]);
    EXPECT_EQ(c[j], d[j]);
  }
  // No faces: nothing written. An all-zero output stays zero.
  ncnn::Mat untouched;
  EXPECT_EQ(embedding.extractFromCvMat(image, {}, untouched), 0);
  EXPECT_TRUE(untouched.empty());
  EXPECT_EQ(embedding.extractFromCvMat(cv::Mat(), faces, untouched), -1);
  CFaceEmbedding zero;
  ASSERT_EQ(zero.loadModel(M.file("emb_zero.onnx").c_str(), nullptr), 0);
  ncnn::Mat z;
  ASSERT_EQ(zero.extractFromCvMat(image, faces, z), 0);
  for (int j = 0; j < 512; ++j) EXPECT_EQ(z[j], 0.f);
  CFaceEmbedding unloaded;
  EXPECT_EQ(unloaded.extractFromCvMat(image, faces, z), -1);
}

TEST(TamselFaceEmbeddingTest, TheColourModelTellsSquaresApart) {
  const auto& M = Models();
  TempDir dir;
  CFaceEmbedding embedding;
  ASSERT_EQ(embedding.loadModel(M.file("emb_color.onnx").c_str(), nullptr), 0);
  FaceObject face;
  for (int k = 0; k < 5; ++k) face.landmarks[k] = Point2f{kFaceAlignTemplate[2 * k] + 40, kFaceAlignTemplate[2 * k + 1] + 30};
  auto feature = [&](const char* colour) {
    ncnn::Mat rows;
    EXPECT_EQ(embedding.extractFromCvMat(DrawnSquare(dir, 240, 200, 40, 30, 112, colour), {face}, rows), 0);
    return std::vector<float>(static_cast<const float*>(rows.data), static_cast<const float*>(rows.data) + 3);
  };
  const auto red = feature("red"), blue = feature("blue"), red_again = feature("red");
  EXPECT_EQ(red, red_again);
  double dot = 0;
  for (int j = 0; j < 3; ++j) dot += red[j] * blue[j];
  EXPECT_LT(dot, 0.5);
}

TEST(TamselFaceQualityTest, InputSizesOutputsAndBoxes) {
  const auto& M = Models();
  const cv::Mat image = ImageOf(M.refs["quality"]["image"], 90, 120);
  struct Case {
    const char* model;
    int code;
    float score;
    const char* line;
  };
  const float sig2 = 1.f / (1.f + std::exp(-2.f)), sigm1 = 1.f / (1.f + std::exp(1.f));
  for (const Case& c : {Case{"q_s112_073.onnx", 0, 0.73f, "input size=112x112"},
                        {"q_s112_2.onnx", 0, sig2, ""},
                        {"q_s112_m1.onnx", 0, sigm1, ""},
                        {"q_pair_02_08.onnx", 0, 0.8f, ""},
                        {"q_pair_2_1.onnx", 0, sigm1, ""},
                        {"q_pair_07_07.onnx", 0, 0.5f, ""},
                        {"q_dynamic.onnx", 0, 0.25f, "input size=224x224"},
                        {"q_zero_side.onnx", 0, 0.5f, "input size=224x224"},  // the graph refuses 224
                        {"q_nhwc.onnx", 0, 0.5f, "[FaceQualityClassifier] Classification failed: "},
                        {"q_three_dims.onnx", -7, 0.5f, "Unexpected input dimensions: expected 4, got 3"},
                        {"missing.onnx", -6, 0.5f, "[FaceQualityClassifier] Failed to open: "},
                        {"runner_x.f32", -5, 0.5f, "[FaceQualityClassifier] Failed to load model "}}) {
    SCOPED_TRACE(c.model);
    FaceQualityClassifier q;
    LogCapture log;
    const int rc = q.loadModel(M.file(c.model).c_str(), 0);
    const float score = q.classifyFaceImage(image);
    const std::string& lines = log.finish();
    EXPECT_EQ(rc, c.code);
    EXPECT_EQ(q.isEnabled(), c.code == 0);
    EXPECT_NEAR(score, c.score, 1e-5);
    EXPECT_NE(lines.find(c.line), std::string::npos) << lines;
  }
  // The face box, clipped, is what the model sees.
  FaceQualityClassifier mean;
  ASSERT_EQ(mean.loadModel(M.file("q_mean64.onnx").c_str(), 0), 0);
  const auto& box = M.refs["quality"]["box"];
  FaceObject face;
  face.rect = Rect{box[0].get<float>(), box[1].get<float>(), box[2].get<float>(), box[3].get<float>()};
  EXPECT_NEAR(mean.classify(image, face), M.refs["quality"]["mean_score"].get<float>(), 1e-5);
  FaceObject left = face;
  left.rect.x = -5;  // moved to 0, not shortened
  FaceObject moved = face;
  moved.rect.x = 0;
  EXPECT_EQ(mean.classify(image, left), mean.classify(image, moved));
  FaceObject wide = face;
  wide.rect.width = 500;  // clipped to the image
  FaceObject clipped = face;
  clipped.rect.width = 120 - 10;
  EXPECT_EQ(mean.classify(image, wide), mean.classify(image, clipped));
  for (Rect r : {Rect{120, 0, 10, 10}, Rect{0, 90, 10, 10}, Rect{5, 5, 0.5f, 10}, Rect{5, 5, 10, 0}}) {
    FaceObject f;
    f.rect = r;
    EXPECT_EQ(mean.classify(image, f), 0.5f);
  }
  EXPECT_EQ(mean.classifyFaceImage(cv::Mat()), 0.5f);
  EXPECT_EQ(mean.classifyFaceImage(cv::Mat::zeros(10, 10, 1)), 0.5f);
  // An empty path leaves the classifier off without failing.
  FaceQualityClassifier none;
  EXPECT_EQ(none.loadModel("", 1), 0);
  EXPECT_FALSE(none.isEnabled());
  EXPECT_EQ(none.classifyFaceImage(image), 0.5f);
}

TEST(TamselFaceQualityTest, CoreMLIsAskedForUnlessTheDeviceModeIsCpuOnly) {
  const auto& M = Models();
  struct Case {
    int mode;
    const char* line;
  };
  for (const Case& c :
       {Case{3, "[FaceQualityClassifier] CoreML disabled, using CPU execution provider"},
        {1, "[FaceQualityClassifier] CoreML execution provider enabled ort=1.18.1 requested_device=CPUAndNeuralEngine flags=4"},
        {2, "requested_device=CPUAndGPU flags=0"},
        {0, "requested_device=ALL flags=0"}}) {
    face::g_device_mode = c.mode;
    FaceQualityClassifier q;
    LogCapture log;
    const int rc = q.loadModel(M.file("q_s112_073.onnx").c_str(), 1);
    const std::string& lines = log.finish();
    EXPECT_EQ(rc, 0);
    EXPECT_NE(lines.find(c.line), std::string::npos) << lines;
    // Only an attempt for the Core ML provider passes the initialisation lock.
    EXPECT_EQ(lines.find("[CoreMLInit]") != std::string::npos, c.mode != 3) << lines;
  }
  face::g_device_mode = 0;
}

struct Config {
  Config() { TamselConfig::create(&config); }
  ~Config() { delete config; }
  TamselConfig* config = nullptr;
  TamselVideoAnalyserCreateParams params() { return TamselVideoAnalyserCreateParams{16, config}; }
};

TEST(TamselFaceExtractorTest, ModelsLoadUnloadAndReloadFromTheStoredSettings) {
  const auto& M = Models();
  TempDir dir;
  const cv::Mat square = DrawnSquare(dir, 320, 320, 72, 104, 32, "red");
  Config cfg;
  cfg.config->setStrValue(kTamselFaceDetectModelPath, M.file("det_square.onnx").c_str());
  cfg.config->setStrValue(kTamselFaceEmbeddingModelPath, M.file("emb.onnx").c_str());
  cfg.config->setStrValue(kTamselVideoAnalyserFaceQualityModelPath, M.file("q_s112_073.onnx").c_str());
  auto params = cfg.params();
  TamselFaceExtractor extractor;
  ASSERT_EQ(extractor.Init(&params), 0);
  EXPECT_FALSE(extractor.isFaceQualityLoaded());  // no threshold: no classifier
  EXPECT_FALSE(extractor.reloadFaceQuality());
  std::vector<FaceObject> faces;
  ncnn::Mat rows;
  ASSERT_EQ(extractor.embeddingFromCvMat(square, rows, faces), 0);
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(rows.h, 1);
  EXPECT_EQ(rows.w, 512);
  ncnn::Mat untouched;
  EXPECT_EQ(extractor.embeddingFromCvMat(cv::Mat::zeros(100, 100, 3), untouched, faces), 0);
  EXPECT_TRUE(faces.empty());
  EXPECT_TRUE(untouched.empty());

  cfg.config->setFloat32Value(kTamselVideoAnalyserFaceQualityThreshold, 0.3f);
  ASSERT_EQ(extractor.Init(&params), 0);
  EXPECT_TRUE(extractor.isFaceQualityLoaded());
  EXPECT_TRUE(extractor.unloadFaceQuality());
  EXPECT_FALSE(extractor.isFaceQualityLoaded());
  EXPECT_TRUE(extractor.reloadFaceQuality());

  EXPECT_TRUE(extractor.unloadDetect());
  EXPECT_EQ(extractor.detectFromCvMat(square, faces), -1);
  EXPECT_EQ(extractor.embeddingFromCvMat(square, rows, faces), -1);
  EXPECT_TRUE(extractor.reloadDetect());
  ASSERT_EQ(extractor.detectFromCvMat(square, faces), 0);
  EXPECT_EQ(faces.size(), 1u);
  EXPECT_TRUE(extractor.unloadEmbedding());
  EXPECT_EQ(extractor.singleEmbeddingFromCvMat(square, faces, rows), -1);
  EXPECT_EQ(extractor.embeddingFromCvMat(square, rows, faces), -1);  // the embedding step fails
  EXPECT_TRUE(extractor.reloadEmbedding());
  EXPECT_TRUE(extractor.reloadEmbedding());  // already loaded
  ncnn::Mat single;
  EXPECT_EQ(extractor.singleEmbeddingFromCvMat(square, faces, single), 0);
  EXPECT_EQ(single.h, 1);
}

TEST(TamselFaceExtractorTest, AFailedDetectorLeavesBothUnloadedUntilReloaded) {
  const auto& M = Models();
  TempDir dir;
  const std::string later = dir.file("det_later.onnx");
  Config cfg;
  cfg.config->setStrValue(kTamselFaceDetectModelPath, later.c_str());
  cfg.config->setStrValue(kTamselFaceEmbeddingModelPath, M.file("emb.onnx").c_str());
  cfg.config->setStrValue(kTamselFaceDetectComputeUnits, "cpu");
  auto params = cfg.params();
  TamselFaceExtractor extractor;
  LogCapture log;
  const int rc = extractor.Init(&params);
  const int null_rc = extractor.Init(nullptr);
  const std::string& lines = log.finish();
  EXPECT_EQ(rc, -5);
  EXPECT_EQ(null_rc, -1);
  EXPECT_NE(lines.find("FAILED TO CALL pDetect->loadModel(faceDetectModelPath, unitsOrNull(m_detectComputeUnits)) "
                       "with error: -5"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("FAILED TO CALL params != nullptr && params->pConfig with error: -1"), std::string::npos);
  std::vector<FaceObject> faces;
  ncnn::Mat rows;
  EXPECT_EQ(extractor.detectFromCvMat(cv::Mat::zeros(10, 10, 3), faces), -1);
  EXPECT_EQ(extractor.singleEmbeddingFromCvMat(cv::Mat::zeros(10, 10, 3), faces, rows), -1);
  fs::copy_file(M.file("det_square.onnx"), later);
  EXPECT_TRUE(extractor.reloadDetect());
  EXPECT_TRUE(extractor.reloadEmbedding());
  const cv::Mat square = DrawnSquare(dir, 320, 320, 72, 104, 32, "red");
  ASSERT_EQ(extractor.embeddingFromCvMat(square, rows, faces), 0);
  EXPECT_EQ(faces.size(), 1u);
}

}  // namespace
}  // namespace tamsel::coreml
