#include <media/NdkImage.h>

#include <host/ndk_image.h>

#include <new>

struct AImage {
  AHardwareBuffer* buffer;
  int32_t width;
  int32_t height;
  int32_t format;
  int64_t timestamp_ns;
};

namespace host {

AImage* NewAImage(AHardwareBuffer* buffer, int32_t width, int32_t height, int32_t format,
                  int64_t timestamp_ns) {
  AImage* image = new (std::nothrow) AImage{buffer, width, height, format, timestamp_ns};
  // The image was to own the buffer; without the image nobody would release it.
  if (image == nullptr) AHardwareBuffer_release(buffer);
  return image;
}

}  // namespace host

extern "C" {

void AImage_delete(AImage* image) {
  if (image == nullptr) return;
  AHardwareBuffer_release(image->buffer);
  delete image;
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
  return image->buffer == nullptr ? AMEDIA_ERROR_UNSUPPORTED : AMEDIA_OK;
}

}  // extern "C"
