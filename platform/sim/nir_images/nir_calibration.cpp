/*
 * Turns the simulated rig's geometry into calibration data in three stages, each built on the one
 * before: the plain record, the converted co-processor structure, and that structure's raw bytes.
 * All three are computed afresh from the rig passed in, so they agree as long as the same rig is
 * used for rendering and calibration.
 */
#include "platform/sim/nir_images/nir_calibration.h"

#include <cstring>

#include "biometrics/face/hardware/stereo_calibration.h"

namespace host {

using android::biometrics::face::_calibration;
using android::biometrics::face::SOSCalibration;
using android::biometrics::face::StereoCalibration;

_calibration NirRigCalibrationRecord(const NirStereoRig& rig) {
  _calibration record;
  // Clearing the whole record gives camera 0 its zero pose, the origin, and leaves every field not
  // set below at zero.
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
  // The principal point is the centre of the 1920 x 1080 image.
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
  // Sized from the array itself, so the copy covers all of the values and nothing after them.
  std::vector<uint8_t> bytes(sizeof(calibration.values));
  std::memcpy(bytes.data(), calibration.values, bytes.size());
  return bytes;
}

}  // namespace host
