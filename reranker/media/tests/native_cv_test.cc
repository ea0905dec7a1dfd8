// Native frame measures and frame-input normalisation against numpy (tests/models/native_cv.py
// computes every measure independently) on seeded images and lavfi frames decoded through the
// converter, plus the geometry table and the edge cases of the fixed-point conversions.
#include "reranker/media/native_cv.h"

#include <cmath>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "reranker/media/frame_decoder.h"
#include "reranker/media/frame_input.h"
#include "reranker/media/tests/media_test_support.h"
#include "support/test_support.h"

namespace video_media {
namespace {

using Bytes = std::vector<uint8_t>;

class NativeCvReferenceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string dir = media_test::scratch() + "/native_cv";
    std::filesystem::create_directories(dir);
    // Two lavfi frames decoded through the converter: a documented ratio and a fallback one.
    nlohmann::json inputs = nlohmann::json::array();
    for (const auto& [name, source] : {std::pair<std::string, std::string>{"lavfi_testsrc", "testsrc=s=320x240"},
                                       {"lavfi_bars", "smptebars=s=500x250"}}) {
      const std::string png = dir + "/" + name + ".png";
      media_test::run_tool("/usr/bin/ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi",
                                               "-i", source, "-frames:v", "1", "file:" + png});
      DecodedRgbFrame frame;
      std::string error;
      ASSERT_TRUE(decode_rgb_image(png, frame, error, {})) << error;
      zelkor::testing::WriteFile(dir + "/" + name + ".rgb", std::string(frame.rgb.begin(), frame.rgb.end()));
      inputs.push_back({{"name", name}, {"width", frame.width}, {"height", frame.height}, {"file", name + ".rgb"}});
    }
    zelkor::testing::WriteFile(dir + "/inputs.json", inputs.dump());
    zelkor::testing::Process::Options options;
    options.cwd = ZELKOR_SOURCE_DIR;
    const auto r = zelkor::testing::Run(ZELKOR_SYSTEM_PYTHON, {"-m", "tests.models.native_cv", dir},
                                        std::chrono::seconds(300), options);
    ASSERT_EQ(r.status, 0) << r.err;
    dir_ = dir;
    std::ifstream in(dir + "/native_cv_refs.json");
    refs_ = nlohmann::json::parse(in);
  }

  static Bytes load(const nlohmann::json& name) {
    const std::string s = zelkor::testing::ReadFile(dir_ + "/" + name.get<std::string>());
    return Bytes(s.begin(), s.end());
  }
  static std::vector<float> load_floats(const nlohmann::json& name) {
    const Bytes b = load(name);
    std::vector<float> out(b.size() / 4);
    std::memcpy(out.data(), b.data(), out.size() * 4);
    return out;
  }
  static DecodedRgbFrame input(const std::string& name) {
    const nlohmann::json& in = refs_["inputs"][name];
    DecodedRgbFrame frame;
    frame.width = in["width"];
    frame.height = in["height"];
    frame.timestamp_seconds = 2.5;
    frame.rgb = load(in["file"]);
    return frame;
  }

  static inline std::string dir_;
  static inline nlohmann::json refs_;
};

TEST_F(NativeCvReferenceTest, FullRecordsEqualTheReference) {
  ASSERT_GE(refs_["cases"].size(), 6u);
  MediaInfo media;
  media.frame_rate = 30000.0 / 1001.0;
  for (const auto& [name, ref] : refs_["cases"].items()) {
    SCOPED_TRACE(name);
    NativeCvFrameFeature f;
    std::string error;
    ASSERT_TRUE(native_cv_build_frame_feature(input(name), 10.0, media, 384, f, error, true)) << error;
    EXPECT_EQ(f.timestamp, 10.0);
    EXPECT_EQ(f.frame_index, 300);
    EXPECT_EQ(f.frame.width, ref["width"].get<int>());
    EXPECT_EQ(f.frame.height, ref["height"].get<int>());
    EXPECT_TRUE(f.frame.rgb == load(ref["frame"]));
    EXPECT_EQ(f.geometry.target_width, f.frame.width);

    const double tolerance = 1e-9;
    EXPECT_NEAR(f.brightness, ref["brightness"].get<double>(), tolerance);
    EXPECT_NEAR(f.contrast, ref["contrast"].get<double>(), tolerance);
    EXPECT_NEAR(f.saturation, ref["saturation"].get<double>(), tolerance);
    EXPECT_DOUBLE_EQ(f.white_ratio, ref["white_ratio"].get<double>());
    EXPECT_DOUBLE_EQ(f.skin_ratio, ref["skin_ratio"].get<double>());
    EXPECT_DOUBLE_EQ(f.green_ratio, ref["green_ratio"].get<double>());
    EXPECT_DOUBLE_EQ(f.edge_density, ref["edge_density"].get<double>());
    EXPECT_NEAR(f.line_density, ref["line_density"].get<double>(), 1e-12);
    EXPECT_NEAR(f.sharpness, ref["sharpness"].get<double>(), 1e-9 * std::max(1.0, f.sharpness));
    // Bits whose coefficient lies within rounding of the median are left out of the comparison
    // (columns of stripes put all vertical frequencies there).
    const uint64_t decided = std::stoull(ref["phash_decided"].get<std::string>());
    EXPECT_EQ(f.phash & decided, std::stoull(ref["phash"].get<std::string>()) & decided);
    if (name.rfind("stripes", 0) != 0) EXPECT_GE(__builtin_popcountll(decided), 60);
    const std::vector<float> hist = load_floats(ref["hist"]);
    ASSERT_EQ(hist.size(), 384u);
    for (size_t i = 0; i < hist.size(); ++i) EXPECT_EQ(f.hsv_histogram[i], hist[i]) << i;
    EXPECT_TRUE(Bytes(f.thumbnail64.begin(), f.thumbnail64.end()) == load(ref["thumb64"]));
    EXPECT_TRUE(Bytes(f.thumbnail32.begin(), f.thumbnail32.end()) == load(ref["thumb32"]));

    // The edge map itself, from the gray plane of the normalised frame.
    Bytes gray(f.frame.rgb.size() / 3);
    NativeCvRuleProbe probe;
    ASSERT_TRUE(native_cv_build_rule_probe(f.frame, f.frame.width, f.frame.height, probe, error)) << error;
    EXPECT_TRUE(probe.edges == load(ref["edges"]));
    EXPECT_TRUE(canny_edges(probe.gray, probe.width, probe.height) == probe.edges);
  }
  // The stripes hold more segments than the 100 whose lengths count.
  EXPECT_GT(refs_["cases"]["stripes_384x216"]["segments"].get<int>(), 100);
}

TEST_F(NativeCvReferenceTest, RefineAndStaticRecordsShareTheFullMeasures) {
  for (const std::string name : {"lavfi_testsrc", "blocks_360x270"}) {
    SCOPED_TRACE(name);
    NativeCvFrameFeature full;
    NativeCvFrameFeature refine;
    NativeCvFrameFeature still;
    std::string error;
    ASSERT_TRUE(native_cv_build_frame_feature(input(name), 1.0, MediaInfo{}, 384, full, error, false)) << error;
    ASSERT_TRUE(native_cv_build_refine_frame_feature(input(name), 1.0, MediaInfo{}, 384, refine, error)) << error;
    ASSERT_TRUE(native_cv_build_static_frame_feature(input(name), 384, still, error)) << error;
    EXPECT_EQ(full.phash, 0u);
    EXPECT_EQ(native_cv_phash_from_thumbnail(full.thumbnail32.data()), still.phash);
    EXPECT_EQ(still.timestamp, 2.5);
    EXPECT_EQ(still.frame_index, 0);
    EXPECT_TRUE(refine.frame.rgb.empty());
    EXPECT_EQ(refine.frame.width, 0);
    EXPECT_EQ(refine.phash, 0u);
    EXPECT_EQ(refine.line_density + refine.skin_ratio + refine.green_ratio, 0.0);
    EXPECT_TRUE(std::all_of(refine.thumbnail32.begin(), refine.thumbnail32.end(), [](uint8_t v) { return v == 0; }));
    EXPECT_EQ(refine.hsv_histogram, full.hsv_histogram);
    EXPECT_EQ(refine.thumbnail64, full.thumbnail64);
    EXPECT_EQ(refine.brightness, full.brightness);
    EXPECT_EQ(refine.contrast, full.contrast);
    EXPECT_EQ(refine.saturation, full.saturation);
    EXPECT_EQ(refine.white_ratio, full.white_ratio);
    EXPECT_EQ(refine.edge_density, full.edge_density);
    EXPECT_EQ(refine.sharpness, full.sharpness);
    EXPECT_EQ(still.line_density, full.line_density);
  }
}

TEST_F(NativeCvReferenceTest, AreaResamplingEqualsTheReference) {
  for (const auto& c : refs_["resample"]) {
    const Bytes src = load(c["src"]);
    const Bytes out = area_resize_u8(src.data(), c["sw"], c["sh"], c["c"], c["tw"], c["th"]);
    EXPECT_TRUE(out == load(c["out"])) << c.dump();
  }
}

TEST(FrameInputTest, GeometryOfDocumentedAndFallbackShapes) {
  struct Case {
    int32_t w;
    int32_t h;
    VideoFrameInputKind kind;
    int32_t tw;
    int32_t th;
    std::string ratio;
    int32_t cw;
    int32_t ch;
  };
  using K = VideoFrameInputKind;
  const Case cases[] = {
      {1920, 1080, K::classification, 480, 270, "16:9", 0, 0},
      {1920, 1080, K::native_cv, 384, 216, "16:9", 0, 0},
      {4096, 2160, K::native_cv, 384, 202, "DCI 4K / 17:9", 0, 0},
      {1280, 534, K::native_cv, 384, 160, "2.39:1", 0, 0},
      {720, 480, K::native_cv, 384, 256, "3:2", 0, 0},
      {640, 480, K::classification, 480, 360, "4:3", 0, 0},
      {1080, 1920, K::native_cv, 270, 480, "9:16", 0, 0},
      {1000, 500, K::native_cv, 384, 192, "fallback", 384, 192},
      {1000, 500, K::classification, 480, 240, "fallback", 480, 240},
      {100, 50, K::native_cv, 100, 50, "fallback", 100, 50},
      {1000, 4, K::classification, 480, 3, "fallback", 480, 1},
      {4, 3000, K::native_cv, 3, 480, "fallback", 1, 480},
      {160, 90, K::native_cv, 384, 216, "16:9", 0, 0},
  };
  for (const Case& c : cases) {
    const VideoFrameInputGeometry g = video_frame_input_geometry(c.w, c.h, c.kind, 384);
    EXPECT_EQ(g.target_width, c.tw) << c.w << "x" << c.h;
    EXPECT_EQ(g.target_height, c.th) << c.w << "x" << c.h;
    EXPECT_EQ(std::string(g.ratio), c.ratio) << c.w << "x" << c.h;
    EXPECT_EQ(g.documented, c.ratio != "fallback");
    EXPECT_EQ(g.content_width, c.cw);
    EXPECT_EQ(g.content_height, c.ch);
  }
  EXPECT_THROW(video_frame_input_geometry(10, 10, VideoFrameInputKind::native_cv, 0), std::invalid_argument);
}

TEST(FrameInputTest, NormalisationPadsExtremeShapesAndRefusesBadFrames) {
  DecodedRgbFrame wide;
  wide.width = 1000;
  wide.height = 4;
  wide.timestamp_seconds = 3.0;
  wide.rgb.assign(1000 * 4 * 3, 200);
  DecodedRgbFrame out;
  std::string error;
  VideoFrameInputGeometry g;
  ASSERT_TRUE(normalize_video_frame_input(wide, VideoFrameInputKind::classification, out, error, 384, &g)) << error;
  ASSERT_EQ(out.width, 480);
  ASSERT_EQ(out.height, 3);
  EXPECT_EQ(out.timestamp_seconds, 3.0);
  // One black row, the picture row, one black row.
  EXPECT_TRUE(std::all_of(out.rgb.begin(), out.rgb.begin() + 480 * 3, [](uint8_t v) { return v == 0; }));
  EXPECT_TRUE(std::all_of(out.rgb.begin() + 480 * 3, out.rgb.begin() + 960 * 3, [](uint8_t v) { return v == 200; }));
  EXPECT_TRUE(std::all_of(out.rgb.begin() + 960 * 3, out.rgb.end(), [](uint8_t v) { return v == 0; }));

  // In place, and a plain copy when the size already fits.
  DecodedRgbFrame same = wide;
  ASSERT_TRUE(normalize_video_frame_input(same, VideoFrameInputKind::classification, same, error, 384, nullptr));
  EXPECT_TRUE(same.rgb == out.rgb);
  DecodedRgbFrame small;
  small.width = 100;
  small.height = 50;
  small.rgb.assign(100 * 50 * 3, 7);
  ASSERT_TRUE(normalize_video_frame_input(small, VideoFrameInputKind::native_cv, out, error, 384, nullptr));
  EXPECT_TRUE(out.rgb == small.rgb);

  struct Bad {
    int32_t w;
    int32_t h;
    size_t bytes;
    int32_t resize;
    std::string error;
  };
  const Bad bad[] = {
      {0, 10, 0, 384, "INVALID_FRAME_DIMENSIONS: video frame dimensions and resize width must be positive"},
      {10, 10, 300, 0, "INVALID_FRAME_DIMENSIONS: video frame dimensions and resize width must be positive"},
      {10, 10, 299, 384, "INVALID_FRAME_DIMENSIONS: video_clips V2 resize input is invalid"},
      {10, 10, 301, 384, "INVALID_FRAME_DIMENSIONS: video_clips V2 resize input is invalid"},
  };
  for (const Bad& b : bad) {
    DecodedRgbFrame frame;
    frame.width = b.w;
    frame.height = b.h;
    frame.rgb.assign(b.bytes, 1);
    DecodedRgbFrame untouched;
    untouched.width = 9;
    EXPECT_FALSE(normalize_video_frame_input(frame, VideoFrameInputKind::native_cv, untouched, error, b.resize, nullptr));
    EXPECT_EQ(error, b.error);
    EXPECT_EQ(untouched.width, 9);
    NativeCvFrameFeature f;
    f.brightness = 5.0;
    EXPECT_FALSE(native_cv_build_static_frame_feature(frame, b.resize, f, error));
    EXPECT_EQ(error, b.error);
    EXPECT_EQ(f.brightness, 5.0);
    if (b.resize == 0) continue;  // the probe has its own size
    NativeCvRuleProbe probe;
    EXPECT_FALSE(native_cv_build_rule_probe(frame, 160, 90, probe, error));
    EXPECT_EQ(error, "INVALID_FRAME_DIMENSIONS: native rule-CV probe input is invalid");
    EXPECT_TRUE(probe.gray.empty());
  }
}

TEST(FrameInputTest, ResamplingRoundsHalvesToEvenAndWeighsCells) {
  // 4 × 4 to 2 × 2: blocks summing to 10 and 14 give 2 and 4.
  const Bytes src{0, 1, 3, 3, 4, 5, 4, 4, 9, 9, 5, 5, 9, 9, 5, 5};
  EXPECT_EQ(area_resize_u8(src.data(), 4, 4, 1, 2, 2), (Bytes{2, 4, 9, 5}));
  const auto table = area_contributions(3, 2);
  ASSERT_EQ(table.size(), 2u);
  ASSERT_EQ(table[0].size(), 2u);
  EXPECT_EQ(table[0][0], (std::pair<int32_t, float>{0, static_cast<float>(1 / 1.5)}));
  EXPECT_EQ(table[0][1], (std::pair<int32_t, float>{1, static_cast<float>(0.5 / 1.5)}));
  EXPECT_EQ(table[1][0], (std::pair<int32_t, float>{1, static_cast<float>(0.5 / 1.5)}));
  EXPECT_EQ(table[1][1], (std::pair<int32_t, float>{2, static_cast<float>(1 / 1.5)}));
}

TEST(NativeCvTest, FixedPointConversionsAndUniformFrames) {
  auto one_pixel = [](uint8_t r, uint8_t g, uint8_t b) {
    DecodedRgbFrame f;
    f.width = 1;
    f.height = 1;
    f.rgb = {r, g, b};
    return f;
  };
  NativeCvFrameFeature f;
  std::string error;
  ASSERT_TRUE(native_cv_build_static_frame_feature(one_pixel(14, 7, 7), 384, f, error)) << error;
  EXPECT_EQ(f.saturation, 127.0);
  ASSERT_TRUE(native_cv_build_static_frame_feature(one_pixel(6, 3, 3), 384, f, error)) << error;
  EXPECT_EQ(f.saturation, 128.0);

  DecodedRgbFrame uniform;
  uniform.width = 320;
  uniform.height = 180;
  uniform.rgb.assign(320 * 180 * 3, 0);
  for (size_t i = 0; i < uniform.rgb.size(); i += 3) {
    uniform.rgb[i] = 200;
    uniform.rgb[i + 1] = 60;
    uniform.rgb[i + 2] = 90;
  }
  ASSERT_TRUE(native_cv_build_static_frame_feature(uniform, 384, f, error)) << error;
  EXPECT_EQ(f.contrast, 0.0);
  EXPECT_EQ(f.sharpness, 0.0);
  EXPECT_EQ(f.edge_density, 0.0);
  EXPECT_EQ(f.line_density, 0.0);
  EXPECT_EQ(std::count_if(f.hsv_histogram.begin(), f.hsv_histogram.end(), [](float v) { return v != 0.0f; }), 1);
  EXPECT_FLOAT_EQ(*std::max_element(f.hsv_histogram.begin(), f.hsv_histogram.end()), 1.0f);

  // Frame indices round half to even.
  MediaInfo media;
  media.frame_rate = 1.0;
  for (auto [t, index] : {std::pair{2.5, 2}, {3.5, 4}, {0.4, 0}}) {
    ASSERT_TRUE(native_cv_build_frame_feature(uniform, t, media, 384, f, error, false));
    EXPECT_EQ(f.frame_index, index) << t;
  }

  NativeCvRuleProbe probe;
  ASSERT_TRUE(native_cv_build_rule_probe(uniform, 160, 90, probe, error)) << error;
  EXPECT_EQ(probe.gray.size(), 14400u);
  EXPECT_EQ(probe.edges.size(), 14400u);
  EXPECT_TRUE(canny_edges({}, 0, 0).empty());
}

}  // namespace
}  // namespace video_media
