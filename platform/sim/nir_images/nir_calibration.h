#pragma once

// The calibration records of a simulated stereo rig (nir_images.h), as a factory calibration
// would give them: the rig's `_calibration` (camera 0 the left camera at the origin, camera 1 the
// right camera) and the co-processor's SOSCalibration made from it by the service's conversion.

#include "biometrics/face/hardware/calibration_types.h"
#include "platform/sim/nir_images/nir_images.h"

#include <cstdint>
#include <vector>

namespace host {

// Camera 2 (the colour camera) gets a fixed calibration of its own; the co-processor ignores it.
android::biometrics::face::_calibration NirRigCalibrationRecord(const NirStereoRig& rig);
android::biometrics::face::SOSCalibration NirRigSosCalibration(const NirStereoRig& rig);
// The 164 bytes of NirRigSosCalibration, as the co-processor reads them.
std::vector<uint8_t> NirRigSosCalibrationBytes(const NirStereoRig& rig);

}  // namespace host
