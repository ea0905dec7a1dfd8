#include "video_face_ocr_zk_service/core/face/library/tracker/strack.h"

#include <utility>

namespace {

byte_kalman::DETECTBOX to_box(const std::vector<float>& v) {
  byte_kalman::DETECTBOX b;
  b << v[0], v[1], v[2], v[3];
  return b;
}

}  // namespace

STrack::STrack(std::vector<float> box, float score_in)
    : detection_box(std::move(box)), box_xywh(4), box_corners(4), score(score_in) {
  static_tlwh();
  static_tlbr();
}

void STrack::activate(const byte_kalman::KalmanFilter& kalman, int frame_id, int new_identifier) {
  filter = kalman;
  identifier = new_identifier;
  auto data = filter.initiate(to_box(tlwh_to_xyah(detection_box)));
  state_mean = data.first;
  state_covariance = data.second;
  static_tlwh();
  static_tlbr();
  run_length = 0;
  state = Active;
  // Only tracks born on the first frame are trusted at once; later ones wait
  // for a second match.
  confirmed = frame_id == 1;
  last_frame = frame_id;
  first_frame = frame_id;
}

void STrack::correct(const STrack& detection) {
  auto data = filter.update(state_mean, state_covariance, to_box(tlwh_to_xyah(detection.box_xywh)));
  state_mean = data.first;
  state_covariance = data.second;
  static_tlwh();
  static_tlbr();
}

void STrack::re_activate(const STrack& new_track, int frame_id, bool new_id, int new_identifier) {
  correct(new_track);
  state = Active;
  confirmed = true;
  last_frame = frame_id;
  run_length = 0;
  score = new_track.score;
  if (new_id) identifier = new_identifier;
}

void STrack::update(const STrack& new_track, int frame_id) {
  last_frame = frame_id;
  ++run_length;
  correct(new_track);
  state = Active;
  confirmed = true;
  score = new_track.score;
}

void STrack::static_tlwh() {
  if (state == Initial) {
    box_xywh = detection_box;
    return;
  }
  const float h = state_mean(3);
  const float w = state_mean(2) * h;
  box_xywh = {state_mean(0) - w / 2, state_mean(1) - h / 2, w, h};
}

void STrack::static_tlbr() {
  box_corners = box_xywh;
  box_corners[2] += box_corners[0];
  box_corners[3] += box_corners[1];
}

std::vector<float> STrack::tlwh_to_xyah(std::vector<float> t) const {
  return {t[0] + t[2] / 2, t[1] + t[3] / 2, t[2] / t[3], t[3]};
}

std::vector<float> STrack::to_xyah() const { return tlwh_to_xyah(box_xywh); }

std::vector<float> STrack::tlbr_to_tlwh(std::vector<float>& tlbr) {
  tlbr[2] -= tlbr[0];
  tlbr[3] -= tlbr[1];
  return tlbr;
}

void STrack::mark_lost() { state = Lost; }
void STrack::mark_removed() { state = Removed; }
int STrack::end_frame() const { return last_frame; }

void STrack::multi_predict(std::vector<STrack*>& stracks, const byte_kalman::KalmanFilter& kalman) {
  for (STrack* t : stracks) {
    if (t->state != Active) t->state_mean(7) = 0;
    kalman.predict(t->state_mean, t->state_covariance);
    t->static_tlwh();
    t->static_tlbr();
  }
}
