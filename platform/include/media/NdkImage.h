#pragma once

// One image acquired from a camera image reader. Each image owns the hardware buffer that holds
// its pixels; AImage_delete gives both back.

#include <android/hardware_buffer.h>
#include <media/NdkMediaError.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AImage AImage;

enum AIMAGE_FORMATS {
  // 8-bit grey, one byte per pixel, rows back to back.
  AIMAGE_FORMAT_Y8 = 0x20203859,
};

// Frees the image and its hardware buffer; null is ignored.
void AImage_delete(AImage* image);

// Every getter answers AMEDIA_ERROR_INVALID_PARAMETER for a null image or output.
media_status_t AImage_getWidth(const AImage* image, int32_t* width);
media_status_t AImage_getHeight(const AImage* image, int32_t* height);
media_status_t AImage_getFormat(const AImage* image, int32_t* format);
// Start of the exposure, in nanoseconds of the camera's clock.
media_status_t AImage_getTimestamp(const AImage* image, int64_t* timestampNs);
// The image's hardware buffer, still owned by the image (valid until AImage_delete).
// AMEDIA_ERROR_UNSUPPORTED when the image has none.
media_status_t AImage_getHardwareBuffer(const AImage* image, AHardwareBuffer** buffer);
// Y8 images have one plane. The CPU address of its bytes stays valid until AImage_delete;
// AMEDIA_ERROR_UNSUPPORTED for images the CPU may not read (protected content, no buffer).
media_status_t AImage_getNumberOfPlanes(const AImage* image, int32_t* numPlanes);
media_status_t AImage_getPlaneRowStride(const AImage* image, int planeIdx, int32_t* rowStride);
media_status_t AImage_getPlaneData(const AImage* image, int planeIdx, uint8_t** data, int* dataLength);

#ifdef __cplusplus
}
#endif
