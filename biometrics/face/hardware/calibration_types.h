#pragma once

// Fixed-layout calibration records. `_calibration` is shared byte for byte with the auto-calibration
// TrustZone application and its solver library, `SOSCalibration` is what the co-processor reads, so
// both layouts are pinned below.

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace android {
namespace biometrics {
namespace face {

// Cameras of the face rig, always in this order.
constexpr int kCalibrationCameraCount = 3;

// Intrinsics of one camera (96 bytes).
struct _camera_intrinsics {
  // Opaque to this system; the service writes 0 here so no process address ever leaves it.
  uint64_t name;
  double fx;  // focal length along the image columns
  double fy;  // focal length along the image rows
  double cx;  // principal point column
  double cy;  // principal point row
  double k1;  // radial distortion of r^2
  double k2;  // radial distortion of r^4
  double k3;  // radial distortion of r^6
  double p1;  // tangential distortion
  double p2;
  double extra;  // carried between the formats, not used by the co-processor
  int32_t width;   // active array
  int32_t height;
};

// Pose of one camera in the rig.
struct _camera_extrinsics {
  double translation[3];
  // Rotation axis times rotation angle in radians.
  double rotation[3];
};

// Calibration of the three cameras (432 bytes).
struct _calibration {
  _camera_extrinsics extrinsics[kCalibrationCameraCount];
  _camera_intrinsics intrinsics[kCalibrationCameraCount];
};

constexpr int kSOSCalibrationValueCount = 41;

// The co-processor's calibration: 41 signed fixed-point words (164 bytes).
struct SOSCalibration {
  int32_t values[kSOSCalibrationValueCount];
};

static_assert(std::is_standard_layout<_calibration>::value, "shared record");
static_assert(std::is_trivially_copyable<_calibration>::value, "shared record");
static_assert(sizeof(double) == 8, "records hold IEEE doubles");

static_assert(sizeof(_camera_intrinsics) == 96, "intrinsics block");
static_assert(offsetof(_camera_intrinsics, name) == 0, "intrinsics block");
static_assert(offsetof(_camera_intrinsics, fx) == 8, "intrinsics block");
static_assert(offsetof(_camera_intrinsics, fy) == 16, "intrinsics block");
static_assert(offsetof(_camera_intrinsics, cx) == 24, "intrinsics block");
static_assert(offsetof(_camera_intrinsics, cy) == 32, "intrinsics block");
static_assert(offsetof(_camera_intrinsics, k1) == 40, "intrinsics block");
static_assert(offsetof(_camera_intrinsics, k2) == 48, "intrinsics block");
static_assert(offsetof(_camera_intrinsics, k3) == 56, "intrinsics block");
static_assert(offsetof(_camera_intrinsics, p1) == 64, "intrinsics block");
static_assert(offsetof(_camera_intrinsics, p2) == 72, "intrinsics block");
static_assert(offsetof(_camera_intrinsics, extra) == 80, "intrinsics block");
static_assert(offsetof(_camera_intrinsics, width) == 88, "intrinsics block");
static_assert(offsetof(_camera_intrinsics, height) == 92, "intrinsics block");

static_assert(sizeof(_camera_extrinsics) == 48, "pose block");
static_assert(offsetof(_camera_extrinsics, rotation) == 24, "pose block");

static_assert(sizeof(_calibration) == 432, "calibration record");
static_assert(offsetof(_calibration, extrinsics) == 0, "calibration record");
static_assert(offsetof(_calibration, intrinsics) == 144, "calibration record");
static_assert(offsetof(_calibration, intrinsics) + sizeof(_camera_intrinsics) == 240,
              "calibration record");
static_assert(offsetof(_calibration, intrinsics) + 2 * sizeof(_camera_intrinsics) == 336,
              "calibration record");

static_assert(sizeof(SOSCalibration) == 164, "co-processor record");
static_assert(std::is_trivially_copyable<SOSCalibration>::value, "co-processor record");

}  // namespace face
}  // namespace biometrics
}  // namespace android
