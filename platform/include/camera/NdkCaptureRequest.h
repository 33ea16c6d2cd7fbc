/*
 * Builds what a capture asks of the camera: settings stored as tagged, typed arrays, and the
 * windows that receive its images. A request comes from ACameraDevice_createCaptureRequest, gets
 * its targets and settings here, and is then passed to a session, whose outputs must include the
 * windows it targets.
 */
#pragma once

// Capture requests: settings and the output targets that receive the images.

#include <camera/NdkCameraError.h>
#include <camera/NdkCameraMetadata.h>
#include <camera/NdkCameraWindowType.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ACameraOutputTarget ACameraOutputTarget;
typedef struct ACaptureRequest ACaptureRequest;

camera_status_t ACameraOutputTarget_create(ACameraWindowType* window, ACameraOutputTarget** output);
void ACameraOutputTarget_free(ACameraOutputTarget* output);

camera_status_t ACaptureRequest_addTarget(ACaptureRequest* request, const ACameraOutputTarget* output);
camera_status_t ACaptureRequest_removeTarget(ACaptureRequest* request, const ACameraOutputTarget* output);

camera_status_t ACaptureRequest_getConstEntry(const ACaptureRequest* request, uint32_t tag,
                                              ACameraMetadata_const_entry* entry);
camera_status_t ACaptureRequest_setEntry_u8(ACaptureRequest* request, uint32_t tag, uint32_t count,
                                            const uint8_t* data);
// `count` is in values, not bytes: ACAMERA_CONTROL_AE_TARGET_FPS_RANGE takes a count of 2 for
// {min, max}, which is 8 bytes of data.
camera_status_t ACaptureRequest_setEntry_i32(ACaptureRequest* request, uint32_t tag, uint32_t count,
                                             const int32_t* data);
camera_status_t ACaptureRequest_setEntry_i64(ACaptureRequest* request, uint32_t tag, uint32_t count,
                                             const int64_t* data);

void ACaptureRequest_free(ACaptureRequest* request);

#ifdef __cplusplus
}
#endif
