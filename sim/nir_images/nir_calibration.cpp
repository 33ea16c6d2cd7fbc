#include "sim/nir_images/nir_calibration.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include "biometrics/face/hardware/stereo_calibration.h"

namespace host {

using android::biometrics::face::_calibration;
using android::biometrics::face::SOSCalibration;
using android::biometrics::face::StereoCalibration;

_calibration NirRigCalibrationRecord(const NirStereoRig& rig) {
  _calibration record;
  std::memset(&record, 0, sizeof(record));
  const NirCameraIntrinsics* cameras[] = {&rig.left, &rig.right};
  for (int i = 0; i < 2; ++i) {
    auto& camera = record.intrinsics[i];
    camera.fx = cameras[i]->fx;
    camera.fy = cameras[i]->fy;
    camera.cx = cameras[i]->cx;
    camera.cy = cameras[i]->cy;
    camera.width = kNirImageWidth;
    camera.height = kNirImageHeight;
  }
  // Poses in the rig's frame, which is the left camera's: position, and the rotation that turns
  // the camera's directions into the rig frame.
  record.extrinsics[1].translation[0] = rig.right_position.x;
  record.extrinsics[1].translation[1] = rig.right_position.y;
  record.extrinsics[1].translation[2] = rig.right_position.z;
  record.extrinsics[1].rotation[0] = rig.right_rotation.x;
  record.extrinsics[1].rotation[1] = rig.right_rotation.y;
  record.extrinsics[1].rotation[2] = rig.right_rotation.z;
  auto& colour = record.intrinsics[2];
  colour.fx = 1480;
  colour.fy = 1480;
  colour.cx = 960;
  colour.cy = 540;
  colour.width = 1920;
  colour.height = 1080;
  record.extrinsics[2].translation[0] = 0.015;
  return record;
}

SOSCalibration NirRigSosCalibration(const NirStereoRig& rig) {
  const _calibration record = NirRigCalibrationRecord(rig);
  return StereoCalibration::FromCalibrationStruct(&record).AsSOSCalibration();
}

std::vector<uint8_t> NirRigSosCalibrationBytes(const NirStereoRig& rig) {
  const SOSCalibration calibration = NirRigSosCalibration(rig);
  std::vector<uint8_t> bytes(sizeof(calibration.values));
  std::memcpy(bytes.data(), calibration.values, bytes.size());
  return bytes;
}

double NirEpipolarRms(const _calibration& calibration, const std::vector<NirDotPair>& pairs) {
  constexpr double kNone = std::numeric_limits<double>::infinity();
  auto rotation = [](const double w[3]) {
    const Eigen::Vector3d v(w[0], w[1], w[2]);
    const double angle = v.norm();
    if (!(angle > 0)) return Eigen::Matrix3d::Identity().eval();
    return Eigen::AngleAxisd(angle, v / angle).toRotationMatrix();
  };
  auto inverse_intrinsics = [](const android::biometrics::face::_camera_intrinsics& k) {
    Eigen::Matrix3d m;
    m << 1 / k.fx, 0, -k.cx / k.fx, 0, 1 / k.fy, -k.cy / k.fy, 0, 0, 1;
    return m;
  };
  const auto& k0 = calibration.intrinsics[0];
  const auto& k1 = calibration.intrinsics[1];
  if (pairs.empty() || !(k0.fx > 0) || !(k0.fy > 0) || !(k1.fx > 0) || !(k1.fy > 0)) return kNone;
  const Eigen::Vector3d baseline = Eigen::Vector3d(calibration.extrinsics[1].translation) -
                                   Eigen::Vector3d(calibration.extrinsics[0].translation);
  if (!(baseline.norm() > 0)) return kNone;
  const Eigen::Matrix3d left = rotation(calibration.extrinsics[0].rotation) * inverse_intrinsics(k0);
  const Eigen::Matrix3d right_inverse = inverse_intrinsics(k1);
  const Eigen::Matrix3d right_rotation = rotation(calibration.extrinsics[1].rotation);
  double sum = 0;
  for (const NirDotPair& pair : pairs) {
    // The plane of the baseline and the left ray, as a line of the right image.
    const Eigen::Vector3d normal = baseline.cross(left * Eigen::Vector3d(pair.left_x, pair.left_y, 1));
    const Eigen::Vector3d line = right_inverse.transpose() * (right_rotation.transpose() * normal);
    const double distance =
        line.dot(Eigen::Vector3d(pair.right_x, pair.right_y, 1)) / line.head<2>().norm();
    sum += distance * distance;
  }
  const double rms = std::sqrt(sum / static_cast<double>(pairs.size()));
  return std::isfinite(rms) ? rms : kNone;
}

}  // namespace host
