#pragma once

#include <memory>
#include <string>

#include "biometrics/face/hardware/logical_camera.h"
#include "biometrics/face/testing/FakeCamera.h"

namespace android {
namespace biometrics {
namespace face {
namespace testing {

// Runs the real logical camera (open, capture, validation, retries, statuses, frame-rate
// changes) and swaps in the next PNG set of its own FakeCamera whenever the real camera yields a
// valid frame set.
class FakeLogicalCamera : public LogicalCamera {
 public:
  FakeLogicalCamera();
  explicit FakeLogicalCamera(LogicalCamera::Options options);
  ~FakeLogicalCamera() override;

  void Initialize(std::string dir);
  bool Open(CameraFramerate framerate) override;
  bool Close() override;
  void FillFrame(NirFrame& frame) override;

 private:
  std::unique_ptr<FakeCamera> fake_camera_;
};

}  // namespace testing
}  // namespace face
}  // namespace biometrics
}  // namespace android
