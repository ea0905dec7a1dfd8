// The rotary table and its cos/sin against numpy (float64) for text and multimodal positions, the
// section masks, and the refused widths and position shapes.
#include "vez/qwen35/rotary.h"

#include <gtest/gtest.h>

#include "vez/qwen35/test_fixtures.h"

namespace vez::qwen35 {
namespace {
namespace mx = mlx::core;
using testing::ErrorOf;
using testing::Fixture;
using testing::MaxRelativeError;
using testing::Ref;

Qwen35TextConfig TinyText() { return LoadQwen35Config(Fixture("model")).text_config; }

TEST(Qwen35RotaryTest, TablesEqualNumpyForTextAndMultimodalPositions) {
  const Qwen35TextConfig text = TinyText();
  const Qwen35RotaryEmbeddingCache table = BuildQwen35RotaryEmbeddingCache(text);
  EXPECT_EQ(table.rotary_dim, 8u);
  EXPECT_EQ(table.frequency_count, 4u);
  EXPECT_DOUBLE_EQ(table.rope_theta, 1e7);
  EXPECT_LE(MaxRelativeError(table.inv_freq, Ref("rotary.safetensors", "inv_freq")), 1e-6f);
  // Sections (2, 1, 1) over four frequencies: 1 is height, 2 is width, 0 and 3 temporal.
  ASSERT_TRUE(table.temporal_mask && table.height_mask && table.width_mask);
  EXPECT_EQ(table.temporal_mask->shape(), (mx::Shape{1, 1, 4}));
  EXPECT_EQ(table.temporal_mask->to_vector<float>(), (std::vector<float>{1, 0, 0, 1}));
  EXPECT_EQ(table.height_mask->to_vector<float>(), (std::vector<float>{0, 1, 0, 0}));
  EXPECT_EQ(table.width_mask->to_vector<float>(), (std::vector<float>{0, 0, 1, 0}));

  for (const std::string name : {"text", "mm"}) {
    SCOPED_TRACE(name);
    const mx::array positions = Ref("rotary.safetensors", name + ".positions");
    for (const mx::Dtype dtype : {mx::float32, mx::bfloat16}) {
      auto [cos, sin] = BuildQwen35RotaryCosSin(table, positions, dtype);
      EXPECT_EQ(cos.dtype(), dtype);
      EXPECT_EQ(cos.shape(), (mx::Shape{2, 5, 8}));
      const float tolerance = dtype == mx::float32 ? 1e-4f : 1e-2f;
      // Positions up to 5000 times an angle near 1: float32 angles lose a few ulps.
      EXPECT_LE(MaxRelativeError(cos, Ref("rotary.safetensors", name + ".cos")), tolerance);
      EXPECT_LE(MaxRelativeError(sin, Ref("rotary.safetensors", name + ".sin")), tolerance);
    }
  }
  // Rank-2 text positions and the same positions as three equal components agree, with or
  // without masks, and through the configuration overload.
  const mx::array flat = Ref("rotary.safetensors", "text.positions");
  const mx::array stacked = mx::broadcast_to(mx::expand_dims(flat, 0), {3, 2, 5});
  Qwen35TextConfig plain = text;
  plain.rope_parameters.mrope_interleaved = false;
  const Qwen35RotaryEmbeddingCache no_masks = BuildQwen35RotaryEmbeddingCache(plain);
  EXPECT_FALSE(no_masks.temporal_mask || no_masks.height_mask || no_masks.width_mask);
  const mx::array expected = BuildQwen35RotaryCosSin(table, flat, mx::float32).first;
  for (const auto& [t, p] : {std::pair{table, stacked}, std::pair{no_masks, flat}, std::pair{no_masks, stacked}})
    EXPECT_TRUE(mx::array_equal(BuildQwen35RotaryCosSin(t, p, mx::float32).first, expected));
  EXPECT_TRUE(mx::array_equal(BuildQwen35RotaryCosSin(text, flat, mx::float32).second,
                              BuildQwen35RotaryCosSin(table, flat, mx::float32).second));
  // Two sections are not enough for masks.
  Qwen35TextConfig short_sections = text;
  short_sections.rope_parameters.mrope_section = {2, 1};
  EXPECT_FALSE(BuildQwen35RotaryEmbeddingCache(short_sections).temporal_mask);
}

TEST(Qwen35RotaryTest, WidthsAndRefusedShapes) {
  Qwen35TextConfig text = TinyText();
  text.rope_parameters.partial_rotary_factor = 0.3;
  text.head_dim = 100;
  EXPECT_EQ(BuildQwen35RotaryEmbeddingCache(text).rotary_dim, 30u);
  for (const auto& [factor, head] : {std::pair{0.25, 6}, std::pair{0.0, 32}, std::pair{1.0, 0}}) {
    text.rope_parameters.partial_rotary_factor = factor;
    text.head_dim = head;
    EXPECT_EQ(ErrorOf([&] { BuildQwen35RotaryEmbeddingCache(text); }), "Qwen3.5 rotary_dim must be a positive even value");
  }
  const Qwen35RotaryEmbeddingCache table = BuildQwen35RotaryEmbeddingCache(TinyText());
  EXPECT_EQ(ErrorOf([&] { BuildQwen35RotaryCosSin(table, mx::zeros({2, 2, 5}, mx::int64), mx::float32); }),
            "Qwen3.5 rank-3 position_ids must have leading dim == 3");
  for (const mx::Shape& shape : {mx::Shape{5}, mx::Shape{1, 3, 2, 5}})
    EXPECT_EQ(ErrorOf([&] { BuildQwen35RotaryCosSin(table, mx::zeros(shape, mx::int64), mx::float32); }),
              "Qwen3.5 position_ids must be rank-2 or rank-3");
}

}  // namespace
}  // namespace vez::qwen35
