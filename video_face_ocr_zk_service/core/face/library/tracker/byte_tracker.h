// Multi-object tracker that tells which face detections of consecutive
// analysed frames are the same face. High-score detections are associated
// with the predicted tracks first and low-score ones second, by box overlap;
// unmatched confident detections start new tracks, missed tracks are kept as
// lost for a while so that a face that leaves and returns keeps its id.
// One tracker per video, used by one thread at a time.
#pragma once

#include <utility>
#include <vector>

#include "video_face_ocr_zk_service/core/face/library/tracker/kalman_filter.h"
#include "video_face_ocr_zk_service/core/face/library/tracker/strack.h"

// One detection handed to the tracker: box (left x, top y, width, height in
// pixels), a category the tracker ignores and the detection score.
struct Object {
  float box[4];
  int category;
  float confidence;
};

class BYTETracker {
 public:
  // A lost track survives frame_rate / 30 × track_buffer frames.
  BYTETracker(float frame_rate = 30, int track_buffer = 30);

  // Processes one frame; returns copies of the confirmed active tracks.
  std::vector<STrack> update(const std::vector<Object>& objects);

  // Building blocks, public for the tests.
  static std::vector<STrack*> joint_stracks(std::vector<STrack*>& a, std::vector<STrack>& b);
  static std::vector<STrack> joint_stracks(std::vector<STrack>& a, std::vector<STrack>& b);
  static std::vector<STrack> sub_stracks(std::vector<STrack>& a, std::vector<STrack>& b);
  static void remove_duplicate_stracks(std::vector<STrack>& resa, std::vector<STrack>& resb,
                                       std::vector<STrack>& a, std::vector<STrack>& b);
  static void linear_assignment(std::vector<std::vector<float>>& cost_matrix, int cost_matrix_size,
                                int cost_matrix_size_size, float thresh,
                                std::vector<std::vector<int>>& matches,
                                std::vector<int>& unmatched_a, std::vector<int>& unmatched_b);
  static std::vector<std::vector<float>> iou_distance(std::vector<STrack*>& atracks,
                                                      std::vector<STrack>& btracks, int& dist_size,
                                                      int& dist_size_size);
  static std::vector<std::vector<float>> iou_distance(std::vector<STrack>& atracks,
                                                      std::vector<STrack>& btracks);
  static std::vector<std::vector<float>> ious(std::vector<std::vector<float>>& atlbrs,
                                              std::vector<std::vector<float>>& btlbrs);
  // Solves the assignment; with extend_cost (or a cost_limit below 2^63) the
  // matrix is padded so that leaving a row or column unmatched costs
  // cost_limit / 2. Unassigned entries of rowsol / colsol are -1.
  static double lapjv(const std::vector<std::vector<float>>& cost, std::vector<int>& rowsol,
                      std::vector<int>& colsol, bool extend_cost = false,
                      float cost_limit = 9.223372e18f, bool return_cost = true);

  float high_score_min;
  float new_track_min;
  float first_cost_limit;
  int frame_count;
  int lost_frames_max;
  std::vector<STrack> active_tracks;
  std::vector<STrack> lost_tracks;
  std::vector<STrack> removed_tracks;
  byte_kalman::KalmanFilter filter;
  int identifier_counter;
};
