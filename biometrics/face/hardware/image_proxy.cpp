// Gives the images of a frame set one form, a native handle whose first descriptor a consumer can
// read, whether the bytes came from a camera image or an image buffer. The constructors check the
// shape first and then fill the handle, which belongs either to the camera image's hardware buffer
// or to the copy the proxy owns. A refused image keeps its kind but gets no handle, so GetIonFd is
// where a caller learns whether there is anything to read. Moves pass the handle and its owner on
// together.
#define LOG_TAG "ImageProxy@1.0"

#include "biometrics/face/hardware/image_proxy.h"

#include <android-base/logging.h>
#include <vndk/hardware_buffer.h>

#include <utility>

#include "biometrics/face/hardware/simple_hardware_buffer.h"

namespace android {
namespace biometrics {
namespace face {

ImageProxy::ImageProxy() = default;

namespace {

// Every consumer reads 640 x 480 grey bytes through the descriptor; an image of another shape
// handed on would be read as that and misread.
constexpr int32_t kFrameWidth = 640;
constexpr int32_t kFrameHeight = 480;

}  // namespace

ImageProxy::ImageProxy(const AImage* image) : kind_(kCameraImage), image_(image) {
  int32_t width = 0;
  int32_t height = 0;
  int32_t format = 0;
  // The queries stop at the first failure, so the message below can show 0 for values that were
  // never asked for.
  if (image != nullptr &&
      (AImage_getWidth(image, &width) != AMEDIA_OK || AImage_getHeight(image, &height) != AMEDIA_OK ||
       AImage_getFormat(image, &format) != AMEDIA_OK || width != kFrameWidth ||
       height != kFrameHeight || format != AIMAGE_FORMAT_Y8)) {
    LOG(ERROR) << "Refusing a camera image of " << width << " x " << height << ", format 0x" << std::hex
               << format << std::dec << ": frames carry 640 x 480 Y8 images.";
    return;
  }
  handle_ = GetIonHandleFromAImage(image);
}

ImageProxy::ImageProxy(ImageBuffer buffer) : kind_(kImageBuffer), buffer_(std::move(buffer)) {
  // An empty buffer is let through here and ends without a handle in the copy step, so it is not
  // logged as a wrong shape.
  if (!buffer_.empty() && (buffer_.Width() != static_cast<unsigned>(kFrameWidth) ||
                           buffer_.Height() != static_cast<unsigned>(kFrameHeight))) {
    LOG(ERROR) << "Refusing an image of " << buffer_.Width() << " x " << buffer_.Height()
               << ": frames carry 640 x 480 images.";
    return;
  }
  owned_buffer_ =
      std::make_unique<SimpleHardwareBuffer>(buffer_.Data(), buffer_.SizeInBytes());
  handle_ = owned_buffer_->GetHandle();
}

ImageProxy::ImageProxy(ImageProxy&& other) : ImageProxy() { *this = std::move(other); }

ImageProxy& ImageProxy::operator=(ImageProxy&& other) {
  if (this == &other) return *this;
  // Whatever the target held goes, whatever the kinds: a stale handle would hand out a
  // descriptor the proxy no longer stands for.
  kind_ = other.kind_;
  image_ = other.image_;
  buffer_ = std::move(other.buffer_);
  // The raw pointer stays valid because moving the unique_ptr below hands over the same
  // SimpleHardwareBuffer object.
  handle_ = other.handle_;
  owned_buffer_ = std::move(other.owned_buffer_);
  // Kind, image and handle are plain values that a move leaves unchanged, so the source has to be
  // reset explicitly.
  other.Clear();
  return *this;
}

ImageProxy::~ImageProxy() = default;

void ImageProxy::Clear() {
  kind_ = kEmpty;
  image_ = nullptr;
  buffer_ = ImageBuffer();
  handle_ = nullptr;
  owned_buffer_.reset();
}

const ImageProxy::ImageBuffer& ImageProxy::GetImageBuffer() const {
  if (kind_ == kCameraImage || kind_ == kImageBuffer) return buffer_;
  return empty_buffer_;
}

bool ImageProxy::GetIonFd(int* fd) const {
  if (fd == nullptr || handle_ == nullptr || handle_->numFds < 1) return false;
  // An unfilled descriptor slot holds -1; that is no descriptor either.
  if (handle_->data[0] < 0) return false;
  *fd = handle_->data[0];
  return true;
}

const native_handle_t* ImageProxy::GetIonHandleFromAImage(const AImage* image) {
  AHardwareBuffer* buffer = nullptr;
  if (AImage_getHardwareBuffer(image, &buffer) != AMEDIA_OK || buffer == nullptr) {
    LOG(ERROR) << "Could not extract hardware buffer from AImage.";
    return nullptr;
  }
  // The handle is borrowed from the image's buffer and must not be closed or freed by the caller.
  return AHardwareBuffer_getNativeHandle(buffer);
}

NirFrame::NirFrame(NirFrame&& other) { *this = std::move(other); }

NirFrame& NirFrame::operator=(NirFrame&& other) {
  if (this == &other) return *this;
  dot_left = std::move(other.dot_left);
  dot_right = std::move(other.dot_right);
  flood_left = std::move(other.flood_left);
  flood_right = std::move(other.flood_right);
  // The status is copied, so a moved-from frame keeps its old status although its images are
  // empty.
  status = other.status;
  return *this;
}

NirFrame NirFrame::FromStatus(FrameStatus status) {
  NirFrame frame;
  frame.status = status;
  return frame;
}

}  // namespace face
}  // namespace biometrics
}  // namespace android
