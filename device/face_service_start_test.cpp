#include "device/face_service.h"

#include <host/hidl.h>
#include <host/log_capture.h>
#include <host/temp_dir.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace host {
namespace device {
namespace {

using android::biometrics::face::NirCamera;
using android::hardware::biometrics::face::V1_0::IBiometricsFace;

class FaceServiceStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    device_ = SimulatedDevice::Boot(DeviceOptions(), &error);
    ASSERT_NE(device_, nullptr) << error;
  }

  // A service whose start-up takes `delay` before it registers (the camera is made first).
  static FaceServiceOptions SlowStart(std::chrono::milliseconds delay) {
    FaceServiceOptions options;
    options.wrap_camera = [delay](std::unique_ptr<NirCamera> camera) {
      std::this_thread::sleep_for(delay);
      return camera;
    };
    return options;
  }

  TemporaryDirectory data_{"face_service_start"};
  std::unique_ptr<SimulatedDevice> device_;
};

// Start waits for the registration itself. A start that polled getService would look the
// service up (and log that it is missing) every time a lookup's wait ran out during the slow
// start-up.
TEST_F(FaceServiceStartTest, ReturnsOnceTheServiceRegisteredWithoutLookingItUp) {
  const std::chrono::milliseconds delay = 3 * hidl::GetServiceTimeout();
  ScopedLogCapture log;
  const auto started = std::chrono::steady_clock::now();
  std::string error;
  std::unique_ptr<FaceService> service =
      FaceService::Start(device_.get(), data_.path(), &error, SlowStart(delay));
  ASSERT_NE(service, nullptr) << error;
  EXPECT_GE(std::chrono::steady_clock::now() - started, delay);
  EXPECT_TRUE(hidl::IsRegistered(IBiometricsFace::descriptor, "default"));
  EXPECT_EQ(service->exit_code(), -1);
  EXPECT_FALSE(log.Contains(std::string("getService: ") + IBiometricsFace::descriptor));
  EXPECT_NE(service->Client(), nullptr);
}

// A service that ends without registering, or takes longer than the bound, is reported; it is
// stopped whatever stage of its start-up it reached, what it left behind is gone, and the next
// start on the same device comes up.
TEST_F(FaceServiceStartTest, ReportsAServiceThatEndedOrDidNotRegisterInTime) {
  FaceServiceOptions ends;
  ends.wrap_camera = [](std::unique_ptr<NirCamera> camera) {
    hidl::FailNextRegistrations(1);  // the service's own registration, which follows
    return camera;
  };
  FaceServiceOptions late = SlowStart(std::chrono::milliseconds(300));
  late.start_timeout = std::chrono::milliseconds(20);
  // Stopped at once, the service may not even have configured its pool yet.
  FaceServiceOptions no_wait;
  no_wait.start_timeout = std::chrono::milliseconds(0);
  const struct {
    const char* name;
    FaceServiceOptions options;
    std::string error;
  } cases[] = {
      {"no wait", no_wait, "the face service did not register within 0 ms"},
      {"ended", ends, "the face service ended before it started (exit code 1)"},
      {"late", late, "the face service did not register within 20 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_EQ(FaceService::Start(device_.get(), data_.path(), &error, c.options), nullptr);
    EXPECT_EQ(error, c.error);
    // A service that registered after its shutdown does not stay behind.
    EXPECT_FALSE(hidl::IsRegistered(IBiometricsFace::descriptor, "default"));
  }
  std::string error;
  std::unique_ptr<FaceService> service = FaceService::Start(device_.get(), data_.path(), &error);
  ASSERT_NE(service, nullptr) << error;
  EXPECT_NE(service->Client(), nullptr);
}

}  // namespace
}  // namespace device
}  // namespace host
