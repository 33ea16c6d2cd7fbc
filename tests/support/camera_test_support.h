#pragma once

// Test support of the camera tests: a rig installed behind the host camera NDK, the properties a
// camera test runs with, and reading images back the way the co-processor does.

#include <host/camera_provider.h>
#include <host/descriptors.h>
#include <host/hardware_buffer.h>
#include <host/properties.h>

#include <unistd.h>

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "biometrics/face/hardware/image_proxy.h"
#include "sim/camera/camera_rig.h"
#include "sim/nir_images/nir_images.h"

namespace android {
namespace biometrics {
namespace face {

// The bytes a consumer of the image's descriptor reads; empty when it has none.
inline std::vector<uint8_t> ReadImage(const ImageProxy& image) {
  int fd = -1;
  if (!image.GetIonFd(&fd)) return {};
  std::vector<uint8_t> bytes(host::kNirImageSize);
  if (pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return {};
  return bytes;
}

class RigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_->SetClock(host::camera::CameraRig::Clock::kLockstep);
    rig_->SetScene(scene_);
    ASSERT_TRUE(host::RenderNirImageSet(scene_, &expected_));
    live_before_ = host::camera::GetLiveObjects();
    buffers_before_ = host::LiveHardwareBufferCount();
    descriptors_before_ = host::OpenDescriptorCount();
  }

  // Nothing of the NDK, no buffer and no descriptor is left once every camera is gone.
  void ExpectNothingLeaked() {
    EXPECT_EQ(host::camera::GetLiveObjects(), live_before_);
    EXPECT_EQ(host::LiveHardwareBufferCount(), buffers_before_);
    EXPECT_EQ(host::OpenDescriptorCount(), descriptors_before_);
  }

  host::ScopedProperty insecure_{"vendor.pelorin.use_secure_camera", "false"};
  host::ScopedProperty build_{"ro.build.type", "userdebug"};
  host::camera::ScopedCameraRig rig_;
  host::NirScene scene_{/*identity=*/7, /*pan=*/5.0f, /*tilt=*/-3.0f, /*session=*/2};
  host::NirImageSet expected_;
  host::camera::LiveObjects live_before_;
  size_t buffers_before_ = 0;
  size_t descriptors_before_ = 0;
};

}  // namespace face
}  // namespace biometrics
}  // namespace android
