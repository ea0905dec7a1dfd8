// The readers of probe values and PPM header tokens.
#include "reranker/media/probe_values.h"

#include <cmath>

#include <gtest/gtest.h>

namespace video_media {
namespace {

using nlohmann::json;

TEST(ProbeValuesTest, RationalsFromTextAndNumbers) {
  struct Case {
    json value;
    bool ok;
    double out;
  };
  const Case cases[] = {
      {"30000/1001", true, 30000.0 / 1001.0}, {"25/1", true, 25.0}, {"24", true, 24.0},
      {"30/ 2", true, 15.0},                  {"12.5fps", true, 12.5}, {"1/2/3", true, 0.5},
      {23.976, true, 23.976},                 {"0/0", false, -1.0},    {"1/0", false, -1.0},
      {"/25", false, -1.0},                   {"30/", false, -1.0},    {"abc", false, -1.0},
      {"", false, -1.0},                      {"inf/1", false, -1.0},  {nullptr, false, -1.0},
  };
  for (const Case& c : cases) {
    double out = -1.0;
    EXPECT_EQ(parse_rational(c.value, out), c.ok) << c.value;
    EXPECT_EQ(out, c.out) << c.value;
  }
  double out = -1.0;
  EXPECT_FALSE(parse_rational("1e308/0.5", out));
  EXPECT_TRUE(std::isinf(out));  // stored, but reported as unusable
}

TEST(ProbeValuesTest, NumbersAndIntegers) {
  double number = -1.0;
  EXPECT_TRUE(json_number(5, number));
  EXPECT_EQ(number, 5.0);
  EXPECT_TRUE(json_number("  12.345000", number));
  EXPECT_EQ(number, 12.345);
  number = -1.0;
  EXPECT_FALSE(json_number("1e999", number));
  EXPECT_EQ(number, -1.0);
  EXPECT_FALSE(json_number("nan", number));
  EXPECT_FALSE(json_number(true, number));
  EXPECT_FALSE(json_number(json::object(), number));
  EXPECT_FALSE(json_number("N/A", number));

  struct Case {
    json value;
    bool ok;
    int32_t out;
  };
  const Case cases[] = {
      {1920, true, 1920},       {1920.9, true, 1920},     {"1080", true, 1080}, {-1, false, 7},
      {2147483648.0, false, 7}, {true, false, 7},         {nullptr, false, 7},  {json::object(), false, 7},
      {2147483647, true, 2147483647},
  };
  for (const Case& c : cases) {
    int32_t out = 7;
    EXPECT_EQ(json_integer(c.value, out), c.ok) << c.value;
    EXPECT_EQ(out, c.out) << c.value;
  }
}

TEST(ProbeValuesTest, PpmTokensSkipBlanksAndComments) {
  const std::string text = "P6\n# made by a test\n640 480\n255\n";
  size_t position = 0;
  EXPECT_EQ(read_ppm_token(text, position), "P6");
  EXPECT_EQ(read_ppm_token(text, position), "640");
  EXPECT_EQ(read_ppm_token(text, position), "480");
  EXPECT_EQ(read_ppm_token(text, position), "255");
  EXPECT_EQ(position, text.size() - 1);
  EXPECT_EQ(text[position], '\n');
  EXPECT_EQ(read_ppm_token(text, position), "");
  position = 0;
  EXPECT_EQ(read_ppm_token("P6#x 1", position), "P6#x");
  position = 0;
  EXPECT_EQ(read_ppm_token("  # only a comment", position), "");
}

}  // namespace
}  // namespace video_media
