#pragma once

// The calibration records of a simulated stereo rig (nir_images.h), as a factory calibration
// would give them: the rig's `_calibration` (camera 0 the left camera at the origin, camera 1 the
// right camera) and the co-processor's SOSCalibration made from it by the service's conversion.

#include "biometrics/face/hardware/calibration_types.h"
#include "sim/nir_images/nir_images.h"

#include <cstdint>
#include <vector>

namespace host {

// Camera 2 (the colour camera) gets a fixed calibration of its own; the co-processor ignores it.
android::biometrics::face::_calibration NirRigCalibrationRecord(const NirStereoRig& rig);
android::biometrics::face::SOSCalibration NirRigSosCalibration(const NirStereoRig& rig);
// The 164 bytes of NirRigSosCalibration, as the co-processor reads them.
std::vector<uint8_t> NirRigSosCalibrationBytes(const NirStereoRig& rig);

// How well a calibration (cameras 0 and 1) fits true dot pairs: the root mean square distance,
// in right-image pixels, of each pair's right dot from the epipolar line its left dot has in the
// calibration. 0 for a calibration true to the rig; infinity without pairs or for a calibration
// that cannot project (zero focal lengths, no baseline).
double NirEpipolarRms(const android::biometrics::face::_calibration& calibration,
                      const std::vector<NirDotPair>& pairs);

}  // namespace host
