#pragma once

// Image readers: the consumer end of a camera stream. The camera fills the reader's buffers; the
// client acquires each image, which stays in use until AImage_delete gives its buffer back.

#include <cutils/native_handle.h>
#include <media/NdkImage.h>
#include <media/NdkMediaError.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AImageReader AImageReader;

typedef void (*AImageReader_ImageCallback)(void* context, AImageReader* reader);

// Runs on a thread of the camera NDK once per image that became available.
typedef struct AImageReader_ImageListener {
  void* context;
  AImageReader_ImageCallback onImageAvailable;
} AImageReader_ImageListener;

// At most `maxImages` images may be acquired and not yet deleted at a time. The buffers are for
// CPU reading (AHARDWAREBUFFER_USAGE_CPU_READ_OFTEN).
media_status_t AImageReader_new(int32_t width, int32_t height, int32_t format, int32_t maxImages,
                                AImageReader** reader);
// As AImageReader_new with the buffers' usage given (AHardwareBuffer_UsageFlags).
media_status_t AImageReader_newWithUsage(int32_t width, int32_t height, int32_t format, uint64_t usage,
                                         int32_t maxImages, AImageReader** reader);
// Deletes the reader; images acquired from it stay to be deleted with AImage_delete but can no
// longer be read.
void AImageReader_delete(AImageReader* reader);

// Copies the listener; a null listener removes it.
media_status_t AImageReader_setImageListener(AImageReader* reader, AImageReader_ImageListener* listener);
// The oldest image not acquired yet. AMEDIA_IMGREADER_NO_BUFFER_AVAILABLE when none is waiting,
// AMEDIA_IMGREADER_MAX_IMAGES_ACQUIRED when maxImages are acquired already.
media_status_t AImageReader_acquireNextImage(AImageReader* reader, AImage** image);
// The handle that names the reader's window to the camera; owned by the reader.
media_status_t AImageReader_getWindowNativeHandle(AImageReader* reader, native_handle_t** handle);

media_status_t AImageReader_getWidth(const AImageReader* reader, int32_t* width);
media_status_t AImageReader_getHeight(const AImageReader* reader, int32_t* height);
media_status_t AImageReader_getFormat(const AImageReader* reader, int32_t* format);
media_status_t AImageReader_getMaxImages(const AImageReader* reader, int32_t* maxImages);

#ifdef __cplusplus
}
#endif
