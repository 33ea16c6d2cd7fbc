#pragma once

#include <cstdint>

#include "biometrics/face/hardware/image_proxy.h"

namespace android {
namespace biometrics {
namespace face {

class Debug;

// The two frame rates a camera runs at; each value is the rate itself, in frames per second.
// Authentication opens the camera at 60, enrollment at 30, and the attempt pacer idles an open
// camera at 30 between attempts.
enum class CameraFramerate : int32_t {
  k30Fps = 30,
  k60Fps = 60,
};

// The near-infrared camera the service holds: opened at a frame rate before an operation, one
// synchronised frame set per `CaptureFrame`, closed when the operation ends. `Cancel` may come
// from another thread; everything else runs on the operation's thread.
//
// The order of the virtual operations is part of the interface; keep it.
class NirCamera {
 public:
  virtual ~NirCamera() {}
  // True when the camera is open, also when it already was.
  virtual bool Open(CameraFramerate framerate) = 0;
  virtual bool Close() = 0;
  // Wakes and ends a capture that is waiting. A cancelled camera answers every later capture
  // with kFrameCancelled until it is closed and opened again.
  virtual void Cancel() = 0;
  virtual NirFrame CaptureFrame(Debug* debug) = 0;
  virtual bool UpdateFramerate(CameraFramerate framerate) = 0;
  virtual CameraFramerate GetFramerate() = 0;
};

}  // namespace face
}  // namespace biometrics
}  // namespace android
