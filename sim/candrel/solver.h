#pragma once

// The simulated calibration solver: refines the rotation of the second camera of the stereo pair
// so that matched dots satisfy the epipolar constraint of the calibration. The baseline, the
// intrinsics and the other cameras are kept: matches of unknown depth do not fix them.

#include <vector>

#include "biometrics/face/hardware/calibration_types.h"
#include "sim/trustzone/autocal_vision.h"

namespace host {
namespace candrel {

struct FitReport {
  int inliers = 0;
  double rms_before = 0;  // epipolar error over the inliers, pixels
  double rms_after = 0;
};

// Fewer matches than this never give a calibration.
constexpr int kMinMatches = 50;

// True, with `out` the refined calibration, when enough matches agree after the fit (root mean
// square epipolar error under 0.75 pixels). False for a degenerate calibration (zero focal
// lengths or baseline) as well.
bool FitCalibration(const android::biometrics::face::_calibration& initial,
                    const std::vector<autocal::Match>& matches,
                    android::biometrics::face::_calibration* out, FitReport* report = nullptr);

}  // namespace candrel
}  // namespace host
