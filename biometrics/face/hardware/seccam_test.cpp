#include "biometrics/face/hardware/seccam.h"

#include <host/log_capture.h>
#include <host/properties.h>
#include <host/temp_dir.h>

#include <memory>

#include <gtest/gtest.h>

#include "sim/trustzone/trustzone.h"

namespace android {
namespace biometrics {
namespace face {
namespace {

using host::trustzone::Call;

constexpr char kTag[] = "BiometricsFace@1.0-Seccam";

class SecCamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests expect exact start and shutdown counts, so each begins from a reset simulation.
    host::trustzone::Reset();
    ASSERT_TRUE(host::trustzone::WriteAppImage(dir_.File("wexlomar.mbn"), "wexlomar", true));
    ASSERT_TRUE(
        host::trustzone::WriteAppImage(dir_.File("seccamdemo64.mbn"), "seccamdemo64", true));
  }
  void TearDown() override {
    // Objects local to the test body are already destroyed here, so their destructors must have
    // given back every handle.
    EXPECT_EQ(0u, host::trustzone::OpenHandleCount());
    host::trustzone::Reset();
  }

  static bool BothLoaded() {
    return host::trustzone::IsLoaded("wexlomar") && host::trustzone::IsLoaded("seccamdemo64");
  }

  host::TemporaryDirectory dir_{"seccam"};
};

TEST_F(SecCamTest, SecureCameraPropertyStartsAppsWithTheObject) {
  {
    // Set before the object is made, because the constructor reads the property to decide whether
    // to start the applications.
    host::ScopedProperty secure("vendor.pelorin.use_secure_camera", "true");
    SecCam seccam(dir_.path());
    EXPECT_TRUE(BothLoaded());
    EXPECT_EQ(1, host::trustzone::Bandwidth("seccamdemo64"));
  }
  // The destructor shuts both down.
  EXPECT_FALSE(host::trustzone::IsLoaded("wexlomar"));
  EXPECT_FALSE(host::trustzone::IsLoaded("seccamdemo64"));
  EXPECT_EQ(1, host::trustzone::ShutdownCount("wexlomar"));
  EXPECT_EQ(1, host::trustzone::ShutdownCount("seccamdemo64"));

  host::ScopedProperty insecure("vendor.pelorin.use_secure_camera", "false");
  SecCam idle(dir_.path());
  // This 1 comes from the first object; constructing `idle` added no start.
  EXPECT_EQ(1, host::trustzone::StartCount("wexlomar"));
  EXPECT_FALSE(host::trustzone::IsLoaded("wexlomar"));
}

TEST_F(SecCamTest, SecondStartWithAppsLoadedStartsNothing) {
  host::ScopedProperty insecure("vendor.pelorin.use_secure_camera", "false");
  SecCam seccam(dir_.path());
  ASSERT_TRUE(seccam.StartApp());
  ASSERT_TRUE(seccam.StartApp());
  EXPECT_EQ(1, host::trustzone::StartCount("wexlomar"));
  EXPECT_EQ(1, host::trustzone::StartCount("seccamdemo64"));
  seccam.ShutdownApp();
  EXPECT_FALSE(BothLoaded());
  seccam.ShutdownApp();  // nothing left to stop
  // Still 1, because the second shutdown returned before reaching the library.
  EXPECT_EQ(1, host::trustzone::ShutdownCount("wexlomar"));
}

TEST_F(SecCamTest, UnloadedAppsAreReloaded) {
  host::ScopedProperty insecure("vendor.pelorin.use_secure_camera", "false");
  SecCam seccam(dir_.path());
  ASSERT_TRUE(seccam.StartApp());
  host::trustzone::UnloadApp("seccamdemo64");
  host::ScopedLogCapture log;
  ASSERT_TRUE(seccam.StartApp());
  EXPECT_TRUE(log.Contains("secure apps were unloaded, reloading...", kTag));
  EXPECT_TRUE(BothLoaded());
  // Only seccamdemo64 was unloaded, yet both counts rise to 2, because the pair is restarted as a
  // whole.
  EXPECT_EQ(2, host::trustzone::StartCount("wexlomar"));
  EXPECT_EQ(2, host::trustzone::StartCount("seccamdemo64"));
  // The stale handle was released along with the live one.
  EXPECT_EQ(2u, host::trustzone::OpenHandleCount());
}

TEST_F(SecCamTest, FailedSeccamdemoShutsWexlomarDown) {
  host::ScopedProperty insecure("vendor.pelorin.use_secure_camera", "false");
  SecCam seccam(dir_.path());
  // The failure is tied to seccamdemo64, which starts second, so wexlomar is already loaded and
  // has to be shut down again.
  host::trustzone::FailNextCall(Call::kStartApp, -1, "seccamdemo64");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(seccam.StartApp());
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(host::trustzone::IsLoaded("wexlomar"));
  EXPECT_EQ(0u, host::trustzone::OpenHandleCount());
  // The next open tries both again.
  ASSERT_TRUE(seccam.StartApp());
  EXPECT_TRUE(BothLoaded());
}

TEST_F(SecCamTest, FailedWexlomarIsLogged) {
  host::ScopedProperty insecure("vendor.pelorin.use_secure_camera", "false");
  SecCam seccam(dir_.path());
  // -7 must reach the log unchanged; in the expected text the first dash belongs to the message
  // and the second is the minus sign.
  host::trustzone::FailNextCall(Call::kStartApp, -7, "wexlomar");
  host::ScopedLogCapture log;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(seccam.StartApp());
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(log.Contains("Unable to load wexlomar - -7", kTag));
  // The failed first start returns before the second application is tried.
  EXPECT_EQ(0, host::trustzone::StartCount("seccamdemo64"));
}

}  // namespace
}  // namespace face
}  // namespace biometrics
}  // namespace android
