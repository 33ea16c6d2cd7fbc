// Sends the real camera and a fake one through the same life cycle: opening and closing run the
// base class first and reach the fake only if that succeeded. A frame fill lets the base class do
// its own fill, then hands the caller the fake's capture instead.
#define LOG_TAG "BiometricsFace@1.0"

#include "biometrics/face/testing/fake_logical_camera.h"

#include <android-base/logging.h>

#include <utility>

#include "biometrics/face/debug/debug.h"

namespace android {
namespace biometrics {
namespace face {
namespace testing {

FakeLogicalCamera::FakeLogicalCamera() : FakeLogicalCamera(LogicalCamera::Options()) {}

FakeLogicalCamera::FakeLogicalCamera(LogicalCamera::Options options)
    : LogicalCamera(std::move(options)), fake_camera_(std::make_unique<FakeCamera>()) {}

FakeLogicalCamera::~FakeLogicalCamera() { fake_camera_.reset(); }

void FakeLogicalCamera::Initialize(std::string dir) {
  // Both constructors create the fake, so this stops the process only when that rule is broken.
  CHECK(fake_camera_);
  fake_camera_->Initialize(std::move(dir));
}

bool FakeLogicalCamera::Open(CameraFramerate framerate) {
  if (!LogicalCamera::Open(framerate)) {
    LOG(ERROR) << "Failed to open the logical camera.";
    return false;
  }
  if (!fake_camera_->Open(framerate)) {
    LOG(ERROR) << "Failed to open the fake camera.";
    return false;
  }
  return true;
}

bool FakeLogicalCamera::Close() {
  if (!LogicalCamera::Close()) {
    LOG(ERROR) << "Failed to close the logical camera.";
    return false;
  }
  if (!fake_camera_->Close()) {
    LOG(ERROR) << "Failed to close the fake camera.";
    return false;
  }
  return true;
}

void FakeLogicalCamera::FillFrame(NirFrame& frame) {
  {
    // The real images stay queued in the real camera; the scratch proxies only refer to them.
    NirFrame scratch;
    LogicalCamera::FillFrame(scratch);
  }
  Debug debug("inject");
  // By now the scratch frame is destroyed, so the caller's frame is assigned from the fake's
  // capture alone.
  frame = fake_camera_->CaptureFrame(&debug);
}

}  // namespace testing
}  // namespace face
}  // namespace biometrics
}  // namespace android
