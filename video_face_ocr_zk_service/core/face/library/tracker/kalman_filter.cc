#include "video_face_ocr_zk_service/core/face/library/tracker/kalman_filter.h"

#include <Eigen/Cholesky>

namespace byte_kalman {

KalmanFilter::KalmanFilter() : position_weight(1.f / 20), velocity_weight(1.f / 160) {
  transition = Eigen::Matrix<float, 8, 8, Eigen::RowMajor>::Identity();
  for (int i = 0; i < 4; ++i) transition(i, i + 4) = 1.f;  // one frame per step
  observation = Eigen::Matrix<float, 4, 8, Eigen::RowMajor>::Identity();
}

KAL_DATA KalmanFilter::initiate(const DETECTBOX& measurement) const {
  KAL_MEAN mean;
  mean.leftCols(4) = measurement;
  mean.rightCols(4).setZero();
  const float h = measurement(3);
  KAL_MEAN std;
  std << 2 * position_weight * h, 2 * position_weight * h, 1e-2f, 2 * position_weight * h,
      10 * velocity_weight * h, 10 * velocity_weight * h, 1e-5f, 10 * velocity_weight * h;
  KAL_COVA covariance = std.array().square().matrix().asDiagonal();
  return {mean, covariance};
}

void KalmanFilter::predict(KAL_MEAN& mean, KAL_COVA& covariance) const {
  const float h = mean(3);
  KAL_MEAN std;
  std << position_weight * h, position_weight * h, 1e-2f, position_weight * h,
      velocity_weight * h, velocity_weight * h, 1e-5f, velocity_weight * h;
  KAL_COVA motion = std.array().square().matrix().asDiagonal();
  mean = (transition * mean.transpose()).transpose();
  covariance = (transition * covariance * transition.transpose() + motion).eval();
}

KAL_HDATA KalmanFilter::project(const KAL_MEAN& mean, const KAL_COVA& covariance) const {
  const float h = mean(3);
  DETECTBOX std;
  std << position_weight * h, position_weight * h, 1e-1f, position_weight * h;
  KAL_HCOVA noise = std.array().square().matrix().asDiagonal();
  KAL_HMEAN projected = (observation * mean.transpose()).transpose();
  KAL_HCOVA projected_cov = observation * covariance * observation.transpose() + noise;
  return {projected, projected_cov};
}

KAL_DATA KalmanFilter::update(const KAL_MEAN& mean, const KAL_COVA& covariance,
                              const DETECTBOX& measurement) const {
  const KAL_HDATA pa = project(mean, covariance);
  const KAL_HMEAN& projected = pa.first;
  const KAL_HCOVA& s = pa.second;
  // K = P Hᵀ S⁻¹; S is symmetric positive definite, so Kᵀ = S⁻¹ (H Pᵀ).
  Eigen::Matrix<float, 4, 8> b = observation * covariance.transpose();
  Eigen::Matrix<float, 8, 4> gain = s.llt().solve(b).transpose();
  KAL_HMEAN innovation = measurement - projected;
  KAL_MEAN new_mean = mean + (gain * innovation.transpose()).transpose();
  KAL_COVA new_cov = covariance - gain * s * gain.transpose();
  return {new_mean, new_cov};
}

std::vector<float> KalmanFilter::gating_distance(const KAL_MEAN& mean, const KAL_COVA& covariance,
                                                 const std::vector<DETECTBOX>& measurements,
                                                 bool only_position) const {
  if (only_position) return {};
  const KAL_HDATA pa = project(mean, covariance);
  Eigen::Matrix<float, Eigen::Dynamic, 4> d(measurements.size(), 4);
  for (size_t i = 0; i < measurements.size(); ++i) d.row(i) = measurements[i] - pa.first;
  Eigen::Matrix<float, 4, 4> l = pa.second.llt().matrixL();
  Eigen::Matrix<float, 4, Eigen::Dynamic> z =
      l.triangularView<Eigen::Lower>().solve(d.transpose());
  std::vector<float> out(measurements.size());
  for (size_t i = 0; i < measurements.size(); ++i) out[i] = z.col(i).squaredNorm();
  return out;
}

}  // namespace byte_kalman
