/*
 * Implements the NDK's AImage calls over a struct that pairs a hardware buffer with its size,
 * format and timestamp. NewAImage takes over the buffer reference and AImage_delete gives it up,
 * to the image's reader if it has one. The getters reject null arguments and copy out stored
 * fields; pixel access locks the buffer on first use and keeps it locked until the image is
 * deleted.
 */
#include <media/NdkImage.h>

#include <host/ndk_image.h>

#include <new>

#include "camera_internal.h"

using host::camera::internal::Count;
using host::camera::internal::Kind;

namespace host {

// Takes the caller's buffer reference even when it fails, so the caller must not release it
// afterwards. The buffer may be null; buffer and pixel access then report
// AMEDIA_ERROR_UNSUPPORTED.
AImage* NewAImage(AHardwareBuffer* buffer, int32_t width, int32_t height, int32_t format,
                  int64_t timestamp_ns) {
  AImage* image = new (std::nothrow) AImage();
  // The image was to own the buffer; without the image nobody would release it.
  if (image == nullptr) {
    AHardwareBuffer_release(buffer);
    return nullptr;
  }
  image->buffer = buffer;
  image->width = width;
  image->height = height;
  image->format = format;
  image->timestamp_ns = timestamp_ns;
  Count(Kind::kImage, 1);
  return image;
}

}  // namespace host

extern "C" {

void AImage_delete(AImage* image) {
  if (image == nullptr) return;
  // A set cpu_address means AImage_getPlaneData left the buffer locked; the lock must end before
  // the buffer goes back to its reader or is released.
  if (image->cpu_address != nullptr) AHardwareBuffer_unlock(image->buffer, nullptr);
  if (image->reader != nullptr) {
    host::camera::internal::ReturnBuffer(image->reader, image->buffer);
  } else {
    AHardwareBuffer_release(image->buffer);
  }
  delete image;
  Count(Kind::kImage, -1);
}

media_status_t AImage_getWidth(const AImage* image, int32_t* width) {
  if (image == nullptr || width == nullptr) return AMEDIA_ERROR_INVALID_PARAMETER;
  *width = image->width;
  return AMEDIA_OK;
}

media_status_t AImage_getHeight(const AImage* image, int32_t* height) {
  if (image == nullptr || height == nullptr) return AMEDIA_ERROR_INVALID_PARAMETER;
  *height = image->height;
  return AMEDIA_OK;
}

media_status_t AImage_getFormat(const AImage* image, int32_t* format) {
  if (image == nullptr || format == nullptr) return AMEDIA_ERROR_INVALID_PARAMETER;
  *format = image->format;
  return AMEDIA_OK;
}

media_status_t AImage_getTimestamp(const AImage* image, int64_t* timestampNs) {
  if (image == nullptr || timestampNs == nullptr) return AMEDIA_ERROR_INVALID_PARAMETER;
  *timestampNs = image->timestamp_ns;
  return AMEDIA_OK;
}

media_status_t AImage_getHardwareBuffer(const AImage* image, AHardwareBuffer** buffer) {
  if (image == nullptr || buffer == nullptr) return AMEDIA_ERROR_INVALID_PARAMETER;
  *buffer = image->buffer;
  // A missing buffer still writes null to the output, besides the error.
  return image->buffer == nullptr ? AMEDIA_ERROR_UNSUPPORTED : AMEDIA_OK;
}

media_status_t AImage_getNumberOfPlanes(const AImage* image, int32_t* numPlanes) {
  if (image == nullptr || numPlanes == nullptr) return AMEDIA_ERROR_INVALID_PARAMETER;
  *numPlanes = 1;
  return AMEDIA_OK;
}

media_status_t AImage_getPlaneRowStride(const AImage* image, int planeIdx, int32_t* rowStride) {
  if (image == nullptr || rowStride == nullptr || planeIdx != 0) return AMEDIA_ERROR_INVALID_PARAMETER;
  *rowStride = image->width;
  return AMEDIA_OK;
}

media_status_t AImage_getPlaneData(const AImage* image, int planeIdx, uint8_t** data, int* dataLength) {
  if (image == nullptr || data == nullptr || dataLength == nullptr || planeIdx != 0) {
    return AMEDIA_ERROR_INVALID_PARAMETER;
  }
  if (image->buffer == nullptr) return AMEDIA_ERROR_UNSUPPORTED;
  AImage* mutable_image = const_cast<AImage*>(image);
  // The address is cached, so a second call doesn't lock again and the one unlock in AImage_delete
  // balances it. A failed lock leaves it null, and the next call tries again.
  if (mutable_image->cpu_address == nullptr) {
    void* address = nullptr;
    // Protected buffers refuse every CPU lock.
    if (AHardwareBuffer_lock(mutable_image->buffer, AHARDWAREBUFFER_USAGE_CPU_READ_OFTEN, -1,
                             nullptr, &address) != 0) {
      return AMEDIA_ERROR_UNSUPPORTED;
    }
    mutable_image->cpu_address = address;
  }
  *data = static_cast<uint8_t*>(mutable_image->cpu_address);
  *dataLength = image->width * image->height;
  return AMEDIA_OK;
}

}  // extern "C"
