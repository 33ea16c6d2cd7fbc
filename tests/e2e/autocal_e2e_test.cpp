// Auto-calibration end to end: a frame set of a rig whose right camera moved away from the
// factory calibration, the simulated trusted application and the solver library, and the
// stored result file read back as the service reads calibrations.
#include <cmath>

#include <gtest/gtest.h>

#include "biometrics/face/hardware/autocal_test_support.h"

namespace android {
namespace biometrics {
namespace face {
namespace {

using testing_support::DrawSet;
using testing_support::FrameOf;

class AutocalEndToEndTest : public testing_support::AutocalFixture {};

TEST_F(AutocalEndToEndTest, StoredCalibrationIsCloserToTheTruthThanTheFactoryOne) {
  // The service's own settings: split pipeline, secure path with the frame's own buffers.
  host::ScopedProperty secure("vendor.pelorin.use_secure_camera", "true");
  AutoCalibration* autocal = Loaded();

  // The right camera turned down by `truth` radians about its x axis: it sees every dot about
  // f * tan(truth) = 4 pixels lower than the factory calibration predicts.
  const int shift = 4;
  const double truth = std::atan(shift / testing_support::kFocal);
  NirFrame frame = FrameOf(DrawSet({shift, 0}));
  {
    std::unique_ptr<AutoCalibrationInvocation> run = autocal->Start(&frame);
    ASSERT_TRUE(run->WaitForResult());
  }
  std::optional<_calibration> stored = StoredResult();
  ASSERT_TRUE(stored.has_value());

  auto error = [truth](const _calibration& c) {
    const double* w = c.extrinsics[1].rotation;
    return std::sqrt((w[0] - truth) * (w[0] - truth) + w[1] * w[1] + w[2] * w[2]);
  };
  const double factory_error = error(factory_);
  const double stored_error = error(*stored);
  EXPECT_LT(stored_error, factory_error * 0.2) << "factory " << factory_error << ", stored "
                                               << stored_error;
  // Everything the matches cannot see stays as the factory had it.
  EXPECT_NEAR(factory_.extrinsics[1].translation[0], stored->extrinsics[1].translation[0], 1e-12);
  EXPECT_DOUBLE_EQ(factory_.intrinsics[1].fx, stored->intrinsics[1].fx);
  // The run reported the calibration before and after.
  EXPECT_EQ(2u, stats_->AtomCount());
}

}  // namespace
}  // namespace face
}  // namespace biometrics
}  // namespace android
