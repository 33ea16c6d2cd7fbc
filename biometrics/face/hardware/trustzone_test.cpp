/*
 * Exercises LoadQseeCom, StartTrustZoneApp and CheckAppExistence against a simulated TrustZone
 * that is driven through free functions, which is why Reset brackets each test. The fixture loads
 * the library and writes a 64-bit image; a test then swaps the image, injects a failing call or
 * passes another path. The checks combine the return value, the handle, the stderr and log text
 * and the simulator's own counters. TearDown adds a descriptor balance, so a path that leaves the
 * image file open fails even when its own expectations hold.
 */
#include "biometrics/face/hardware/trustzone.h"

#include <host/descriptors.h>
#include <host/log_capture.h>
#include <host/temp_dir.h>

#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/trustzone/trustzone.h"

namespace android {
namespace biometrics {
namespace face {
namespace {

using host::trustzone::Call;

constexpr char kTag[] = "BiometricsFace@1.0-Autocal";

class TrustZoneTest : public ::testing::Test {
 protected:
  // The descriptor count is taken last, so whatever loading the library and writing the image
  // leave open belongs to the baseline.
  void SetUp() override {
    host::trustzone::Reset();
    ASSERT_TRUE(LoadQseeCom(&api_));
    image_ = dir_.File("wexlomar.mbn");
    ASSERT_TRUE(host::trustzone::WriteAppImage(image_, "wexlomar", true));
    fds_before_ = host::OpenDescriptorCount();
  }
  void TearDown() override {
    // Compared before Reset, so that the clean-up cannot hide a descriptor the test left open.
    EXPECT_EQ(fds_before_, host::OpenDescriptorCount());
    host::trustzone::Reset();
  }

  // Reads `image_` at call time: a test that rewrites that file changes what is started here,
  // while the requested name stays the same.
  int Start(QSEECom_handle** handle, int sb_size = 64) {
    return StartTrustZoneApp(&api_, handle, "wexlomar", image_.c_str(), sb_size);
  }

  host::TemporaryDirectory dir_{"trustzone"};
  QSEEComAPI api_;
  std::string image_;
  size_t fds_before_ = 0;
};

TEST_F(TrustZoneTest, StartsAppWithSharedBufferAndHighBandwidth) {
  QSEECom_handle* handle = nullptr;
  ASSERT_EQ(0, Start(&handle, 3096));
  ASSERT_NE(nullptr, handle);
  EXPECT_NE(nullptr, handle->ion_sbuffer);
  EXPECT_TRUE(host::trustzone::IsLoaded("wexlomar"));
  EXPECT_EQ(1, host::trustzone::Bandwidth("wexlomar"));
  EXPECT_TRUE(CheckAppExistence(&api_, handle, "wexlomar"));
  EXPECT_FALSE(CheckAppExistence(&api_, handle, "seccamdemo64"));

  // shutdown_app takes the address of the handle and nulls it, so the last existence check below
  // runs with a null handle.
  ASSERT_EQ(0, api_.shutdown_app(&handle));
  EXPECT_EQ(nullptr, handle);
  EXPECT_FALSE(CheckAppExistence(&api_, handle, "wexlomar"));
}

TEST_F(TrustZoneTest, CheckAppExistenceWithoutLibraryIsFalse) {
  EXPECT_FALSE(CheckAppExistence(nullptr, nullptr, "wexlomar"));
  // Default member initializers leave the function pointers null, so this covers an API struct
  // that was never loaded, next to the null struct above.
  QSEEComAPI empty;
  EXPECT_FALSE(CheckAppExistence(&empty, nullptr, "wexlomar"));
}

TEST_F(TrustZoneTest, MissingImageReturnsNegativeDescriptor) {
  host::ScopedLogCapture log;
  QSEECom_handle* handle = nullptr;
  const std::string missing = dir_.File("absent.mbn");
  testing::internal::CaptureStderr();
  EXPECT_LT(StartTrustZoneApp(&api_, &handle, "wexlomar", missing.c_str(), 0), 0);
  // Error 2 is ENOENT. The stderr and log texts differ in punctuation, so each is matched
  // separately.
  EXPECT_EQ("Cannot open file " + missing + ", errno = 2\n",
            testing::internal::GetCapturedStderr());
  EXPECT_TRUE(log.Contains("Cannot open file " + missing + " errno = 2", kTag));
  EXPECT_EQ(nullptr, handle);
  EXPECT_EQ(0, host::trustzone::StartCount("wexlomar"));
}

TEST_F(TrustZoneTest, AppNotMarked64BitIsShutDown) {
  ASSERT_TRUE(host::trustzone::WriteAppImage(image_, "wexlomar", false));
  host::ScopedLogCapture log;
  QSEECom_handle* handle = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, Start(&handle));
  EXPECT_EQ("app wexlomar is not marked as secure 64 bit\n",
            testing::internal::GetCapturedStderr());
  EXPECT_TRUE(log.Contains("Error - app wexlomar  is not marked as 64 bit", kTag));
  EXPECT_EQ(nullptr, handle);
  // One start and nothing loaded shows the order: the 64-bit mark is examined only after the app
  // has started, and the app is then shut down again.
  EXPECT_EQ(1, host::trustzone::StartCount("wexlomar"));
  EXPECT_FALSE(host::trustzone::IsLoaded("wexlomar"));
  EXPECT_EQ(0u, host::trustzone::OpenHandleCount());
}

TEST_F(TrustZoneTest, FailedBandwidthStillStarts) {
  // A bandwidth failure is only reported: the start still returns 0 with a usable handle, and the
  // simulator's bandwidth stays at -1.
  host::trustzone::FailNextCall(Call::kSetBandwidth, -22);
  host::ScopedLogCapture log;
  QSEECom_handle* handle = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, Start(&handle));
  EXPECT_EQ("error setting bandwidth to high: -22\n", testing::internal::GetCapturedStderr());
  EXPECT_TRUE(log.Contains("Error setting bandwidth to high: -22", kTag));
  EXPECT_NE(nullptr, handle);
  EXPECT_EQ(-1, host::trustzone::Bandwidth("wexlomar"));
}

TEST_F(TrustZoneTest, FailedStartAndAppInfoAreReturned) {
  struct Case {
    Call call;
    int result;
    const char* log_line;
    const char* stderr_line;
  };
  // The second case fails after the app has started, so it also covers the shutdown on that path.
  // The two messages differ in capitalization between log and stderr.
  const Case cases[] = {
      {Call::kStartApp, -12, "Error starting app wexlomar: -12", "Error starting app wexlomar: -12\n"},
      {Call::kGetAppInfo, -5, "Error getting app info: -5", "error getting app info: -5\n"},
  };
  for (const Case& c : cases) {
    host::trustzone::FailNextCall(c.call, c.result);
    host::ScopedLogCapture log;
    QSEECom_handle* handle = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.result, Start(&handle));
    EXPECT_EQ(c.stderr_line, testing::internal::GetCapturedStderr());
    EXPECT_TRUE(log.Contains(c.log_line, kTag));
    EXPECT_EQ(nullptr, handle);
    // Nothing stays loaded without a handle to stop it.
    EXPECT_FALSE(host::trustzone::IsLoaded("wexlomar"));
  }
}

TEST_F(TrustZoneTest, ImageOfAnotherAppFailsTheStart) {
  // The file is a well-formed image, but for a different name than the one Start asks for.
  ASSERT_TRUE(host::trustzone::WriteAppImage(image_, "seccamdemo64", true));
  QSEECom_handle* handle = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_LT(Start(&handle), 0);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("Error starting app"));
  EXPECT_EQ(nullptr, handle);
}

// A file that reports more bytes than it holds (sysfs attributes report a page) must not start
// an application from a partly filled buffer.
TEST_F(TrustZoneTest, ShortImageReadFailsTheStart) {
  const char* kShortFile = "/sys/devices/system/cpu/online";
  std::ifstream probe(kShortFile);
  if (!probe) GTEST_SKIP() << kShortFile << " is not available";
  host::ScopedLogCapture log;
  QSEECom_handle* handle = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, StartTrustZoneApp(&api_, &handle, "wexlomar", kShortFile, 0));
  EXPECT_EQ(std::string("Reading from image ") + kShortFile + " failed\n",
            testing::internal::GetCapturedStderr());
  EXPECT_TRUE(log.Contains(std::string("Reading from image ") + kShortFile + " failed.", kTag));
  // A count of 0 shows that the short read was noticed before any start call was made.
  EXPECT_EQ(0, host::trustzone::StartCount("wexlomar"));
}

}  // namespace
}  // namespace face
}  // namespace biometrics
}  // namespace android
