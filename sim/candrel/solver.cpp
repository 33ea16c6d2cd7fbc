#include "sim/candrel/solver.h"

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include <cmath>

namespace host {
namespace candrel {

namespace {

using android::biometrics::face::_calibration;
using android::biometrics::face::_camera_intrinsics;

constexpr double kOutlierPixels = 3.0;
constexpr double kMaxRmsPixels = 0.75;
constexpr int kIterations = 20;
// Keeps the directions the matches cannot see (turns about the baseline's normal are nearly
// invisible without depth) at the starting calibration.
constexpr double kDamping = 1e-3;

Eigen::Matrix3d FromRotationVector(const double w[3]) {
  const Eigen::Vector3d v(w[0], w[1], w[2]);
  const double angle = v.norm();
  if (!(angle > 0)) return Eigen::Matrix3d::Identity();
  return Eigen::AngleAxisd(angle, v / angle).toRotationMatrix();
}

Eigen::Vector3d Ray(const _camera_intrinsics& k, double x, double y) {
  return Eigen::Vector3d((x - k.cx) / k.fx, (y - k.cy) / k.fy, 1.0);
}

struct Problem {
  Eigen::Matrix3d r0;
  Eigen::Matrix3d r1;
  Eigen::Vector3d baseline;  // unit length
  double focal = 0;
  std::vector<Eigen::Vector3d> left;   // rays in the rig's frame
  std::vector<Eigen::Vector3d> right;  // rays in camera 1's frame

  // Epipolar error of match i with camera 1 turned by `turn` (rig frame): for a rectified pair,
  // the difference of the two rows in pixels.
  double Residual(size_t i, const Eigen::Matrix3d& turn) const {
    const Eigen::Vector3d r = turn * r1 * right[i];
    const double depth = left[i].z() * r.z();
    if (!(std::abs(depth) > 1e-9)) return 0;
    return focal * baseline.dot(left[i].cross(r)) / depth;
  }
};

Eigen::Matrix3d Turn(const Eigen::Vector3d& delta) {
  const double angle = delta.norm();
  if (!(angle > 0)) return Eigen::Matrix3d::Identity();
  return Eigen::AngleAxisd(angle, delta / angle).toRotationMatrix();
}

double Rms(const Problem& p, const std::vector<size_t>& used, const Eigen::Matrix3d& turn) {
  if (used.empty()) return 0;
  double sum = 0;
  for (size_t i : used) {
    const double e = p.Residual(i, turn);
    sum += e * e;
  }
  return std::sqrt(sum / static_cast<double>(used.size()));
}

Eigen::Vector3d Solve(const Problem& p, const std::vector<size_t>& used, Eigen::Vector3d delta) {
  constexpr double kStep = 1e-7;
  for (int iteration = 0; iteration < kIterations; ++iteration) {
    Eigen::Matrix3d jtj = Eigen::Matrix3d::Zero();
    Eigen::Vector3d jte = Eigen::Vector3d::Zero();
    const Eigen::Matrix3d turn = Turn(delta);
    for (size_t i : used) {
      const double e = p.Residual(i, turn);
      Eigen::Vector3d j;
      for (int axis = 0; axis < 3; ++axis) {
        Eigen::Vector3d plus = delta, minus = delta;
        plus[axis] += kStep;
        minus[axis] -= kStep;
        j[axis] = (p.Residual(i, Turn(plus)) - p.Residual(i, Turn(minus))) / (2 * kStep);
      }
      jtj += j * j.transpose();
      jte += j * e;
    }
    const double scale = jtj.trace() / 3.0;
    jtj += Eigen::Matrix3d::Identity() * (kDamping * scale + 1e-12);
    const Eigen::Vector3d step = jtj.ldlt().solve(-jte);
    if (!step.allFinite()) break;
    delta += step;
    if (step.norm() < 1e-12) break;
  }
  return delta;
}

}  // namespace

bool FitCalibration(const _calibration& initial, const std::vector<autocal::Match>& matches,
                    _calibration* out, FitReport* report) {
  if (out == nullptr || matches.size() < static_cast<size_t>(kMinMatches)) return false;
  const _camera_intrinsics& k0 = initial.intrinsics[0];
  const _camera_intrinsics& k1 = initial.intrinsics[1];
  if (!(k0.fx > 0) || !(k0.fy > 0) || !(k1.fx > 0) || !(k1.fy > 0)) return false;
  Problem p;
  p.r0 = FromRotationVector(initial.extrinsics[0].rotation);
  p.r1 = FromRotationVector(initial.extrinsics[1].rotation);
  const Eigen::Vector3d t0(initial.extrinsics[0].translation);
  const Eigen::Vector3d t1(initial.extrinsics[1].translation);
  const Eigen::Vector3d b = t1 - t0;
  if (!(b.norm() > 0) || !b.allFinite()) return false;
  p.baseline = b / b.norm();
  p.focal = k0.fy;
  for (const autocal::Match& m : matches) {
    if (!std::isfinite(m.left_x) || !std::isfinite(m.left_y) || !std::isfinite(m.right_x) ||
        !std::isfinite(m.right_y)) {
      return false;
    }
    p.left.push_back(p.r0 * Ray(k0, m.left_x, m.left_y));
    p.right.push_back(Ray(k1, m.right_x, m.right_y));
  }
  std::vector<size_t> used(matches.size());
  for (size_t i = 0; i < used.size(); ++i) used[i] = i;
  const double rms_before = Rms(p, used, Eigen::Matrix3d::Identity());
  Eigen::Vector3d delta = Solve(p, used, Eigen::Vector3d::Zero());
  // One more pass without the matches the first fit could not explain.
  std::vector<size_t> inliers;
  const Eigen::Matrix3d first = Turn(delta);
  for (size_t i : used) {
    if (std::abs(p.Residual(i, first)) <= kOutlierPixels) inliers.push_back(i);
  }
  if (inliers.size() < static_cast<size_t>(kMinMatches)) return false;
  delta = Solve(p, inliers, delta);
  const Eigen::Matrix3d turn = Turn(delta);
  const double rms_after = Rms(p, inliers, turn);
  if (report != nullptr) {
    report->inliers = static_cast<int>(inliers.size());
    report->rms_before = rms_before;
    report->rms_after = rms_after;
  }
  if (!delta.allFinite() || !(rms_after < kMaxRmsPixels)) return false;

  const Eigen::AngleAxisd refined(turn * p.r1);
  *out = initial;
  const Eigen::Vector3d w = refined.axis() * refined.angle();
  for (int i = 0; i < 3; ++i) out->extrinsics[1].rotation[i] = refined.angle() > 0 ? w[i] : 0.0;
  return true;
}

}  // namespace candrel
}  // namespace host
