// One face track of the tracker: the box it was born from, its Kalman state
// and its lifecycle (Initial, then Active; Lost when missed; Removed for good).
// Tracks are values: lists hold copies and a copy shares nothing.
#pragma once

#include <vector>

#include "video_face_ocr_zk_service/core/face/library/tracker/kalman_filter.h"

enum TrackState { Initial = 0, Active = 1, Lost = 2, Removed = 3 };

class STrack {
 public:
  // An Initial track from a detection box (x, y, w, h) and its score.
  STrack(std::vector<float> box, float score);
  STrack(const STrack&) = default;
  STrack& operator=(const STrack&) = default;

  static std::vector<float> tlbr_to_tlwh(std::vector<float>& tlbr);
  static void multi_predict(std::vector<STrack*>& stracks, const byte_kalman::KalmanFilter& filter);
  void static_tlwh();
  void static_tlbr();
  std::vector<float> tlwh_to_xyah(std::vector<float> tlwh_tmp) const;
  std::vector<float> to_xyah() const;
  void mark_lost();
  void mark_removed();
  int end_frame() const;

  void activate(const byte_kalman::KalmanFilter& filter, int frame_id, int new_identifier);
  void re_activate(const STrack& new_track, int frame_id, bool new_id, int new_identifier);
  void update(const STrack& new_track, int frame_id);

  bool confirmed = false;
  int identifier = 0;
  int state = Initial;
  std::vector<float> detection_box;
  std::vector<float> box_xywh;
  std::vector<float> box_corners;
  int last_frame = 0;
  int run_length = 0;
  int first_frame = 0;
  byte_kalman::KAL_MEAN state_mean = byte_kalman::KAL_MEAN::Zero();
  byte_kalman::KAL_COVA state_covariance = byte_kalman::KAL_COVA::Zero();
  float score = 0;
  byte_kalman::KalmanFilter filter;

 private:
  void correct(const STrack& detection);
};
