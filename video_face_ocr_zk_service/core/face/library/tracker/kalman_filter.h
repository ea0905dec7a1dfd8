// Constant-velocity Kalman filter over a face box (centre x, centre y, aspect
// ratio w / h, height), one time step per analysed frame. The tracker keeps one
// filter for prediction and copies it into every track it starts.
#pragma once

#include <Eigen/Core>
#include <utility>
#include <vector>

namespace byte_kalman {

using DETECTBOX = Eigen::Matrix<float, 1, 4, Eigen::RowMajor>;
using KAL_MEAN = Eigen::Matrix<float, 1, 8, Eigen::RowMajor>;
using KAL_COVA = Eigen::Matrix<float, 8, 8, Eigen::RowMajor>;
using KAL_HMEAN = Eigen::Matrix<float, 1, 4, Eigen::RowMajor>;
using KAL_HCOVA = Eigen::Matrix<float, 4, 4, Eigen::RowMajor>;
using KAL_DATA = std::pair<KAL_MEAN, KAL_COVA>;
using KAL_HDATA = std::pair<KAL_HMEAN, KAL_HCOVA>;

class KalmanFilter {
 public:
  KalmanFilter();

  // A new state at the measured box with zero velocity; the uncertainty
  // scales with the box height.
  KAL_DATA initiate(const DETECTBOX& measurement) const;
  // One frame ahead; both arguments are updated in place.
  void predict(KAL_MEAN& mean, KAL_COVA& covariance) const;
  // The state in measurement space, with the measurement noise added.
  KAL_HDATA project(const KAL_MEAN& mean, const KAL_COVA& covariance) const;
  // The state corrected by a measurement (gain through a Cholesky solve).
  KAL_DATA update(const KAL_MEAN& mean, const KAL_COVA& covariance,
                  const DETECTBOX& measurement) const;
  // Squared Mahalanobis distance of each measurement from the projected
  // state. Only the full four-component form exists: only_position must be
  // false (a true value yields an empty result).
  std::vector<float> gating_distance(const KAL_MEAN& mean, const KAL_COVA& covariance,
                                     const std::vector<DETECTBOX>& measurements,
                                     bool only_position = false) const;

  Eigen::Matrix<float, 8, 8, Eigen::RowMajor> transition;
  Eigen::Matrix<float, 4, 8, Eigen::RowMajor> observation;
  float position_weight;
  float velocity_weight;
};

}  // namespace byte_kalman
