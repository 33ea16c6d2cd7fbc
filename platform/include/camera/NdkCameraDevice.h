#pragma once

// An open camera device: capture requests, session outputs and capture sessions.

#include <camera/NdkCameraError.h>
#include <camera/NdkCameraWindowType.h>
#include <camera/NdkCaptureRequest.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ACameraDevice ACameraDevice;
typedef struct ACaptureSessionOutput ACaptureSessionOutput;
typedef struct ACaptureSessionOutputContainer ACaptureSessionOutputContainer;
typedef struct ACameraCaptureSession ACameraCaptureSession;
struct ACameraCaptureSession_stateCallbacks;

typedef void (*ACameraDevice_StateCallback)(void* context, ACameraDevice* device);
typedef void (*ACameraDevice_ErrorStateCallback)(void* context, ACameraDevice* device, int error);

// Called on a thread of the camera NDK, never on the thread that opened the device.
typedef struct ACameraDevice_StateCallbacks {
  void* context;
  ACameraDevice_StateCallback onDisconnected;
  ACameraDevice_ErrorStateCallback onError;
} ACameraDevice_StateCallbacks;

typedef enum {
  TEMPLATE_PREVIEW = 1,
  TEMPLATE_STILL_CAPTURE = 2,
  TEMPLATE_RECORD = 3,
  TEMPLATE_VIDEO_SNAPSHOT = 4,
  TEMPLATE_ZERO_SHUTTER_LAG = 5,
  TEMPLATE_MANUAL = 6,
} ACameraDevice_request_template;

// Closes the device and with it its session: no callback of either runs once this returns.
camera_status_t ACameraDevice_close(ACameraDevice* device);
const char* ACameraDevice_getId(const ACameraDevice* device);

camera_status_t ACameraDevice_createCaptureRequest(const ACameraDevice* device,
                                                   ACameraDevice_request_template templateId,
                                                   ACaptureRequest** request);

camera_status_t ACaptureSessionOutputContainer_create(ACaptureSessionOutputContainer** container);
void ACaptureSessionOutputContainer_free(ACaptureSessionOutputContainer* container);
camera_status_t ACaptureSessionOutputContainer_add(ACaptureSessionOutputContainer* container,
                                                   const ACaptureSessionOutput* output);
camera_status_t ACaptureSessionOutputContainer_remove(ACaptureSessionOutputContainer* container,
                                                      const ACaptureSessionOutput* output);

camera_status_t ACaptureSessionOutput_create(ACameraWindowType* window, ACaptureSessionOutput** output);
// An output that streams from one physical camera of a logical camera.
camera_status_t ACaptureSessionPhysicalOutput_create(ACameraWindowType* window, const char* physicalId,
                                                     ACaptureSessionOutput** output);
void ACaptureSessionOutput_free(ACaptureSessionOutput* output);

// Configures the device's streams for the container's outputs (which are copied) and replaces
// any earlier session of the device, which is closed.
camera_status_t ACameraDevice_createCaptureSession(
    ACameraDevice* device, const ACaptureSessionOutputContainer* outputs,
    const struct ACameraCaptureSession_stateCallbacks* callbacks, ACameraCaptureSession** session);

#ifdef __cplusplus
}
#endif
