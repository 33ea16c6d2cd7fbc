// The client library is missing (or, with FACE_PARTIAL_QSEECOM, lacks its functions): every
// user of it fails in order.
#include <host/log_capture.h>
#include <host/properties.h>
#include <host/temp_dir.h>

#include <gtest/gtest.h>

#include "biometrics/face/hardware/seccam.h"
#include "biometrics/face/hardware/trustzone.h"

namespace android {
namespace biometrics {
namespace face {
namespace {

#ifdef FACE_PARTIAL_QSEECOM
// The tests below are shared by both builds; only the suite name and the expected message differ.
#define MISSING_SUITE TrustZonePartialTest
constexpr char kExpected[] = "Failed to resolve symbol(s) against qseecom library";
#else
#define MISSING_SUITE TrustZoneMissingTest
constexpr char kExpected[] = "Failed to load qseecom library";
#endif

TEST(MISSING_SUITE, LoadFails) {
  host::ScopedLogCapture log;
  QSEEComAPI api;
  EXPECT_FALSE(LoadQseeCom(&api));
  EXPECT_TRUE(log.Contains(kExpected, "BiometricsFace@1.0-Autocal"));
#ifdef FACE_PARTIAL_QSEECOM
  EXPECT_NE(nullptr, api.handle);  // the library stays open
  // A partial library leaves a mixed table: what was found is kept, what is missing is null.
  EXPECT_NE(nullptr, api.start_app);
  EXPECT_EQ(nullptr, api.start_app_v2);
#else
  EXPECT_EQ(nullptr, api.handle);
#endif
  EXPECT_FALSE(CheckAppExistence(&api, nullptr, "autocal"));
  QSEECom_handle* handle = nullptr;
  testing::internal::CaptureStderr();
  // The arguments pass the other checks, so the failure comes from the null function pointers,
  // before the path is opened.
  EXPECT_LT(StartTrustZoneApp(&api, &handle, "autocal", "/nonexistent", 0), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(nullptr, handle);
}

TEST(MISSING_SUITE, SecCamCannotStart) {
  host::ScopedProperty secure("vendor.pelorin.use_secure_camera", "true");
  host::TemporaryDirectory dir("seccam");
  SecCam seccam(dir.path());
  host::ScopedLogCapture log;
  // The capture starts after the constructor, so the message has to be logged by StartApp()
  // itself, which must turn the failed load into false.
  EXPECT_FALSE(seccam.StartApp());
  EXPECT_TRUE(log.Contains(kExpected));
}

}  // namespace
}  // namespace face
}  // namespace biometrics
}  // namespace android
