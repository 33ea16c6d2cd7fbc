/*
 * Plans sets of synthetic face images and writes them out as numbered input files. A plan is a
 * plain list of specs whose position becomes the set's index, so its order decides the file names.
 * WriteImageSets goes through the list and, for each set, WriteImageSet draws the scene, then
 * writes four images, the calibration text and the enrollment flag. Errors come back as false with
 * a message, and files already written stay on disk.
 */
#include "device/image_sets.h"

#include <android-base/file.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sim/nir_images/nir_calibration.h"
#include "tools/eval/eval_files.h"

namespace host {
namespace device {

namespace {

using ::android::biometrics::face::_calibration;
using ::android::biometrics::face::kSOSCalibrationValueCount;
using ::android::biometrics::face::SOSCalibration;
using ::nimbra::pelorin::test::CreateInputFilePath;
using ::nimbra::pelorin::test::InputFileType;

constexpr uint32_t kEnrolledIdentity = 1;
constexpr uint32_t kOtherIdentity = 2;

ImageSetSpec Set(uint32_t identity, float pan, float tilt, uint32_t session, bool enrollment) {
  ImageSetSpec spec;
  spec.scene.identity = identity;
  spec.scene.pan = pan;
  spec.scene.tilt = tilt;
  spec.scene.session = session;
  spec.use_for_enrollment = enrollment;
  return spec;
}

// Replaces an existing file, but fails if `path` itself is a symbolic link.
bool WriteFile(const std::string& path, const std::string& content, std::string* error) {
  if (android::base::WriteStringToFile(content, path, /*follow_symlinks=*/false)) return true;
  *error = "cannot write " + path + ": " + strerror(errno);
  return false;
}

}  // namespace

// Sets 0 to 4 are the enrollment, 5 to 7 the same face in session 2, and 8 to 10 the other face.
std::vector<ImageSetSpec> DefaultImageSetPlan() {
  return {
      Set(kEnrolledIdentity, 0, 0, 1, true),    Set(kEnrolledIdentity, 15, 0, 1, true),
      Set(kEnrolledIdentity, -15, 0, 1, true),  Set(kEnrolledIdentity, 0, 10, 1, true),
      Set(kEnrolledIdentity, 0, -10, 1, true),  Set(kEnrolledIdentity, 4, 2, 2, false),
      Set(kEnrolledIdentity, -6, -3, 2, false), Set(kEnrolledIdentity, 0, 0, 2, false),
      Set(kOtherIdentity, 0, 0, 2, false),      Set(kOtherIdentity, 8, -4, 2, false),
      Set(kOtherIdentity, -8, 4, 2, false),
  };
}

std::vector<ImageSetSpec> GeneratedImageSetPlan(int faces, int enrollment_sets,
                                                int authentication_sets) {
  std::vector<ImageSetSpec> plan;
  // For i = 0, 1, 2, 3 the poses are (-15, -5), (-8, 0), (-1, 5), (6, -5). As 7 and 31 share no
  // factor, pan takes all 31 values before it repeats.
  for (int i = 0; i < enrollment_sets; ++i) {
    // Pan sweeps -15..15 degrees, tilt -5, 0 and 5 by turns.
    plan.push_back(Set(kEnrolledIdentity, static_cast<float>(i * 7 % 31 - 15),
                       static_cast<float>(i % 3 * 5 - 5), 1, true));
  }
  for (int i = 0; i < authentication_sets; ++i) {
    // With 3 faces, i = 4 gives face 2, pan -5, tilt 2, session 6. Sessions start at 2, apart from
    // the enrollment's session 1, and each set gets a new one. The max() keeps the modulo from
    // dividing by zero; 0 faces acts as 1.
    plan.push_back(Set(static_cast<uint32_t>(1 + i % std::max(faces, 1)),
                       static_cast<float>(i * 5 % 17 - 8), static_cast<float>(i % 5 - 2),
                       static_cast<uint32_t>(2 + i), false));
  }
  return plan;
}

_calibration RigCalibrationRecord() { return NirRigCalibrationRecord(DefaultNirStereoRig()); }

SOSCalibration RigCalibration() { return NirRigSosCalibration(DefaultNirStereoRig()); }

std::string FormatCalibration(const SOSCalibration& calibration) {
  std::string text;
  for (int i = 0; i < kSOSCalibrationValueCount; ++i) {
    if (i > 0) text += ",";
    text += std::to_string(calibration.values[i]);
  }
  return text + "\n";
}

bool WriteImageSet(const std::string& directory, int index, const ImageSetSpec& spec,
                   std::string* error) {
  NirImageSet images;
  // Drawing comes before any write, so a scene that cannot be drawn leaves no files behind.
  if (!RenderNirImageSet(spec.scene, &images)) {
    *error = "cannot draw image set " + std::to_string(index);
    return false;
  }
  // The entries refer to the buffers in `images` instead of copying them, so `images` has to
  // outlive this table.
  const struct {
    InputFileType type;
    const std::vector<uint8_t>& bytes;
  } files[] = {
      {nimbra::pelorin::test::kFloodLeft, images.flood_left},
      {nimbra::pelorin::test::kFloodRight, images.flood_right},
      {nimbra::pelorin::test::kDotLeft, images.dot_left},
      {nimbra::pelorin::test::kDotRight, images.dot_right},
  };
  for (const auto& file : files) {
    if (!WriteFile(CreateInputFilePath(directory, file.type, index),
                   std::string(file.bytes.begin(), file.bytes.end()), error)) {
      return false;
    }
  }
  // The && stops at the first failure, so the extra-parameters file comes last and is written only
  // when the others succeeded.
  return WriteFile(CreateInputFilePath(directory, nimbra::pelorin::test::kCalibration, index),
                   FormatCalibration(RigCalibration()), error) &&
         WriteFile(CreateInputFilePath(directory, nimbra::pelorin::test::kExtraParams, index),
                   spec.use_for_enrollment ? "use_for_enrollment: 1\n" : "use_for_enrollment: 0\n",
                   error);
}

bool WriteImageSets(const std::string& directory, const std::vector<ImageSetSpec>& specs,
                    std::string* error) {
  for (size_t i = 0; i < specs.size(); ++i) {
    // Stops at the first set that fails; the later ones are not tried.
    if (!WriteImageSet(directory, static_cast<int>(i), specs[i], error)) return false;
  }
  return true;
}

}  // namespace device
}  // namespace host
