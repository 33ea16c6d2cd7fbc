#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "biometrics/face/hardware/nir_camera.h"

namespace android {
namespace biometrics {
namespace face {
namespace testing {

// Serves frame sets from PNG files in a directory, one set per capture, cycling through the sets
// in name order. A set is four files: a common prefix followed by "flood_left.png",
// "flood_right.png", "dot_left.png" and "dot_right.png".
class FakeCamera : public NirCamera {
 public:
  FakeCamera() = default;
  ~FakeCamera() override = default;

  // Rescans the directory and restarts the cycle at the first set. False when the directory
  // cannot be opened or holds no set.
  bool Open(CameraFramerate framerate) override;
  bool Close() override;
  void Cancel() override {}
  // The next set. An entry that is no plain file, or a file that cannot be read as a 640 x 480
  // grey image, makes the frame a camera error (the file is named in the log); without sets the
  // frame says the camera is closed.
  NirFrame CaptureFrame(Debug* debug) override;
  bool UpdateFramerate(CameraFramerate framerate) override;
  CameraFramerate GetFramerate() override { return framerate_; }

  // Appends "/" to a directory that does not end with one.
  void Initialize(std::string dir);

 private:
  std::string dir_;
  std::vector<std::string> prefixes_;
  size_t next_ = 0;
  CameraFramerate framerate_ = CameraFramerate::k60Fps;
};

}  // namespace testing
}  // namespace face
}  // namespace biometrics
}  // namespace android
