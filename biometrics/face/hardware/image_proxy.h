#pragma once

#include <cutils/native_handle.h>
#include <media/NdkImage.h>
#include <pelorin_util/image_buffer.h>

#include <cstdint>
#include <memory>

namespace android {
namespace biometrics {
namespace face {

class SimpleHardwareBuffer;

// One near-infrared image of a frame set: either a camera image, which stays owned by the
// camera's image queue and is valid only while the camera keeps it queued, or an image buffer
// that the proxy owns together with a hardware-buffer copy of its bytes. Consumers reach the
// bytes through the ION descriptor of the image's native handle.
class ImageProxy {
 public:
  using ImageBuffer = ::intelligence::torvane::trust::bressin::ImageBuffer;

  using Kind = int32_t;
  static constexpr Kind kEmpty = 0;
  static constexpr Kind kCameraImage = 1;
  static constexpr Kind kImageBuffer = 2;

  ImageProxy();
  // A camera image; `image` is not owned and never deleted here.
  explicit ImageProxy(const AImage* image);
  // Takes `buffer` and copies its bytes into an owned hardware buffer. When that copy fails (an
  // empty buffer among others) the proxy has no handle.
  explicit ImageProxy(ImageBuffer buffer);
  ImageProxy(ImageProxy&& other);
  // The target gives up whatever it held and takes everything the source held; the source is
  // left empty.
  ImageProxy& operator=(ImageProxy&& other);
  ImageProxy(const ImageProxy&) = delete;
  ImageProxy& operator=(const ImageProxy&) = delete;
  ~ImageProxy();

  Kind kind() const { return kind_; }

  // The owned image bytes; empty for camera images and for empty proxies.
  const ImageBuffer& GetImageBuffer() const;

  // The image's ION descriptor (not duplicated; it lives as long as the image). False when `fd`
  // is null or the image has no handle or no descriptor in it.
  bool GetIonFd(int* fd) const;

  // The native handle of the camera image's hardware buffer, or null (logged) when the image
  // has none.
  static const native_handle_t* GetIonHandleFromAImage(const AImage* image);

 private:
  void Clear();

  Kind kind_ = kEmpty;
  const AImage* image_ = nullptr;
  ImageBuffer buffer_;
  const native_handle_t* handle_ = nullptr;
  ImageBuffer empty_buffer_;
  std::unique_ptr<SimpleHardwareBuffer> owned_buffer_;
};

// The four near-infrared images of one capture and its status.
class NirFrame {
 public:
  // A plain integer so that cameras can pass on whatever status they met.
  using FrameStatus = int32_t;
  static constexpr FrameStatus kFrameSuccess = 1;
  // The capture was cancelled, and so is every later capture until the camera is closed.
  static constexpr FrameStatus kFrameCancelled = 2;
  // Disconnected, in an error state, a failed capture or a laser status that ends the capture.
  static constexpr FrameStatus kFrameCameraError = 3;
  static constexpr FrameStatus kFrameCamerasClosed = 4;
  // Too many invalid frame sets in a row.
  static constexpr FrameStatus kFrameTimedOut = 5;
  // Lasers disabled because the face is too close; recoverable.
  static constexpr FrameStatus kFrameTooClose = 6;
  // Failed validation; the capture loop retries and never returns it.
  static constexpr FrameStatus kFrameInvalid = 7;
  static constexpr FrameStatus kFrameCertificateError = 8;
  static constexpr FrameStatus kFrameSensorCrack = 9;
  // Auto-exposure not converged; the capture loop passes or retries and never returns it.
  static constexpr FrameStatus kFrameNotConverged = 10;

  // Four empty images and no status yet (0, not a success).
  NirFrame() = default;
  NirFrame(NirFrame&& other);
  NirFrame& operator=(NirFrame&& other);
  NirFrame(const NirFrame&) = delete;
  NirFrame& operator=(const NirFrame&) = delete;

  // Four empty images and `status`.
  static NirFrame FromStatus(FrameStatus status);

  bool Success() const { return status == kFrameSuccess; }

  ImageProxy dot_left;
  ImageProxy dot_right;
  ImageProxy flood_left;
  ImageProxy flood_right;
  FrameStatus status = 0;
};

}  // namespace face
}  // namespace biometrics
}  // namespace android
