#include "video_face_ocr_zk_service/core/face/library/face_match.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "support/test_support.h"

#include "video_face_ocr_zk_service/core/face/toolkit/op.h"

namespace tamsel::face {
namespace {

constexpr int kDim = 16;

// A unit embedding row from the given leading components (the rest zero), normalised.
ncnn::Mat embedding(std::vector<float> v) {
  v.resize(kDim, 0.f);
  double n = 0;
  for (float x : v) n += double(x) * x;
  ncnn::Mat m(kDim);
  for (int i = 0; i < kDim; ++i) m[i] = static_cast<float>(v[i] / std::sqrt(n));
  return m;
}

// Component a set to c and component b to sqrt(1 - c²): its dot with the unit axis a is c.
ncnn::Mat at(int a, float c, int b) {
  std::vector<float> v(kDim, 0.f);
  v[a] = c;
  v[b] = std::sqrt(1.f - c * c);
  ncnn::Mat m(kDim);
  for (int i = 0; i < kDim; ++i) m[i] = v[i];
  return m;
}

ncnn::Mat axis(int a) { return at(a, 1.f, a == 0 ? 1 : 0); }

TEST(TensorOp, TransposedMultiply) {
  float av[] = {1, 2, 3, 4, 5, 6};
  float bv[] = {1, 0, -1, 2, 1, 0, 0.5f, 0.5f, 0.5f};
  ncnn::Mat a(3, 2, av), b(3, 3, bv);
  ncnn::Mat r = op::transposed_multiply(a, b);
  ASSERT_EQ(r.dims, 2);
  ASSERT_EQ(r.w, 3);
  ASSERT_EQ(r.h, 2);
  const float want[] = {-2, 4, 3, -2, 13, 7.5f};
  for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(r[i], want[i]) << i;

  // Rank 3 with padded channels: every row of every channel, channel layout kept.
  ncnn::Mat c(3, 1, 2);
  for (int q = 0; q < 2; ++q)
    for (int i = 0; i < 3; ++i) c.channel(q)[i] = av[q * 3 + i];
  ncnn::Mat rc = op::transposed_multiply(c, b);
  ASSERT_EQ(rc.dims, 3);
  ASSERT_EQ(rc.c, 2);
  for (int q = 0; q < 2; ++q)
    for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(rc.channel(q)[k], want[q * 3 + k]);

  // Rank-1 b is one row.
  ncnn::Mat b1(3, bv);
  ncnn::Mat r1 = op::transposed_multiply(a, b1);
  ASSERT_EQ(r1.w, 1);
  EXPECT_FLOAT_EQ(r1[1], -2);

  // Rejected shapes give the empty tensor.
  ncnn::Mat narrow(2, 2);
  narrow.fill(1.f);
  EXPECT_TRUE(op::transposed_multiply(a, narrow).empty());
  EXPECT_TRUE(op::transposed_multiply(a, c).empty());
  EXPECT_TRUE(op::transposed_multiply(ncnn::Mat(), b).empty());
}

std::vector<float> floats(const std::string& path) {
  const std::string bytes = zelkor::testing::ReadFile(path);
  std::vector<float> v(bytes.size() / 4);
  std::memcpy(v.data(), bytes.data(), v.size() * 4);
  return v;
}

TEST(TensorOp, TransposedMultiplyMatchesNumpy) {
  static zelkor::testing::TempDir dir;
  zelkor::testing::Process::Options options;
  options.cwd = ZELKOR_SOURCE_DIR;
  auto run = zelkor::testing::Run(ZELKOR_SYSTEM_PYTHON, {"-m", "tests.models.tensor_ops", dir.path()},
                                  std::chrono::seconds(60), options);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<float> av = floats(dir.file("tm_a.f32")), bv = floats(dir.file("tm_b.f32")),
                           want = floats(dir.file("tm_ab.f32"));
  ASSERT_EQ(av.size(), 2u * 5 * 24);
  ASSERT_EQ(want.size(), 2u * 5 * 7);
  // A rank-3 tensor of our own, so the channels sit at ncnn's padded step.
  ncnn::Mat a(24, 5, 2);
  for (int q = 0; q < 2; ++q) std::memcpy(a.channel(q).data, av.data() + q * 5 * 24, sizeof(float) * 5 * 24);
  ncnn::Mat b(24, 7, const_cast<float*>(bv.data()));
  ncnn::Mat r = op::transposed_multiply(a, b);
  ASSERT_EQ(r.dims, 3);
  ASSERT_EQ(r.w, 7);
  ASSERT_EQ(r.h, 5);
  ASSERT_EQ(r.c, 2);
  for (int q = 0; q < 2; ++q)
    for (int i = 0; i < 5 * 7; ++i)
      EXPECT_NEAR(static_cast<const float*>(r.channel(q).data)[i], want[q * 35 + i], 1e-4f) << q << " " << i;
}

TEST(FaceCluster, Dbscan) {
  // Three features with mutual similarity 0.9: shared axis 0 plus a private axis each.
  const float s = std::sqrt(0.9f), p = std::sqrt(0.1f);
  std::vector<ncnn::Mat> three = {embedding({s, p, 0, 0}), embedding({s, 0, p, 0}), embedding({s, 0, 0, p})};
  std::vector<int32_t> labels;
  dbscan(three, 0.55f, 3, labels);
  EXPECT_EQ(labels, (std::vector<int32_t>{1, 1, 1}));

  auto four = three;
  four.push_back(axis(9));
  labels.clear();
  dbscan(four, 0.55f, 3, labels);
  EXPECT_EQ(labels, (std::vector<int32_t>{1, 1, 1, -2}));

  labels.clear();
  dbscan({axis(3)}, 0.55f, 1, labels);
  EXPECT_EQ(labels, (std::vector<int32_t>{1}));

  // A border feature seen first is noise until a core reaches it; two separate groups number 1
  // and 2 in list order; with minPts 1 a lone feature is its own cluster.
  std::vector<ncnn::Mat> mixed = {at(0, 0.6f, 5), axis(0), at(0, 0.9f, 6), axis(4), at(4, 0.9f, 7), axis(8)};
  labels.clear();
  dbscan(mixed, 0.55f, 3, labels);
  // The border's only neighbour besides itself is axis 0 (0.6; 0.54 with the third).
  EXPECT_EQ(labels, (std::vector<int32_t>{1, 1, 1, -2, -2, -2}));
  labels.clear();
  dbscan(mixed, 0.55f, 2, labels);
  EXPECT_EQ(labels, (std::vector<int32_t>{1, 1, 1, 2, 2, -2}));
  labels.clear();
  dbscan(mixed, 0.55f, 1, labels);
  EXPECT_EQ(labels, (std::vector<int32_t>{1, 1, 1, 2, 2, 3}));
}

ncnn::Mat noCrop(int) { return {}; }

TEST(FaceIdentity, GalleryMatchAndLearn) {
  FaceMatch match;
  auto ids = match.assign({{10, axis(0)}}, {-2}, 0.55f, noCrop);
  EXPECT_EQ(ids, (std::map<int, int32_t>{{10, 1}}));
  ASSERT_EQ(match.identities().size(), 1u);

  // Best similarity exactly at the threshold matches and, below 0.7, is learnt.
  ids = match.assign({{11, at(0, 0.55f, 1)}}, {-2}, 0.55f, noCrop);
  EXPECT_EQ(ids.at(11), 1);
  EXPECT_EQ(match.identities()[0].second.h, 2);
  // 0.8 matches without learning.
  ids = match.assign({{12, at(0, 0.8f, 2)}}, {-2}, 0.55f, noCrop);
  EXPECT_EQ(ids.at(12), 1);
  EXPECT_EQ(match.identities()[0].second.h, 2);
  // Below the threshold a new identity is created at the end of the gallery.
  ids = match.assign({{13, axis(5)}}, {-2}, 0.55f, noCrop);
  EXPECT_EQ(ids.at(13), 2);
  ASSERT_EQ(match.identities().size(), 2u);
  EXPECT_EQ(match.identities()[1].first, 2);

  // Five exemplars at most: the row that matched best makes way for the new one, last.
  for (int k = 0; k < 3; ++k) match.assign({{20 + k, at(0, 0.6f, 6 + k)}}, {-2}, 0.55f, noCrop);
  const ncnn::Mat& full = match.identities()[0].second;
  ASSERT_EQ(full.h, 5);
  // Similarity 0.62 with row 1 (the learnt 0.55 row), 0.45 with row 0 and 0.27 with the rest.
  ids = match.assign({{30, embedding({0.45f, 0.45f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.771f})}}, {-2}, 0.55f, noCrop);
  EXPECT_EQ(ids.at(30), 1);
  const ncnn::Mat& after = match.identities()[0].second;
  ASSERT_EQ(after.h, 5);
  EXPECT_FLOAT_EQ(after.row(0)[0], 1.f);       // axis 0 kept
  EXPECT_FLOAT_EQ(after.row(1)[0], 0.6f);      // the learnt 0.55 row was the best and is gone
  EXPECT_GT(after.row(4)[12], 0.f);            // the new feature is last

  match.reset();
  EXPECT_EQ(match.assign({{40, axis(9)}}, {-2}, 0.55f, noCrop).at(40), 1);
}

TEST(FaceIdentity, ConsecutiveClusterSharesIdentity) {
  FaceMatch match;
  match.assign({{1, axis(0)}, {2, axis(1)}}, {-2, -2}, 0.55f, noCrop);
  // Track 4 alone would match identity 2, but it follows track 3 in the same cluster.
  auto ids = match.assign({{3, at(0, 0.9f, 2)}, {4, axis(1)}}, {1, 1}, 0.55f, noCrop);
  EXPECT_EQ(ids, (std::map<int, int32_t>{{3, 1}, {4, 1}}));
  // Noise labels never share.
  ids = match.assign({{5, at(0, 0.9f, 2)}, {6, axis(1)}}, {-2, -2}, 0.55f, noCrop);
  EXPECT_EQ(ids, (std::map<int, int32_t>{{5, 1}, {6, 2}}));
}

TEST(FaceIdentity, SecondCheckMerges) {
  std::map<int32_t, ncnn::Mat> crops = {{2, axis(0)}, {5, at(0, 0.6f, 1)}, {7, ncnn::Mat()}};
  std::map<int32_t, int32_t> merges;
  secondCheck(crops, merges, 0.55f);
  EXPECT_EQ(merges, (std::map<int32_t, int32_t>{{2, 2}, {5, 2}}));

  // Identity 3, already merged into 1, also exceeds the threshold against 5: the later a wins.
  crops[3] = embedding({0, 1, 0});
  merges = {{3, 1}};
  secondCheck(crops, merges, 0.55f);
  EXPECT_EQ(merges.at(5), 1);
  EXPECT_EQ(merges.at(2), 2);
  EXPECT_EQ(merges.count(7), 0u);

  // The reported identity looks the merge map up once.
  FaceMatch match;
  match.assign({{1, axis(0)}, {2, at(0, 0.3f, 1)}}, {-2, -2}, 0.55f,
               [](int track) { return track == 1 ? axis(3) : at(3, 0.9f, 4); });
  match.secondCheck(0.55f);
  std::map<int, int32_t> trackIdentity = {{1, 1}, {2, 2}};
  EXPECT_EQ(match.reportedIdentity(trackIdentity, 2), 1);
  EXPECT_EQ(match.reportedIdentity(trackIdentity, 1), 1);
  EXPECT_EQ(match.reportedIdentity(trackIdentity, 99), 0);
}

TEST(FaceIdentity, StableAcrossOutputStages) {
  // Three people (axes 0, 1, 2 plus small jitter) and unrelated noise faces, shown over three
  // output stages in a different order each time.
  std::mt19937 rng(7);
  std::normal_distribution<float> jitter(0.f, 0.08f);
  auto person = [&](int who) {
    std::vector<float> v(kDim);
    for (int i = 3; i < kDim; ++i) v[i] = jitter(rng);
    v[who] = 1.f;
    return embedding(v);
  };
  auto noise = [&]() {
    std::vector<float> v(kDim);
    std::uniform_real_distribution<float> u(-1.f, 1.f);
    for (int i = 3; i < kDim; ++i) v[i] = u(rng);
    return embedding(v);
  };

  FaceMatch match;
  std::map<int, int> personOfTrack;
  std::map<int, int32_t> identityOfPerson;
  int track = 0;
  const std::vector<std::vector<int>> stages = {{0, 0, 1, -1, 1, 2, 2}, {2, -1, 1, 0, 0, 1}, {1, 1, 1, -1, 2, 0}};
  for (const auto& stage : stages) {
    std::vector<std::pair<int, ncnn::Mat>> features;
    std::vector<ncnn::Mat> embeddings;
    for (int who : stage) {
      ++track;
      features.emplace_back(track, who < 0 ? noise() : person(who));
      embeddings.push_back(features.back().second);
      personOfTrack[track] = who;
    }
    std::vector<int32_t> labels;
    dbscan(embeddings, 0.55f, 2, labels);
    auto ids = match.assign(features, labels, 0.55f, noCrop);
    for (const auto& [t, who] : personOfTrack) {
      if (who < 0 || !ids.count(t)) continue;
      auto it = identityOfPerson.emplace(who, ids.at(t)).first;
      EXPECT_EQ(it->second, ids.at(t)) << "person " << who << " track " << t;
    }
  }
  ASSERT_EQ(identityOfPerson.size(), 3u);
  EXPECT_NE(identityOfPerson[0], identityOfPerson[1]);
  EXPECT_NE(identityOfPerson[1], identityOfPerson[2]);
  EXPECT_NE(identityOfPerson[0], identityOfPerson[2]);
}

}  // namespace
}  // namespace tamsel::face
