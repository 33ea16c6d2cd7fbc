#pragma once

// Image sets in the evaluation tool's input layout, drawn by the synthetic image generator: the
// four raw 640x480 images, the co-processor calibration as text and the extra-parameters file
// that marks the set as an enrollment step or an authentication.

#include <string>
#include <vector>

#include "biometrics/face/hardware/calibration_types.h"
#include "sim/nir_images/nir_images.h"

namespace host {
namespace device {

struct ImageSetSpec {
  NirScene scene;
  bool use_for_enrollment = true;
};

// The device's own sets: enrollment steps of one face at a spread of head poses, then
// authentications of the same face in a later session and of another face.
std::vector<ImageSetSpec> DefaultImageSetPlan();

// `enrollment_sets` enrollment steps of face 1 at a spread of head poses (session 1), then
// `authentication_sets` authentications in later sessions, by turns of faces 1 to `faces`.
std::vector<ImageSetSpec> GeneratedImageSetPlan(int faces, int enrollment_sets,
                                                int authentication_sets);

// The calibration record of the simulated camera rig (DefaultNirStereoRig: two 640x480 cameras
// 4 cm apart, and the colour camera), as the factory calibration file holds it; the sets are
// drawn through that rig.
android::biometrics::face::_calibration RigCalibrationRecord();
// Its co-processor form.
android::biometrics::face::SOSCalibration RigCalibration();

// The calibration file's text: the 41 values, comma-separated.
std::string FormatCalibration(const android::biometrics::face::SOSCalibration& calibration);

// Writes set `index` into `directory` (which must exist). False, with the reason in `*error`,
// when the scene cannot be drawn or a file cannot be written.
bool WriteImageSet(const std::string& directory, int index, const ImageSetSpec& spec,
                   std::string* error);
// Writes the sets as numbers 0, 1, 2, ...
bool WriteImageSets(const std::string& directory, const std::vector<ImageSetSpec>& specs,
                    std::string* error);

}  // namespace device
}  // namespace host
