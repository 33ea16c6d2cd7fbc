#pragma once

#include <camera/NdkCameraManager.h>
#include <camera/NdkCameraMetadata.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "biometrics/face/hardware/base_native_camera.h"
#include "biometrics/face/hardware/camera_helper.h"
#include "biometrics/face/hardware/seccam.h"

namespace android {
namespace biometrics {
namespace face {

// The production camera: the front near-infrared logical camera "2" with its physical cameras
// "6" (left) and "7" (right).
class LogicalCamera : public BaseNativeCamera {
 public:
  static constexpr int kLogicalCameraId = 2;
  static constexpr int kLeftCameraId = 6;
  static constexpr int kRightCameraId = 7;
  static constexpr int kRequestCount = 4;

  struct Options {
    // Directory of the secure-camera application images.
    std::string trustzone_image_directory = "/vendor/firmware";
    std::chrono::milliseconds await_timeout = CameraHelper::kDefaultAwaitTimeout;
  };

  LogicalCamera();
  explicit LogicalCamera(Options options);
  ~LogicalCamera() override;

  bool Open(CameraFramerate framerate) override;
  // Always true.
  bool Close() override;

  // One entry: the helper, or an empty pointer while closed.
  std::vector<std::shared_ptr<CameraHelper>> GetActiveCameraHelpers() override;
  // Camera images of the two oldest queued frames of each camera. They stay valid until the next
  // capture pass or Close.
  void FillFrame(NirFrame& frame) override;

 private:
  void BuildCaches();

  const Options options_;
  SecCam seccam_;
  std::shared_ptr<LogicalCameraHelper> helper_;
  ACameraIdList* camera_id_list_ = nullptr;
  ACameraMetadata* characteristics_ = nullptr;
};

}  // namespace face
}  // namespace biometrics
}  // namespace android
