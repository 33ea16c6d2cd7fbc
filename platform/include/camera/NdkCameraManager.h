#pragma once

// The camera manager: the cameras of the device, their characteristics, opening them.

#include <camera/NdkCameraDevice.h>
#include <camera/NdkCameraError.h>
#include <camera/NdkCameraMetadata.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ACameraManager ACameraManager;

typedef struct ACameraIdList {
  int numCameras;
  const char** cameraIds;
} ACameraIdList;

ACameraManager* ACameraManager_create(void);
void ACameraManager_delete(ACameraManager* manager);

camera_status_t ACameraManager_getCameraIdList(ACameraManager* manager, ACameraIdList** cameraIdList);
void ACameraManager_deleteCameraIdList(ACameraIdList* cameraIdList);

// A new metadata object owned by the caller (ACameraMetadata_free).
camera_status_t ACameraManager_getCameraCharacteristics(ACameraManager* manager, const char* cameraId,
                                                        ACameraMetadata** characteristics);

// Opens the camera for this client only: ACAMERA_ERROR_CAMERA_IN_USE while it is open elsewhere.
camera_status_t ACameraManager_openCamera(ACameraManager* manager, const char* cameraId,
                                          ACameraDevice_StateCallbacks* callback, ACameraDevice** device);

// The id of the vendor tag `name` ("section.name") that camera `cameraId` publishes.
camera_status_t ACameraManager_getTagFromName(ACameraManager* manager, const char* cameraId,
                                              const char* name, uint32_t* tag);

#ifdef __cplusplus
}
#endif
