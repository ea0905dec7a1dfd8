#include "video_face_ocr_zk_service/core/face/library/tracker/byte_tracker.h"

#include <algorithm>
#include <map>
#include <set>

#include "video_face_ocr_zk_service/core/face/library/tracker/lapjv.h"

BYTETracker::BYTETracker(float frame_rate, int track_buffer)
    : high_score_min(0.5f),
      new_track_min(0.6f),
      first_cost_limit(0.8f),
      frame_count(0),
      lost_frames_max(static_cast<int>(frame_rate / 30.0 * track_buffer)),
      identifier_counter(0) {}

namespace {

// Updates matched tracks: an active one follows the detection, a lost one is
// found again under its old id (the counter still advances).
void apply_matches(const std::vector<std::vector<int>>& matches, std::vector<STrack*>& tracks,
                   std::vector<STrack>& detections, int frame, int& counter,
                   std::vector<STrack>& activated, std::vector<STrack>& refound) {
  for (const auto& m : matches) {
    STrack* track = tracks[m[0]];
    STrack& det = detections[m[1]];
    if (track->state == Active) {
      track->update(det, frame);
      activated.push_back(*track);
    } else {
      track->re_activate(det, frame, false, ++counter);
      refound.push_back(*track);
    }
  }
}

}  // namespace

std::vector<STrack> BYTETracker::update(const std::vector<Object>& objects) {
  ++frame_count;
  std::vector<STrack> activated, refound, newly_removed, newly_lost;
  std::vector<STrack> high, low;
  for (const Object& o : objects) {
    std::vector<float> tlbr = {o.box[0], o.box[1], o.box[0] + o.box[2], o.box[1] + o.box[3]};
    STrack t(STrack::tlbr_to_tlwh(tlbr), o.confidence);
    (o.confidence >= high_score_min ? high : low).push_back(std::move(t));
  }

  std::vector<STrack*> unconfirmed, confirmed_tracks;
  for (STrack& t : active_tracks) (t.confirmed ? confirmed_tracks : unconfirmed).push_back(&t);

  std::vector<STrack*> pool = joint_stracks(confirmed_tracks, lost_tracks);
  STrack::multi_predict(pool, filter);

  // First association: the pool against the high-score detections.
  int rows = 0, cols = 0;
  auto dists = iou_distance(pool, high, rows, cols);
  std::vector<std::vector<int>> matches;
  std::vector<int> u_track, u_detection;
  linear_assignment(dists, rows, cols, first_cost_limit, matches, u_track, u_detection);
  apply_matches(matches, pool, high, frame_count, identifier_counter, activated, refound);

  std::vector<STrack> remaining;
  for (int i : u_detection) remaining.push_back(high[i]);

  // Second association: still-tracked pool members against low-score ones.
  std::vector<STrack*> r_tracked;
  for (int i : u_track)
    if (pool[i]->state == Active) r_tracked.push_back(pool[i]);
  dists = iou_distance(r_tracked, low, rows, cols);
  matches.clear();
  u_track.clear();
  u_detection.clear();
  linear_assignment(dists, rows, cols, 0.5f, matches, u_track, u_detection);
  apply_matches(matches, r_tracked, low, frame_count, identifier_counter, activated, refound);
  for (int i : u_track) {
    STrack* t = r_tracked[i];
    if (t->state != Lost) {
      t->mark_lost();
      newly_lost.push_back(*t);
    }
  }

  // Unconfirmed tracks get one chance with the remaining high detections.
  dists = iou_distance(unconfirmed, remaining, rows, cols);
  matches.clear();
  u_track.clear();
  u_detection.clear();
  linear_assignment(dists, rows, cols, 0.7f, matches, u_track, u_detection);
  for (const auto& m : matches) {
    unconfirmed[m[0]]->update(remaining[m[1]], frame_count);
    activated.push_back(*unconfirmed[m[0]]);
  }
  for (int i : u_track) {
    unconfirmed[i]->mark_removed();
    newly_removed.push_back(*unconfirmed[i]);
  }

  for (int i : u_detection) {
    STrack& t = remaining[i];
    if (t.score < new_track_min) continue;
    t.activate(filter, frame_count, ++identifier_counter);
    activated.push_back(t);
  }

  for (STrack& t : lost_tracks) {
    if (frame_count - t.end_frame() > lost_frames_max) {
      t.mark_removed();
      newly_removed.push_back(t);
    }
  }

  std::vector<STrack> still_active;
  for (STrack& t : active_tracks)
    if (t.state == Active) still_active.push_back(t);
  active_tracks = joint_stracks(still_active, activated);
  active_tracks = joint_stracks(active_tracks, refound);

  lost_tracks = sub_stracks(lost_tracks, active_tracks);
  lost_tracks.insert(lost_tracks.end(), newly_lost.begin(), newly_lost.end());
  // Record this frame's removals before filtering the lost list by them: a
  // track removed now must not linger among the lost, where the next frame
  // could find it again and remove it a second time.
  removed_tracks.insert(removed_tracks.end(), newly_removed.begin(), newly_removed.end());
  lost_tracks = sub_stracks(lost_tracks, removed_tracks);

  std::vector<STrack> res_a, res_b;
  remove_duplicate_stracks(res_a, res_b, active_tracks, lost_tracks);
  active_tracks = std::move(res_a);
  lost_tracks = std::move(res_b);

  std::vector<STrack> out;
  for (const STrack& t : active_tracks)
    if (t.confirmed) out.push_back(t);
  return out;
}

std::vector<STrack*> BYTETracker::joint_stracks(std::vector<STrack*>& a, std::vector<STrack>& b) {
  std::set<int> seen;
  std::vector<STrack*> res;
  for (STrack* t : a) {
    seen.insert(t->identifier);
    res.push_back(t);
  }
  for (STrack& t : b)
    if (seen.insert(t.identifier).second) res.push_back(&t);
  return res;
}

std::vector<STrack> BYTETracker::joint_stracks(std::vector<STrack>& a, std::vector<STrack>& b) {
  std::set<int> seen;
  std::vector<STrack> res;
  for (STrack& t : a) {
    seen.insert(t.identifier);
    res.push_back(t);
  }
  for (STrack& t : b)
    if (seen.insert(t.identifier).second) res.push_back(t);
  return res;
}

std::vector<STrack> BYTETracker::sub_stracks(std::vector<STrack>& a, std::vector<STrack>& b) {
  std::map<int, STrack*> by_id;
  for (STrack& t : a) by_id.emplace(t.identifier, &t);
  for (STrack& t : b) by_id.erase(t.identifier);
  std::vector<STrack> res;
  for (auto& [id, t] : by_id) res.push_back(*t);
  return res;
}

void BYTETracker::remove_duplicate_stracks(std::vector<STrack>& resa, std::vector<STrack>& resb,
                                           std::vector<STrack>& a, std::vector<STrack>& b) {
  auto dist = iou_distance(a, b);
  std::vector<bool> drop_a(a.size()), drop_b(b.size());
  for (size_t i = 0; i < dist.size(); ++i) {
    for (size_t j = 0; j < dist[i].size(); ++j) {
      if (dist[i][j] >= 0.15f) continue;
      const int life_a = a[i].last_frame - a[i].first_frame;
      const int life_b = b[j].last_frame - b[j].first_frame;
      if (life_a > life_b) drop_b[j] = true;
      else drop_a[i] = true;
    }
  }
  for (size_t i = 0; i < a.size(); ++i)
    if (!drop_a[i]) resa.push_back(a[i]);
  for (size_t j = 0; j < b.size(); ++j)
    if (!drop_b[j]) resb.push_back(b[j]);
}

void BYTETracker::linear_assignment(std::vector<std::vector<float>>& cost_matrix,
                                    int cost_matrix_size, int cost_matrix_size_size, float thresh,
                                    std::vector<std::vector<int>>& matches,
                                    std::vector<int>& unmatched_a, std::vector<int>& unmatched_b) {
  if (cost_matrix.empty() || cost_matrix[0].empty()) {
    for (int i = 0; i < cost_matrix_size; ++i) unmatched_a.push_back(i);
    for (int j = 0; j < cost_matrix_size_size; ++j) unmatched_b.push_back(j);
    return;
  }
  std::vector<int> rowsol, colsol;
  lapjv(cost_matrix, rowsol, colsol, true, thresh);
  for (size_t i = 0; i < rowsol.size(); ++i) {
    if (rowsol[i] >= 0) matches.push_back({static_cast<int>(i), rowsol[i]});
    else unmatched_a.push_back(static_cast<int>(i));
  }
  for (size_t j = 0; j < colsol.size(); ++j)
    if (colsol[j] < 0) unmatched_b.push_back(static_cast<int>(j));
}

std::vector<std::vector<float>> BYTETracker::ious(std::vector<std::vector<float>>& a,
                                                  std::vector<std::vector<float>>& b) {
  std::vector<std::vector<float>> out;
  if (a.empty() || b.empty()) return out;
  out.assign(a.size(), std::vector<float>(b.size(), 0.f));
  for (size_t k = 0; k < b.size(); ++k) {
    const float area_b = (b[k][2] - b[k][0] + 1) * (b[k][3] - b[k][1] + 1);
    for (size_t n = 0; n < a.size(); ++n) {
      const float iw = std::min(a[n][2], b[k][2]) - std::max(a[n][0], b[k][0]) + 1;
      if (!(iw > 0)) continue;
      const float ih = std::min(a[n][3], b[k][3]) - std::max(a[n][1], b[k][1]) + 1;
      if (!(ih > 0)) continue;
      const float area_a = (a[n][2] - a[n][0] + 1) * (a[n][3] - a[n][1] + 1);
      out[n][k] = iw * ih / (area_a + area_b - iw * ih);
    }
  }
  return out;
}

namespace {

std::vector<std::vector<float>> one_minus(std::vector<std::vector<float>> m) {
  for (auto& row : m)
    for (float& v : row) v = 1 - v;
  return m;
}

}  // namespace

std::vector<std::vector<float>> BYTETracker::iou_distance(std::vector<STrack*>& atracks,
                                                          std::vector<STrack>& btracks,
                                                          int& dist_size, int& dist_size_size) {
  dist_size = static_cast<int>(atracks.size());
  dist_size_size = static_cast<int>(btracks.size());
  std::vector<std::vector<float>> a, b;
  for (STrack* t : atracks) a.push_back(t->box_corners);
  for (STrack& t : btracks) b.push_back(t.box_corners);
  return one_minus(ious(a, b));
}

std::vector<std::vector<float>> BYTETracker::iou_distance(std::vector<STrack>& atracks,
                                                          std::vector<STrack>& btracks) {
  std::vector<std::vector<float>> a, b;
  for (STrack& t : atracks) a.push_back(t.box_corners);
  for (STrack& t : btracks) b.push_back(t.box_corners);
  return one_minus(ious(a, b));
}

double BYTETracker::lapjv(const std::vector<std::vector<float>>& cost, std::vector<int>& rowsol,
                          std::vector<int>& colsol, bool extend_cost, float cost_limit,
                          bool return_cost) {
  const int n_rows = static_cast<int>(cost.size());
  const int n_cols = n_rows ? static_cast<int>(cost[0].size()) : 0;
  rowsol.assign(n_rows, -1);
  colsol.assign(n_cols, -1);
  if (n_rows == 0 || n_cols == 0) return 0;

  const bool extended = extend_cost || cost_limit < 9.223372e18f;
  int n = n_rows;
  std::vector<std::vector<double>> square;
  if (extended) {
    n = n_rows + n_cols;
    double fill;
    if (cost_limit < 9.223372e18f) {
      fill = cost_limit / 2.0;
    } else {
      float max_cost = cost[0][0];
      for (const auto& row : cost)
        for (float v : row) max_cost = std::max(max_cost, v);
      fill = max_cost + 1;
    }
    square.assign(n, std::vector<double>(n, fill));
    for (int i = n_rows; i < n; ++i)
      for (int j = n_cols; j < n; ++j) square[i][j] = 0;
    for (int i = 0; i < n_rows; ++i)
      for (int j = 0; j < n_cols; ++j) square[i][j] = cost[i][j];
  } else {
    // Without padding the solver needs a square matrix.
    if (n_rows != n_cols) return 0;
    square.assign(n, std::vector<double>(n));
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) square[i][j] = cost[i][j];
  }
  std::vector<double*> rows(n);
  for (int i = 0; i < n; ++i) rows[i] = square[i].data();
  std::vector<int> x(n), y(n);
  if (tamsel::face::lapjv_internal(n, rows.data(), x.data(), y.data()) != 0) return 0;

  if (extended) {
    for (int i = 0; i < n; ++i) {
      if (x[i] >= n_cols) x[i] = -1;
      if (y[i] >= n_rows) y[i] = -1;
    }
  }
  std::copy_n(x.begin(), n_rows, rowsol.begin());
  std::copy_n(y.begin(), n_cols, colsol.begin());
  double total = 0;
  if (return_cost)
    for (int i = 0; i < n_rows; ++i)
      if (rowsol[i] >= 0) total += cost[i][rowsol[i]];
  return total;
}
