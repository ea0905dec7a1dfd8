// The tensor's layout (channel step padding, borrowed views, shared storage) and its reshape,
// clone and channel views, which the model code's stride tables and frame views rely on.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "platform/ncnn/mat.h"

namespace ncnn {
namespace {

TEST(NcnnMatTest, NewTensorsPadEachChannelTo16Bytes) {
  struct Case {
    Mat m;
    int dims;
    size_t cstep;
  };
  const Case cases[] = {
      {Mat(7), 1, 7},                      // ranks 1 and 2 are dense
      {Mat(3, 5), 2, 15},
      {Mat(3, 5, 2), 3, 16},               // 60 bytes a channel → 64
      {Mat(4, 4, 3), 3, 16},               // already a multiple of 16 bytes
      {Mat(3, 5, 2, size_t{1}), 3, 16},           // 15 bytes → 16
      {Mat(3, 1, 7, size_t{2}), 3, 8},            // 6 bytes → 16
      {Mat(3, 2, 2, 3), 4, 12},            // 48 bytes
      {Mat(3, 1, 3, 2), 4, 12},            // 36 bytes → 48
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.m.dims, c.dims);
    EXPECT_EQ(c.m.cstep, c.cstep) << c.m.w << "x" << c.m.h << "x" << c.m.d << "x" << c.m.c;
    EXPECT_EQ(c.m.total(), c.cstep * c.m.c);
    EXPECT_EQ(c.m.elempack, 1);
    ASSERT_NE(c.m.data, nullptr);
    EXPECT_EQ(*c.m.refcount, 1);
  }
  // Shapes without elements hold nothing.
  for (const Mat& m : {Mat(0), Mat(3, 0), Mat(2, 2, 0), Mat()}) {
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(m.data, nullptr);
    EXPECT_EQ(m.refcount, nullptr);
  }
}

TEST(NcnnMatTest, CopiesShareStorageAndBorrowedTensorsCountNothing) {
  Mat a(4, 4, 2);
  {
    Mat b = a;
    Mat c;
    c = b;
    EXPECT_EQ(b.data, a.data);
    EXPECT_EQ(*a.refcount, 3);
    c = c;  // self-assignment keeps the count
    EXPECT_EQ(*a.refcount, 3);
    b.release();
    EXPECT_EQ(*a.refcount, 2);
  }
  EXPECT_EQ(*a.refcount, 1);
  // create with the same shape keeps the block; another shape replaces it.
  void* block = a.data;
  a.create(4, 4, 2);
  EXPECT_EQ(a.data, block);
  Mat keep = a;
  a.create(5, 4, 2);
  EXPECT_NE(a.data, block);
  EXPECT_EQ(*keep.refcount, 1);

  std::vector<float> memory(24);
  Mat borrowed(2, 3, 4, memory.data());
  EXPECT_EQ(borrowed.refcount, nullptr);
  EXPECT_EQ(borrowed.cstep, 6u);  // outside memory is taken as dense
  Mat copy = borrowed;
  EXPECT_EQ(copy.data, memory.data());
  EXPECT_EQ(copy.refcount, nullptr);
}

TEST(NcnnMatTest, ReshapeSharesWhenLayoutsAgreeAndCopiesOtherwise) {
  Mat flat(30);
  std::iota(static_cast<float*>(flat.data), static_cast<float*>(flat.data) + 30, 0.f);

  // 30 → (5, 2, 3): a channel of 10 floats needs padding to 12, so the elements are copied.
  Mat padded = flat.reshape(5, 2, 3);
  ASSERT_EQ(padded.cstep, 12u);
  EXPECT_NE(padded.data, flat.data);
  for (int q = 0; q < 3; ++q) {
    const float* p = padded.channel(q);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(p[i], q * 10 + i);
  }
  // And back: the padding is dropped.
  Mat back = padded.reshape(30);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(back[i], i);
  Mat rows = padded.reshape(10, 3);
  EXPECT_EQ(rows.dims, 2);
  EXPECT_EQ(rows.row(2)[9], 29);

  // 32 → (4, 2, 4): channels of 8 floats need no padding, so the storage is shared.
  Mat dense(32);
  Mat shared = dense.reshape(4, 2, 4);
  EXPECT_EQ(shared.data, dense.data);
  EXPECT_EQ(*dense.refcount, 2);
  EXPECT_EQ(shared.cstep, 8u);
  Mat four = dense.reshape(2, 2, 2, 4);
  EXPECT_EQ(four.data, dense.data);
  EXPECT_EQ(four.dims, 4);

  // A different element count gives the empty tensor.
  EXPECT_TRUE(flat.reshape(7, 4).empty());
  EXPECT_TRUE(flat.reshape(-1, 30).empty());
}

TEST(NcnnMatTest, FrameRowsViewedAsChannelsCloneAndSplitByChannel) {
  // A 4 × 3 RGB picture whose rows are 16 bytes apart, viewed with one row per channel.
  std::vector<uint8_t> plane(16 * 3, 0xee);
  for (int r = 0; r < 3; ++r)
    for (int i = 0; i < 12; ++i) plane[r * 16 + i] = static_cast<uint8_t>(r * 12 + i);
  Mat view(3, 4, 3, plane.data(), size_t{1});
  view.cstep = 16;

  Mat copy = view.clone();
  EXPECT_EQ(copy.cstep, 16u);  // 12 bytes padded to 16
  for (int r = 0; r < 3; ++r) {
    const Mat row = copy.channel(r);
    EXPECT_EQ(row.dims, 2);
    EXPECT_EQ(row.refcount, nullptr);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(static_cast<const uint8_t*>(row.data)[i], r * 12 + i);
  }
  const Mat last_two = view.channel_range(1, 2);
  EXPECT_EQ(last_two.c, 2);
  EXPECT_EQ(last_two.cstep, 16u);
  EXPECT_EQ(static_cast<const uint8_t*>(last_two.channel(1).data)[0], 24);

  // A rank-4 channel is a rank-3 tensor over d.
  Mat m4(2, 2, 3, 2);
  m4.fill(1.f);
  m4.channel(1).channel(2)[3] = 9.f;
  EXPECT_EQ(m4.channel(1).dims, 3);
  EXPECT_EQ(m4.channel(1).c, 3);
  EXPECT_EQ(static_cast<float*>(m4.data)[m4.cstep + 2 * 4 + 3], 9.f);

  // The only element pack shares; another leaves the destination empty.
  Mat packed;
  convert_packing(m4, packed, 1);
  EXPECT_EQ(packed.data, m4.data);
  convert_packing(m4, packed, 4);
  EXPECT_TRUE(packed.empty());
}

TEST(NcnnMatTest, SubtractMeanAndNormaliseActOnEachChannel) {
  Mat m(2, 1, 3);
  for (int q = 0; q < 3; ++q) m.channel(q)[0] = 10.f * (q + 1), m.channel(q)[1] = 1.f;
  const float mean[3] = {1.f, 2.f, 3.f};
  const float norm[3] = {0.5f, 2.f, -1.f};
  Mat both = m.clone(), mean_only = m.clone(), norm_only = m.clone();
  both.substract_mean_normalize(mean, norm);
  mean_only.substract_mean_normalize(mean, nullptr);
  norm_only.substract_mean_normalize(nullptr, norm);
  for (int q = 0; q < 3; ++q) {
    EXPECT_FLOAT_EQ(both.channel(q)[0], (10.f * (q + 1) - mean[q]) * norm[q]);
    EXPECT_FLOAT_EQ(mean_only.channel(q)[1], 1.f - mean[q]);
    EXPECT_FLOAT_EQ(norm_only.channel(q)[1], norm[q]);
  }
}

}  // namespace
}  // namespace ncnn
