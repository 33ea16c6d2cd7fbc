#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "biometrics/face/hardware/camera_helper.h"
#include "biometrics/face/hardware/nir_camera.h"

namespace android {
namespace biometrics {
namespace face {

// The capture loop of the cameras built on CameraHelper objects: starts the repeating capture,
// waits for a complete frame set, validates it, retries invalid or not yet converged sets with
// fixed limits, and fills the frame.
class BaseNativeCamera : public NirCamera {
 public:
  void Cancel() override;
  NirFrame CaptureFrame(Debug* debug) override;
  bool UpdateFramerate(CameraFramerate framerate) override;
  // The rate last requested; 30 while closed.
  CameraFramerate GetFramerate() override;

  // At least one entry; an empty pointer means the camera is closed.
  virtual std::vector<std::shared_ptr<CameraHelper>> GetActiveCameraHelpers() = 0;
  // Moves the validated images into the frame's four slots.
  virtual void FillFrame(NirFrame& frame) = 0;

  uint32_t frame_attempts() const { return frame_attempts_; }
  uint32_t dropped_frames() const { return dropped_frames_; }

 protected:
  // Invalid sets in a row that are retried; the next one ends the capture.
  static constexpr uint32_t kMaxInvalidFrames = 20;
  // Unconverged sets (since the last close) after which every unconverged set passes.
  static constexpr uint32_t kMaxUnconvergedFrames = 9;

  uint32_t frame_attempts_ = 0;
  uint32_t unconverged_count_ = 0;
  uint32_t dropped_frames_ = 0;

  // Guards the helper list of the concrete camera: Open and Close write it on the operation
  // thread while Cancel reads it on the cancelling thread.
  std::recursive_mutex helpers_mutex_;
};

}  // namespace face
}  // namespace biometrics
}  // namespace android
