#pragma once

#include <utility>
#include <vector>

#include "biometrics/face/hardware/calibration_types.h"

class GeometricCalibration;

namespace android {
namespace biometrics {
namespace face {

// Calibration of the face camera rig ("ov7251_master", "ov7251_slave", "imx520"), converted between
// the calibration file messages, the shared `_calibration` record and the co-processor's
// `SOSCalibration`. Apart from the two file operations every conversion is a pure function of its
// input, so instances may be used from any thread without locking.
class StereoCalibration {
 public:
  // The calibration is meaningful only when the flag is true.
  static std::pair<bool, StereoCalibration> LoadFromProto(const char* path);
  static StereoCalibration FromCalibrationStruct(const _calibration* calibration);

  _calibration AsCalibrationStruct() const;
  SOSCalibration AsSOSCalibration() const;
  GeometricCalibration AsGeometricCalibration() const;

  // Replaces the file atomically (a temporary file beside it, flushed and renamed); false when
  // it cannot be written, and the old file is then left as it was.
  bool WriteAsProto(const char* path) const;
  // Fills `out` with the serialized calibration message; empties it on failure.
  bool SerializeAsProtoBytes(std::vector<char>* out) const;

 private:
  struct Rotation {
    double axis[3];  // unit length unless the rotation is the identity
    double angle;    // radians
  };

  // Zero intrinsics and translations, identity rotations.
  StereoCalibration();

  _camera_intrinsics intrinsics_[kCalibrationCameraCount];
  double translations_[kCalibrationCameraCount][3];
  Rotation rotations_[kCalibrationCameraCount];
};

}  // namespace face
}  // namespace biometrics
}  // namespace android
