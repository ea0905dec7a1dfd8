// Face tracker: association rules on hand-made detection sequences, the
// assignment solver against brute force, the Kalman algebra against the
// textbook formulas and the independence of track copies.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "video_face_ocr_zk_service/core/face/library/tracker/byte_tracker.h"
#include "video_face_ocr_zk_service/core/face/library/tracker/lapjv.h"

namespace {

Object Det(float x, float y, float score, float size = 100) {
  return Object{{x, y, size, size}, 0, score};
}

std::vector<int> Ids(const std::vector<STrack>& tracks) {
  std::vector<int> ids;
  for (const STrack& t : tracks) ids.push_back(t.identifier);
  return ids;
}

struct TrackerCase {
  std::string name;
  float fps;
  int buffer;
  std::vector<std::vector<Object>> frames;
  std::vector<std::vector<int>> expected;  // confirmed ids returned after each frame
  int final_counter;
  size_t final_lost;
};

// Frames where nothing is detected.
std::vector<std::vector<Object>> Empty(int n) { return std::vector<std::vector<Object>>(n); }

std::vector<std::vector<Object>> Concat(std::initializer_list<std::vector<std::vector<Object>>> parts) {
  std::vector<std::vector<Object>> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<std::vector<int>> Repeat(std::vector<int> ids, int n) {
  return std::vector<std::vector<int>>(n, ids);
}

std::vector<std::vector<int>> ConcatIds(std::initializer_list<std::vector<std::vector<int>>> parts) {
  std::vector<std::vector<int>> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ByteTracker, DetectionSequences) {
  // A 100-pixel box moved by 48 pixels overlaps the old one with 1 - IoU ≈ 0.64
  // (inside the first association's 0.8, outside the second's 0.5); moved by
  // 70 pixels the cost is ≈ 0.82, past both.
  const std::vector<TrackerCase> cases = {
      {"first frame confirms at once, ids in detection order, 0.55 starts nothing", 30, 30,
       {{Det(0, 0, 0.9f), Det(300, 0, 0.6f), Det(600, 0, 0.55f), Det(900, 0, 0.7f)}},
       {{1, 2, 3}}, 3, 0},
      {"a later birth shows only after its second match", 30, 30,
       {{}, {Det(0, 0, 0.9f)}, {Det(0, 0, 0.9f)}},
       {{}, {}, {1}}, 1, 0},
      {"score exactly 0.5 is high and matches at cost 0.64", 30, 30,
       {{Det(0, 0, 0.9f)}, {Det(48, 0, 0.5f)}},
       {{1}, {1}}, 1, 0},
      {"score 0.49 is low and cost 0.64 is past the second limit", 30, 30,
       {{Det(0, 0, 0.9f)}, {Det(48, 0, 0.49f)}},
       {{1}, {}}, 1, 1},
      {"low detection keeps a track alive when it overlaps well", 30, 30,
       {{Det(0, 0, 0.9f)}, {Det(5, 0, 0.2f)}},
       {{1}, {1}}, 1, 0},
      {"cost above 0.8 never matches: old track lost, new one unconfirmed", 30, 30,
       {{Det(0, 0, 0.9f)}, {Det(70, 0, 0.9f)}, {Det(70, 0, 0.9f)}},
       {{1}, {}, {2}}, 2, 1},
      {"empty frame: confirmed track lost, unconfirmed removed", 30, 30,
       {{Det(0, 0, 0.9f)}, {Det(0, 0, 0.9f), Det(500, 0, 0.9f)}, {}},
       {{1}, {1}, {}}, 2, 1},
      {"a lost track found again keeps its id; the counter still advances", 30, 30,
       {{Det(0, 0, 0.9f)}, {}, {}, {Det(0, 0, 0.9f), Det(500, 0, 0.9f)}, {Det(0, 0, 0.9f), Det(500, 0, 0.9f)}},
       {{1}, {}, {}, {1}, {3, 1}}, 3, 0},
      // Last update on frame 1: at 30 fps the track is still lost on frame 31
      // and removed on frame 32; coming back on frame 33 it is a new face.
      {"30 fps, buffer 30: lost for 30 frames, removed after", 30, 30,
       Concat({{{Det(0, 0, 0.9f)}}, Empty(30), {{Det(0, 0, 0.9f)}}}),
       ConcatIds({{{1}}, Repeat({}, 30), {{1}}}), 2, 0},
      // Once removed a face never comes back under its old id, not even on
      // the frame right after its removal.
      {"30 fps, buffer 30: gone after 31 frames", 30, 30,
       Concat({{{Det(0, 0, 0.9f)}}, Empty(31), {{Det(0, 0, 0.9f)}, {Det(0, 0, 0.9f)}}}),
       ConcatIds({{{1}}, Repeat({}, 32), {{2}}}), 2, 0},
      {"25 fps, buffer 30: the limit is 25 frames", 25, 30,
       Concat({{{Det(0, 0, 0.9f)}}, Empty(25), {{Det(0, 0, 0.9f)}}}),
       ConcatIds({{{1}}, Repeat({}, 25), {{1}}}), 2, 0},
      {"25 fps, buffer 30: gone after 26 frames", 25, 30,
       Concat({{{Det(0, 0, 0.9f)}}, Empty(26), {{Det(0, 0, 0.9f)}}}),
       ConcatIds({{{1}}, Repeat({}, 26), {{}}}), 2, 0},
      {"two faces crossing slowly keep their ids", 30, 30,
       {{Det(0, 0, 0.9f), Det(400, 0, 0.9f)},
        {Det(10, 0, 0.9f), Det(390, 0, 0.9f)},
        {Det(20, 0, 0.9f), Det(380, 0, 0.9f)},
        {Det(370, 0, 0.9f), Det(30, 0, 0.9f)}},
       {{1, 2}, {1, 2}, {1, 2}, {1, 2}}, 2, 0},
  };
  for (const TrackerCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.frames.size(), c.expected.size());
    BYTETracker tracker(c.fps, c.buffer);
    for (size_t f = 0; f < c.frames.size(); ++f) {
      std::vector<STrack> out = tracker.update(c.frames[f]);
      EXPECT_EQ(Ids(out), c.expected[f]) << "frame " << f + 1;
      for (const STrack& t : out) {
        EXPECT_TRUE(t.confirmed);
        EXPECT_EQ(t.state, Active);
      }
    }
    EXPECT_EQ(tracker.identifier_counter, c.final_counter);
    EXPECT_EQ(tracker.lost_tracks.size(), c.final_lost);
  }
}

TEST(ByteTracker, LostLimitFromFrameRate) {
  EXPECT_EQ(BYTETracker(30, 30).lost_frames_max, 30);
  EXPECT_EQ(BYTETracker(25, 30).lost_frames_max, 25);
  EXPECT_EQ(BYTETracker(3.125f, 3).lost_frames_max, 0);
}

TEST(ByteTracker, RemovedTrackIsRecordedOnce) {
  BYTETracker tracker(30, 30);
  tracker.update({Det(0, 0, 0.9f)});
  for (int f = 0; f < 40; ++f) tracker.update({});
  EXPECT_TRUE(tracker.lost_tracks.empty());
  ASSERT_EQ(tracker.removed_tracks.size(), 1u);
  EXPECT_EQ(tracker.removed_tracks[0].state, Removed);
}

TEST(ByteTracker, DegenerateBoxesDoNotDisturbOthers) {
  BYTETracker tracker(30, 30);
  const Object flat{{300, 300, 0, 0}, 0, 0.9f};
  for (int f = 0; f < 5; ++f) {
    std::vector<STrack> out = tracker.update({Det(0, 0, 0.9f), flat});
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].identifier, 1);
    EXPECT_NEAR(out[0].box_xywh[0], 0, 0.5);
  }
}

TEST(ByteTracker, TrackFollowsMovingBox) {
  BYTETracker tracker(30, 30);
  std::vector<STrack> out;
  for (int f = 0; f < 20; ++f) out = tracker.update({Det(10.f * f, 5.f * f, 0.9f, 80)});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].identifier, 1);
  EXPECT_NEAR(out[0].box_xywh[0], 190, 2);
  EXPECT_NEAR(out[0].box_xywh[1], 95, 2);
  EXPECT_NEAR(out[0].box_xywh[2], 80, 1);
  EXPECT_NEAR(out[0].box_xywh[3], 80, 1);
}

STrack Made(float x, int id, int first, int last) {
  STrack t({x, 0, 100, 100}, 0.9f);
  t.identifier = id;
  t.first_frame = first;
  t.last_frame = last;
  return t;
}

TEST(ByteTracker, ListOperations) {
  // Duplicates (1 - IoU < 0.15): the longer life survives; on a tie the lost one.
  std::vector<STrack> a = {Made(0, 1, 1, 10), Made(300, 2, 5, 6), Made(600, 3, 1, 2)};
  std::vector<STrack> b = {Made(2, 4, 3, 4), Made(301, 5, 1, 2), Made(900, 6, 1, 9)};
  std::vector<STrack> ra, rb;
  BYTETracker::remove_duplicate_stracks(ra, rb, a, b);
  EXPECT_EQ(Ids(ra), (std::vector<int>{1, 3}));
  EXPECT_EQ(Ids(rb), (std::vector<int>{5, 6}));

  std::vector<STrack> c = {Made(0, 7, 1, 1), Made(0, 2, 1, 1), Made(0, 9, 1, 1), Made(5, 2, 1, 1)};
  std::vector<STrack> d = {Made(0, 9, 1, 1)};
  std::vector<STrack> sub = BYTETracker::sub_stracks(c, d);
  EXPECT_EQ(Ids(sub), (std::vector<int>{2, 7}));
  EXPECT_EQ(sub[0].box_xywh[0], 0);  // the first of a repeated id wins

  std::vector<STrack> joined = BYTETracker::joint_stracks(d, c);
  EXPECT_EQ(Ids(joined), (std::vector<int>{9, 7, 2}));

  std::vector<STrack*> none;
  std::vector<STrack> empty;
  int rows = -1, cols = -1;
  EXPECT_TRUE(BYTETracker::iou_distance(none, c, rows, cols).empty());
  EXPECT_EQ(rows, 0);
  EXPECT_EQ(cols, 4);
  std::vector<std::vector<float>> no_cost;
  std::vector<std::vector<int>> matches;
  std::vector<int> ua, ub;
  BYTETracker::linear_assignment(no_cost, 2, 3, 0.8f, matches, ua, ub);
  EXPECT_TRUE(matches.empty());
  EXPECT_EQ(ua, (std::vector<int>{0, 1}));
  EXPECT_EQ(ub, (std::vector<int>{0, 1, 2}));
}

TEST(ByteTracker, IouCountsPixelsInclusively) {
  std::vector<std::vector<float>> a = {{0, 0, 9, 9}}, b = {{0, 0, 9, 9}, {5, 0, 14, 9}, {10, 0, 19, 9}};
  auto m = BYTETracker::ious(a, b);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_FLOAT_EQ(m[0][0], 1.f);
  EXPECT_FLOAT_EQ(m[0][1], 50.f / 150.f);
  EXPECT_FLOAT_EQ(m[0][2], 0.f);
  std::vector<std::vector<float>> none;
  EXPECT_TRUE(BYTETracker::ious(a, none).empty());
}

// Least total cost of a partial matching where leaving a row or a column
// unmatched costs half the limit, by exhaustive search.
double BruteForce(const std::vector<std::vector<float>>& cost, double half) {
  const size_t rows = cost.size(), cols = cost[0].size();
  std::vector<bool> used(cols);
  std::function<double(size_t, size_t)> go = [&](size_t i, size_t matched) -> double {
    if (i == rows) return (cols - matched) * half;
    double best = half + go(i + 1, matched);
    for (size_t j = 0; j < cols; ++j) {
      if (used[j]) continue;
      used[j] = true;
      best = std::min(best, cost[i][j] + go(i + 1, matched + 1));
      used[j] = false;
    }
    return best;
  };
  return go(0, 0);
}

TEST(Lapjv, EqualsBruteForceOnRandomMatrices) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> uniform(0.f, 1.f);
  for (int trial = 0; trial < 300; ++trial) {
    const int rows = 1 + trial % 5, cols = 1 + (trial / 5) % 5;
    std::vector<std::vector<float>> cost(rows, std::vector<float>(cols));
    for (auto& row : cost)
      for (float& v : row) v = trial % 3 == 0 ? std::round(uniform(rng) * 4) / 4 : uniform(rng);
    const float limit = trial % 2 ? 0.8f : 0.5f;
    std::vector<int> rowsol, colsol;
    BYTETracker::lapjv(cost, rowsol, colsol, true, limit);
    ASSERT_EQ(rowsol.size(), size_t(rows));
    ASSERT_EQ(colsol.size(), size_t(cols));
    double total = 0;
    int matched = 0;
    for (int i = 0; i < rows; ++i) {
      if (rowsol[i] < 0) continue;
      ASSERT_LT(rowsol[i], cols);
      EXPECT_EQ(colsol[rowsol[i]], i);
      total += cost[i][rowsol[i]];
      ++matched;
    }
    for (int j = 0; j < cols; ++j)
      if (colsol[j] >= 0) EXPECT_EQ(rowsol[colsol[j]], j);
    total += (rows + cols - 2 * matched) * (limit / 2.0);
    EXPECT_NEAR(total, BruteForce(cost, limit / 2.0), 1e-5) << "trial " << trial;
  }
}

TEST(Lapjv, SquareSolverEqualsPermutationSearch) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> small(0, 9);
  for (int n = 1; n <= 6; ++n) {
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<std::vector<double>> m(n, std::vector<double>(n));
      for (auto& row : m)
        for (double& v : row) v = small(rng);
      std::vector<double*> rows;
      for (auto& row : m) rows.push_back(row.data());
      std::vector<int> x(n), y(n);
      ASSERT_EQ(tamsel::face::lapjv_internal(n, rows.data(), x.data(), y.data()), 0);
      double got = 0;
      for (int i = 0; i < n; ++i) {
        EXPECT_EQ(y[x[i]], i);
        got += m[i][x[i]];
      }
      std::vector<int> perm(n);
      std::iota(perm.begin(), perm.end(), 0);
      double best = std::numeric_limits<double>::max();
      do {
        double s = 0;
        for (int i = 0; i < n; ++i) s += m[i][perm[i]];
        best = std::min(best, s);
      } while (std::next_permutation(perm.begin(), perm.end()));
      EXPECT_EQ(got, best) << "n " << n << " trial " << trial;
    }
  }
}

TEST(KalmanFilter, UpdateAndGatingMatchExplicitInverse) {
  byte_kalman::KalmanFilter kf;
  byte_kalman::DETECTBOX z;
  z << 50, 60, 0.8f, 100;
  auto [mean, cov] = kf.initiate(z);
  EXPECT_FLOAT_EQ(cov(0, 0), std::pow(2 * 0.05f * 100, 2));
  EXPECT_FLOAT_EQ(cov(4, 4), std::pow(10 * 0.00625f * 100, 2));
  mean(4) = 3;  // moving right
  kf.predict(mean, cov);
  EXPECT_FLOAT_EQ(mean(0), 53);

  byte_kalman::DETECTBOX m;
  m << 56, 61, 0.8f, 102;
  auto [proj_mean, s] = kf.project(mean, cov);
  Eigen::MatrixXd P = cov.cast<double>(), H = kf.observation.cast<double>();
  Eigen::MatrixXd S = s.cast<double>();
  Eigen::MatrixXd K = P * H.transpose() * S.inverse();
  Eigen::VectorXd innovation = (m - proj_mean).transpose().cast<double>();
  Eigen::VectorXd want_mean = mean.transpose().cast<double>() + K * innovation;
  Eigen::MatrixXd want_cov = P - K * S * K.transpose();
  auto [new_mean, new_cov] = kf.update(mean, cov, m);
  for (int i = 0; i < 8; ++i) {
    EXPECT_NEAR(new_mean(i), want_mean(i), 1e-3 * (1 + std::abs(want_mean(i))));
    for (int j = 0; j < 8; ++j) EXPECT_NEAR(new_cov(i, j), want_cov(i, j), 1e-3 * (1 + std::abs(want_cov(i, j))));
  }

  const std::vector<byte_kalman::DETECTBOX> ms = {m, z};
  std::vector<float> d = kf.gating_distance(mean, cov, ms);
  ASSERT_EQ(d.size(), 2u);
  for (size_t k = 0; k < ms.size(); ++k) {
    Eigen::VectorXd diff = (ms[k] - proj_mean).transpose().cast<double>();
    const double want = diff.dot(S.inverse() * diff);
    EXPECT_NEAR(d[k], want, 1e-3 * (1 + want));
  }
  EXPECT_TRUE(kf.gating_distance(mean, cov, ms, true).empty());
}

TEST(STrack, CopiesAreIndependent) {
  byte_kalman::KalmanFilter kf;
  STrack original({10, 20, 30, 40}, 0.9f);
  original.activate(kf, 1, 4);
  STrack copy(original);
  copy.state_mean(0) = -1;
  copy.state_covariance(3, 3) = -1;
  copy.box_xywh[0] = -1;
  copy.box_corners[2] = -1;
  copy.detection_box[1] = -1;
  copy.filter.transition(0, 4) = 5;
  copy.identifier = 99;
  EXPECT_EQ(original.state_mean(0), 25);
  EXPECT_GT(original.state_covariance(3, 3), 0);
  EXPECT_EQ(original.box_xywh, (std::vector<float>{10, 20, 30, 40}));
  EXPECT_EQ(original.box_corners, (std::vector<float>{10, 20, 40, 60}));
  EXPECT_EQ(original.detection_box[1], 20);
  EXPECT_EQ(original.filter.transition(0, 4), 1);
  EXPECT_EQ(original.identifier, 4);

  STrack assigned({0, 0, 1, 1}, 0.1f);
  assigned = original;
  original.box_xywh[3] = 7;
  EXPECT_EQ(assigned.box_xywh[3], 40);
  STrack& self = assigned;
  assigned = self;
  EXPECT_EQ(assigned.box_xywh, (std::vector<float>{10, 20, 30, 40}));
  EXPECT_EQ(assigned.identifier, 4);

  // A tracker assigned a fresh one forgets its tracks.
  BYTETracker tracker(30, 30);
  tracker.update({Det(0, 0, 0.9f)});
  BYTETracker keep = tracker;
  tracker = BYTETracker(30, 10);
  EXPECT_TRUE(tracker.active_tracks.empty());
  EXPECT_EQ(tracker.lost_frames_max, 10);
  EXPECT_EQ(Ids(keep.update({Det(0, 0, 0.9f)})), (std::vector<int>{1}));
}

}  // namespace
