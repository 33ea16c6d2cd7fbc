// Auto-calibration end to end: frame sets of a rig whose right camera moved away from the
// factory calibration (drawn by the image generator, or captured by the logical camera on the
// simulated rig), the simulated trusted application and the solver library, and the stored
// result file read back as the service reads calibrations.
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "biometrics/face/debug/debug.h"
#include "tests/support/autocal_test_support.h"
#include "biometrics/face/hardware/logical_camera.h"
#include "sim/camera/camera_rig.h"

namespace android {
namespace biometrics {
namespace face {
namespace {

using testing_support::DrawSet;
using testing_support::FrameOf;
using testing_support::TurnedRig;

// How far a stored calibration may stay from the truth: the drawn dots sit on whole pixels, so
// up to half a pixel over the focal length (radians) about the axes the matches show well, and
// a fraction of a pixel off the true epipolar lines.
constexpr double kRotationTolerance = 1.2e-3;
constexpr double kPitchTolerance = 3e-4;
constexpr double kEpipolarTolerance = 0.3;

class AutocalEndToEndTest : public testing_support::AutocalFixture {
 protected:
  // Runs a full auto-calibration on `frame` and reads the stored result back.
  std::optional<_calibration> Calibrate(const NirFrame& frame) {
    std::unique_ptr<AutoCalibrationInvocation> run = autocal_->Start(&frame);
    EXPECT_TRUE(run->WaitForResult());
    run.reset();  // finishes the statistics and the file
    return StoredResult();
  }

  // The stored calibration against the rig that drew the frame.
  void ExpectCloserToTheTruth(const _calibration& stored, const host::NirStereoRig& truth) {
    const std::vector<host::NirDotPair> pairs = host::ProjectedDots(host::NirScene(), truth);
    const double factory_error = host::NirEpipolarRms(factory_, pairs);
    const double stored_error = host::NirEpipolarRms(stored, pairs);
    EXPECT_LT(stored_error, kEpipolarTolerance) << "factory " << factory_error;
    EXPECT_NEAR(truth.right_rotation.x, stored.extrinsics[1].rotation[0], kPitchTolerance);
    // Everything the matches cannot see stays as the factory had it.
    EXPECT_NEAR(factory_.extrinsics[1].translation[0], stored.extrinsics[1].translation[0], 1e-12);
    EXPECT_EQ(0, memcmp(&factory_.intrinsics, &stored.intrinsics, sizeof(stored.intrinsics)));
    EXPECT_EQ(0, memcmp(&factory_.extrinsics[0], &stored.extrinsics[0], sizeof(_camera_extrinsics)));
  }
};

TEST_F(AutocalEndToEndTest, StoredCalibrationIsCloserToTheTruthThanTheFactoryOne) {
  // The service's own settings: split pipeline, secure path with the frame's own buffers.
  host::ScopedProperty secure("vendor.pelorin.use_secure_camera", "true");
  host::ScopedProperty split("persist.vendor.pelorin.split_autocal", "true");
  Loaded();

  // The right camera turned down by 6 mrad and rolled by 3 mrad: it sees the dots up to 4
  // pixels off the rows the factory calibration predicts.
  const host::NirStereoRig truth = TurnedRig(0.006, 0.003);
  testing_support::FrameChange change;
  change.rig = truth;
  std::optional<_calibration> stored = Calibrate(FrameOf(DrawSet(change)));
  ASSERT_TRUE(stored.has_value());
  const std::vector<host::NirDotPair> pairs = host::ProjectedDots(host::NirScene(), truth);
  EXPECT_GT(host::NirEpipolarRms(factory_, pairs), 2.0);
  ExpectCloserToTheTruth(*stored, truth);
  // The run reported the calibration before and after.
  EXPECT_EQ(2u, stats_->AtomCount());

  // A rig as calibrated gives the factory calibration back.
  stored = Calibrate(FrameOf(DrawSet()));
  ASSERT_TRUE(stored.has_value());
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(factory_.extrinsics[1].rotation[i], stored->extrinsics[1].rotation[i],
                kRotationTolerance);
  }
  ExpectCloserToTheTruth(*stored, host::DefaultNirStereoRig());
}

// The same through the whole camera pipeline: the rig's cameras draw through their true
// geometry, the logical camera captures the frame set, and auto-calibration reads the camera
// images (copied into buffers of its own on the non-secure path).
TEST_F(AutocalEndToEndTest, CapturedFrameOfAMovedCameraCalibrates) {
  host::camera::ScopedCameraRig camera_rig;
  const host::NirStereoRig truth = TurnedRig(-0.005, 0.002);
  camera_rig->SetStereoRig(truth);
  camera_rig->SetClock(host::camera::CameraRig::Clock::kRealTime, 4.0);
  host::NirScene scene;
  scene.identity = 1;
  scene.session = 1;
  camera_rig->SetScene(scene);
  host::NirImageSet expected;
  ASSERT_TRUE(host::RenderNirImageSetThroughRig(scene, truth, &expected));

  Loaded();
  LogicalCamera camera;
  ASSERT_TRUE(camera.Open(CameraFramerate::k30Fps));
  Debug debug("autocal");
  NirFrame frame = camera.CaptureFrame(&debug);
  ASSERT_TRUE(frame.Success());
  int fd = -1;
  ASSERT_TRUE(frame.dot_right.GetIonFd(&fd));
  std::vector<uint8_t> bytes(host::kNirImageSize);
  ASSERT_EQ(static_cast<ssize_t>(bytes.size()), pread(fd, bytes.data(), bytes.size(), 0));
  ASSERT_EQ(expected.dot_right, bytes);  // drawn through the true rig

  std::optional<_calibration> stored = Calibrate(frame);
  camera.Close();
  ASSERT_TRUE(stored.has_value());
  ExpectCloserToTheTruth(*stored, truth);
}

}  // namespace
}  // namespace face
}  // namespace biometrics
}  // namespace android
