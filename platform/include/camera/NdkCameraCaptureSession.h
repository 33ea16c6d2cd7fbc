/*
 * Lets a client stream from a camera: it fills a callback table, submits one or more requests as a
 * repeating sequence, and hears through the table how each capture went. The session comes from
 * ACameraDevice_createCaptureSession, which takes the state callbacks, so those have to be ready
 * first. The id written to `captureSequenceId` is what later ties a failure or the end of a
 * sequence to the call that submitted it. Stopping the repetition leaves the session open for
 * another repeating request, while closing ends it.
 */
#pragma once

// Capture sessions and the logical-camera repeating request.

#include <camera/NdkCameraDevice.h>
#include <camera/NdkCameraError.h>
#include <camera/NdkCameraMetadata.h>
#include <camera/NdkCaptureRequest.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*ACameraCaptureSession_stateCallback)(void* context, ACameraCaptureSession* session);

typedef struct ACameraCaptureSession_stateCallbacks {
  // Comes back as the first argument of the callbacks, which is how a plain C function finds its
  // object; what it points to must outlive the session.
  void* context;
  ACameraCaptureSession_stateCallback onClosed;
  // Ready means the session has run out of captures to process; active means it has started on
  // some.
  ACameraCaptureSession_stateCallback onReady;
  ACameraCaptureSession_stateCallback onActive;
} ACameraCaptureSession_stateCallbacks;

enum {
  // Being 0, this is also what a zero-filled failure reports: there is no value for "did not
  // fail".
  CAPTURE_FAILURE_REASON_ERROR = 0,
  CAPTURE_FAILURE_REASON_FLUSHED = 1,
};

typedef struct ACameraCaptureFailure {
  int64_t frameNumber;
  int reason;
  int sequenceId;
  // When true, the images may still reach their outputs although the capture's metadata is lost,
  // so a failure does not prove that no buffer will come.
  bool wasImageCaptured;
} ACameraCaptureFailure;

typedef struct ALogicalCameraCaptureFailure {
  ACameraCaptureFailure captureFailure;
  const char* physicalCameraId;  // null when the logical capture failed as a whole
} ALogicalCameraCaptureFailure;

typedef void (*ACameraCaptureSession_captureCallback_start)(void* context, ACameraCaptureSession* session,
                                                            const ACaptureRequest* request, int64_t timestamp);
typedef void (*ACameraCaptureSession_captureCallback_result)(void* context, ACameraCaptureSession* session,
                                                             ACaptureRequest* request,
                                                             const ACameraMetadata* result);
// The last two arrays run in parallel: physicalResults[i] is the metadata of the camera
// physicalCameraIds[i]. With a physicalResultCount of 2, indices 0 and 1 are valid; `result`
// belongs to the logical camera itself.
typedef void (*ACameraCaptureSession_logicalCamera_captureCallback_result)(
    void* context, ACameraCaptureSession* session, ACaptureRequest* request,
    const ACameraMetadata* result, size_t physicalResultCount, const char** physicalCameraIds,
    const ACameraMetadata** physicalResults);
typedef void (*ACameraCaptureSession_logicalCamera_captureCallback_failed)(
    void* context, ACameraCaptureSession* session, ACaptureRequest* request,
    ALogicalCameraCaptureFailure* failure);
// Here `frameNumber` is that of the last frame in the sequence.
typedef void (*ACameraCaptureSession_captureCallback_sequenceEnd)(void* context, ACameraCaptureSession* session,
                                                                  int sequenceId, int64_t frameNumber);
typedef void (*ACameraCaptureSession_captureCallback_sequenceAbort)(void* context, ACameraCaptureSession* session,
                                                                    int sequenceId);
typedef void (*ACameraCaptureSession_captureCallback_bufferLost)(void* context, ACameraCaptureSession* session,
                                                                 ACaptureRequest* request,
                                                                 ACameraWindowType* window, int64_t frameNumber);

// Every entry may be null. They run on a thread of the camera NDK, one result at a time; the
// result metadata lives until the callback returns.
typedef struct ACameraCaptureSession_logicalCamera_captureCallbacks {
  void* context;
  ACameraCaptureSession_captureCallback_start onCaptureStarted;
  ACameraCaptureSession_captureCallback_result onCaptureProgressed;
  ACameraCaptureSession_logicalCamera_captureCallback_result onLogicalCameraCaptureCompleted;
  ACameraCaptureSession_logicalCamera_captureCallback_failed onLogicalCameraCaptureFailed;
  ACameraCaptureSession_captureCallback_sequenceEnd onCaptureSequenceCompleted;
  ACameraCaptureSession_captureCallback_sequenceAbort onCaptureSequenceAborted;
  ACameraCaptureSession_captureCallback_bufferLost onCaptureBufferLost;
} ACameraCaptureSession_logicalCamera_captureCallbacks;

// Replaces the session's repeating request: the camera cycles through the `numRequests`
// requests (copied) from the next exposure on. `captureSequenceId` may be null.
camera_status_t ACameraCaptureSession_logicalCamera_setRepeatingRequest(
    ACameraCaptureSession* session, ACameraCaptureSession_logicalCamera_captureCallbacks* callbacks,
    int numRequests, ACaptureRequest** requests, int* captureSequenceId);
// Captures already in flight still finish, so their callbacks can run after this returns.
camera_status_t ACameraCaptureSession_stopRepeating(ACameraCaptureSession* session);
// Closes the session; no capture callback runs once this returns.
void ACameraCaptureSession_close(ACameraCaptureSession* session);

#ifdef __cplusplus
}
#endif
