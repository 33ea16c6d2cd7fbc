// Auto-calibration in a process where the solver library cannot be found.
#include <host/log_capture.h>

#include <gtest/gtest.h>

#include "tests/support/autocal_test_support.h"

namespace android {
namespace biometrics {
namespace face {
namespace {

using testing_support::DrawSet;
using testing_support::FrameOf;

class AutocalNoSolverTest : public testing_support::AutocalFixture {};

TEST_F(AutocalNoSolverTest, SplitRunCannotSucceedWithoutTheSolver) {
  host::ScopedLogCapture log;
  AutoCalibration* autocal = Loaded();
  EXPECT_TRUE(log.Contains("Failed to load candrel library"));
  EXPECT_FALSE(log.Contains("Loaded libcandrel."));
  NirFrame frame = FrameOf(DrawSet());
  {
    host::ScopedProperty split("persist.vendor.pelorin.split_autocal", "true");
    EXPECT_FALSE(autocal->Start(&frame)->WaitForResult());
    EXPECT_TRUE(log.Contains("Autocal solver is not loaded"));
  }
  // The application solves a full run on its own.
  host::ScopedProperty whole("persist.vendor.pelorin.split_autocal", "false");
  EXPECT_TRUE(autocal->Start(&frame)->WaitForResult());
}

}  // namespace
}  // namespace face
}  // namespace biometrics
}  // namespace android
