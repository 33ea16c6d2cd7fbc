#define LOG_TAG "BiometricsFace@1.0"

#include "biometrics/face/hardware/camera_helper.h"

#include <android-base/logging.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "biometrics/face/util/system_props.h"

namespace android {
namespace biometrics {
namespace face {

namespace {

constexpr int32_t kTargetWidth = 640;
constexpr int32_t kTargetHeight = 480;
constexpr int32_t kTargetFormat = AIMAGE_FORMAT_Y8;
constexpr uint64_t kProtectedUsage = 0x4000;  // AHARDWAREBUFFER_USAGE_PROTECTED_CONTENT
constexpr const char* kLaserStatusTagName = "com.qelvar.laserinfo.laser.status";
constexpr const char* kLaserTypeTagName = "com.qelvar.laserinfo.laser.type";
constexpr uint8_t kAeStateConverged = ACAMERA_CONTROL_AE_STATE_CONVERGED;

// Entries with no values, or of another type, read as missing.
bool FirstByte(const ACameraMetadata* metadata, uint32_t tag, uint8_t* out) {
  // The entry's data is a union, so the type is checked before u8 is read. On false, *out is left
  // untouched.
  ACameraMetadata_const_entry entry{};
  if (metadata == nullptr || ACameraMetadata_getConstEntry(metadata, tag, &entry) != ACAMERA_OK ||
      entry.count < 1 || entry.type != ACAMERA_TYPE_BYTE) {
    return false;
  }
  *out = entry.data.u8[0];
  return true;
}

uint8_t FirstByteOr(const ACameraMetadata* metadata, uint32_t tag, uint8_t missing) {
  uint8_t value = missing;
  return FirstByte(metadata, tag, &value) ? value : missing;
}

bool FirstInt64(const ACameraMetadata* metadata, uint32_t tag, int64_t* out) {
  ACameraMetadata_const_entry entry{};
  if (metadata == nullptr || ACameraMetadata_getConstEntry(metadata, tag, &entry) != ACAMERA_OK ||
      entry.count < 1 || entry.type != ACAMERA_TYPE_INT64) {
    return false;
  }
  *out = entry.data.i64[0];
  return true;
}

// For a range entry this yields the lower bound. That is enough for the frame rate, because the
// request sets both bounds to the same value.
int32_t FirstInt32Or(const ACameraMetadata* metadata, uint32_t tag, int32_t missing) {
  ACameraMetadata_const_entry entry{};
  if (metadata == nullptr || ACameraMetadata_getConstEntry(metadata, tag, &entry) != ACAMERA_OK ||
      entry.count < 1 || entry.type != ACAMERA_TYPE_INT32) {
    return missing;
  }
  return entry.data.i32[0];
}

// Returns 0 on success and 1 on failure, so callers can pass a non-zero result straight on. It
// changes only the request object; the new rate reaches the camera when the request is submitted
// again.
int UpdateCaptureRequestFpsRange(CameraFramerate framerate, ACaptureRequest* request) {
  int32_t range[2];
  switch (framerate) {
    case CameraFramerate::k30Fps:
      LOG(ERROR) << "CameraHelper: Requesting 30 FPS";
      // Equal lower and upper bounds pin the rate, so auto exposure cannot slow the frames down in
      // dim light.
      range[0] = range[1] = 30;
      break;
    case CameraFramerate::k60Fps:
      LOG(ERROR) << "CameraHelper: Requesting 60 FPS";
      range[0] = range[1] = 60;
      break;
    default:
      LOG(ERROR) << "Unsupported target FPS";
      return 1;
  }
  if (ACaptureRequest_setEntry_i32(request, ACAMERA_CONTROL_AE_TARGET_FPS_RANGE, 2, range) != ACAMERA_OK) {
    LOG(ERROR) << "Could not update target FPS";
    return 1;
  }
  return 0;
}

// The NDK takes plain function pointers, so these callbacks recover the object from the context
// pointer, which the constructors set to `this`. They run on NDK threads, and the methods they
// call take state_lock_ themselves.
void OnDisconnectedCallback(void* context, ACameraDevice* /*device*/) {
  static_cast<CameraHelper*>(context)->OnCameraDisconnected();
}

void OnErrorCallback(void* context, ACameraDevice* /*device*/, int error) {
  static_cast<CameraHelper*>(context)->OnCameraError(error);
}

void OnCaptureCompletedCallback(void* context, ACameraCaptureSession* /*session*/,
                                ACaptureRequest* /*request*/, const ACameraMetadata* result,
                                size_t physical_count, const char** /*physical_ids*/,
                                const ACameraMetadata** physical_results) {
  static_cast<CameraHelper*>(context)->OnCaptureCompleted(result, physical_count, physical_results);
}

void OnCaptureFailedCallback(void* context, ACameraCaptureSession* /*session*/,
                             ACaptureRequest* /*request*/, ALogicalCameraCaptureFailure* failure) {
  static_cast<CameraHelper*>(context)->OnCaptureFailed(failure);
}

}  // namespace


bool StreamConfigContains(ACameraManager* manager, const char* id, ACameraMetadata* characteristics,
                          const std::function<bool(int32_t, int32_t, int32_t)>& predicate) {
  // Stays null when the caller passes characteristics, so the free at the end releases only what
  // was fetched here and the caller keeps ownership of its own metadata.
  ACameraMetadata* fetched = nullptr;
  if (characteristics == nullptr) {
    if (ACameraManager_getCameraCharacteristics(manager, id, &fetched) != ACAMERA_OK) {
      LOG(ERROR) << "Could not get camera metadata of camera" << id;
      return false;
    }
    characteristics = fetched;
  }
  bool found = false;
  ACameraMetadata_const_entry entry{};
  if (ACameraMetadata_getConstEntry(characteristics, ACAMERA_SCALER_AVAILABLE_STREAM_CONFIGURATIONS,
                                    &entry) == ACAMERA_OK &&
      entry.type == ACAMERA_TYPE_INT32) {
    // Complete groups of (format, width, height, direction) only.
    for (uint32_t i = 0; i + 4 <= entry.count; i += 4) {
      // The direction value of each group is not passed on. With an entry of 10 values the loop
      // reads the groups at 0 and 4 and stops at 8, since 8 + 4 is more than 10.
      if (predicate(entry.data.i32[i], entry.data.i32[i + 1], entry.data.i32[i + 2])) {
        found = true;
        break;
      }
    }
  }
  ACameraMetadata_free(fetched);
  return found;
}

// Runs on the looper thread. PostImageAvailable posts with code 0 and stores an ImageWrapper under
// this key, which is what makes the static_cast below valid; any other sender has to keep to the
// same pairing.
void CameraHelper::CallbackHandler::onMessageReceived(const sp<AMessage>& msg) {
  if (msg->what() != 0) {
    LOG(ERROR) << "Unknown callback sent";
    return;
  }
  // This reference keeps the wrapper, and the reader and device fields read from it, alive until
  // the helper has returned.
  sp<RefBase> object;
  if (!msg->findObject(kImageAvailableKey, &object) || object == nullptr) {
    LOG(ERROR) << "Cannot find kImageAvailableKey in callback message";
    return;
  }
  auto* wrapper = static_cast<ImageWrapper*>(object.get());
  helper_->OnImageAvailableHelper(wrapper->reader, wrapper->device);
}

CameraHelper::CameraHelper(int camera_id, std::string name, std::vector<PhysicalDevice> physical_devices,
                           int request_count, CameraFramerate target_framerate,
                           std::chrono::milliseconds await_timeout)
    : camera_id_(camera_id),
      name_(std::move(name)),
      physical_devices_(std::move(physical_devices)),
      request_count_(request_count),
      target_framerate_(target_framerate),
      await_timeout_(await_timeout) {
  // Both checks abort the process. GetFrameStatus takes physical_devices_[0] as its reference
  // camera, and request_count_ becomes the number of images each reader may have out at once, so
  // it must cover at least one capture's frames.
  CHECK(physical_devices_.size() >= 1);
  CHECK(request_count_ >= kSingleCaptureFrameCount);
  device_callbacks_.context = this;
  device_callbacks_.onDisconnected = &OnDisconnectedCallback;
  device_callbacks_.onError = &OnErrorCallback;
  // No session event is observed; loss of the camera is reported through the device callbacks set
  // above.
  session_callbacks_ = ACameraCaptureSession_stateCallbacks{nullptr, nullptr, nullptr, nullptr};
}

CameraHelper::~CameraHelper() {
  Close();
  // Close has already deleted the readers whose listeners post to the handler. The lock keeps a
  // PostImageAvailable still in progress from using handler_ while it is torn down; a later one
  // finds it null and returns.
  std::lock_guard<std::recursive_mutex> lock(looper_lock_);
  if (looper_ != nullptr) {
    if (handler_ != nullptr) looper_->unregisterHandler(handler_->id());
    looper_->stop();
  }
  looper_.clear();
  handler_.clear();
}

// Each step needs the one before: reader listeners post to the looper's handler, and the capture
// session needs the opened device and the readers' windows. The first non-zero result is returned
// at once, and what was built so far stays in the members for Close to free.
int CameraHelper::Open() {
  if (int result = InitializeLooper()) return result;
  if (int result = InitializeCamera()) return result;
  LOG(INFO) << "CameraHelper::Open: Camera initialization complete";
  if (int result = InitializeImageReader()) return result;
  LOG(INFO) << "CameraHelper::Open: Image reader initialization complete";
  if (int result = InitializeCapture()) return result;
  LOG(INFO) << "CameraHelper::Open: Capture initialization complete";
  std::lock_guard<std::recursive_mutex> lock(state_lock_);
  // Set last, because the image and capture-result handlers drop everything while it is false and
  // BeginCapture aborts without it.
  ready_ = true;
  return 0;
}

int CameraHelper::InitializeLooper() {
  std::lock_guard<std::recursive_mutex> lock(looper_lock_);
  looper_ = new ALooper();
  looper_->setName("face-looper");
  // The looper gets its own thread, so images are acquired neither on the caller's thread nor on
  // the NDK's.
  if (looper_->start(/*runOnCallingThread=*/false, /*canCallJava=*/false, PRIORITY_DEFAULT) != OK) {
    LOG(ERROR) << "Unable to start camera helper callback looper";
    looper_.clear();
    return 1;
  }
  handler_ = new CallbackHandler(this);
  looper_->registerHandler(handler_);
  return 0;
}

int CameraHelper::InitializeCamera() {
  ACameraManager* manager = ACameraManager_create();
  ACameraIdList* fetched = nullptr;
  // Frees the manager and the fetched list on every return path. It holds the address of the list
  // pointer because the list is only filled in later; a cached list never goes into `fetched` and
  // so is not freed here.
  struct Cleanup {
    ACameraManager* manager;
    ACameraIdList** list;
    ~Cleanup() {
      ACameraManager_deleteCameraIdList(*list);
      ACameraManager_delete(manager);
    }
  } cleanup{manager, &fetched};

  ACameraIdList* list = cached_id_list_;
  if (list == nullptr) {
    camera_status_t status = ACameraManager_getCameraIdList(manager, &fetched);
    if (status != ACAMERA_OK) {
      LOG(ERROR) << "Failed to get list of camera ids: " << status;
      return 1;
    }
    list = fetched;
  }
  LOG(INFO) << "Camera device count: " << list->numCameras;
  if (list->numCameras < 1) {
    LOG(ERROR) << "Could not find any camera devices";
    return 1;
  }
  bool found = false;
  for (int i = 0; i < list->numCameras && !found; ++i) {
    found = atoi(list->cameraIds[i]) == camera_id_;
  }
  if (!found) {
    LOG(ERROR) << "Could not find target camera: " << camera_id_;
    return 1;
  }
  for (const PhysicalDevice& device : physical_devices_) {
    LOG(INFO) << "Using physical camera: " << device.id;
  }
  const std::string id = std::to_string(camera_id_);
  // If no characteristics are cached, this passes null and StreamConfigContains fetches them for
  // the length of the check. Checking before opening avoids holding a device that cannot deliver
  // the stream.
  if (!IsTargetSupported(manager, id.c_str(), cached_characteristics_)) return 1;
  camera_status_t status = ACameraManager_openCamera(manager, id.c_str(), &device_callbacks_, &device_);
  if (status != ACAMERA_OK) {
    LOG(ERROR) << "Could not open camera: " << status;
    device_ = nullptr;
    return 1;
  }
  LOG(INFO) << "Opened camera: " << id;
  // Vendor tags have no compile-time id, so both are looked up by name. OnCaptureCompleted cannot
  // tell dot from flood without them, hence a failed lookup fails Open; device_ is already set by
  // then and is released by Close.
  status = ACameraManager_getTagFromName(manager, id.c_str(), kLaserStatusTagName, &laser_status_tag_);
  if (status != ACAMERA_OK) {
    LOG(ERROR) << "Could not get laser status tag: " << status;
    return 1;
  }
  status = ACameraManager_getTagFromName(manager, id.c_str(), kLaserTypeTagName, &laser_type_tag_);
  if (status != ACAMERA_OK) {
    LOG(ERROR) << "Could not get illumination tag: " << status;
    return 1;
  }
  return 0;
}

// The reader's listener runs on an NDK thread; the image is acquired on the looper thread.
void CameraHelper::OnImageAvailableListener(void* context, AImageReader* reader) {
  // Only posts a message and never takes state_lock_, so the NDK thread is not held up by a
  // consumer that is working on frames under that lock.
  auto* listener = static_cast<ListenerContext*>(context);
  listener->helper->PostImageAvailable(reader, listener->device);
}

// Readers, listener contexts and windows are appended in the order of physical_devices_.
// InitializeCapture relies on this when it pairs windows_[i] with physical_devices_[i].
int CameraHelper::InitializeImageReader() {
  const bool secure = SystemProps::GetInstance()->ShouldUseSecureCamera();
  for (const PhysicalDevice& device : physical_devices_) {
    AImageReader* reader = nullptr;
    media_status_t status =
        secure ? AImageReader_newWithUsage(kTargetWidth, kTargetHeight, kTargetFormat, kProtectedUsage,
                                           request_count_, &reader)
               : AImageReader_new(kTargetWidth, kTargetHeight, kTargetFormat, request_count_, &reader);
    if (status != AMEDIA_OK || reader == nullptr) {
      LOG(ERROR) << "Could not create image reader";
      return 1;
    }
    {
      std::lock_guard<std::recursive_mutex> lock(state_lock_);
      // Stored before the next step that can fail, so Close deletes the reader even if setting it
      // up goes no further.
      readers_.push_back(reader);
    }
    // Held by unique_ptr because the listener keeps the raw address: the vector may move its
    // elements as it grows, but the contexts themselves stay where they are.
    listener_contexts_.push_back(std::make_unique<ListenerContext>(ListenerContext{device, this}));
    AImageReader_ImageListener listener{listener_contexts_.back().get(),
                                        &CameraHelper::OnImageAvailableListener};
    listeners_.push_back(listener);
    if (AImageReader_setImageListener(reader, &listener) != AMEDIA_OK) {
      LOG(ERROR) << "Could not set image available listener";
      return 1;
    }
    // The window belongs to its reader, so Close merely forgets the handles and never releases
    // them one by one.
    native_handle_t* window = nullptr;
    if (AImageReader_getWindowNativeHandle(reader, &window) != AMEDIA_OK || window == nullptr) {
      LOG(ERROR) << "Could not get native window";
      return 1;
    }
    windows_.push_back(window);
  }
  return 0;
}

int CameraHelper::InitializeCapture() {
  if (ACameraDevice_createCaptureRequest(device_, TEMPLATE_STILL_CAPTURE, &request_) != ACAMERA_OK) {
    LOG(ERROR) << "Could not create capture request";
    // Failed creations are put back to null here and below, since Close uses these members to
    // decide whether anything is left to free.
    request_ = nullptr;
    return 1;
  }
  if (int result = UpdateCaptureRequestFpsRange(target_framerate_, request_)) return result;
  if (ACaptureSessionOutputContainer_create(&outputs_) != ACAMERA_OK) {
    LOG(ERROR) << "Could not create session output container";
    outputs_ = nullptr;
    return 1;
  }
  // Each window is registered twice: as a session output, which says where the session may send
  // images, and as a request target, which says where this request does send them. Every object is
  // stored as soon as it exists, so an early return leaks nothing.
  for (size_t i = 0; i < physical_devices_.size(); ++i) {
    const std::string id = std::to_string(physical_devices_[i].id);
    ACaptureSessionOutput* output = nullptr;
    if (CreateSessionOutput(windows_[i], id.c_str(), &output) != ACAMERA_OK) {
      LOG(ERROR) << "Could not create session output";
      return 1;
    }
    session_outputs_.push_back(output);
    if (ACaptureSessionOutputContainer_add(outputs_, output) != ACAMERA_OK) {
      LOG(ERROR) << "Could not add output to output container";
      return 1;
    }
    ACameraOutputTarget* target = nullptr;
    if (ACameraOutputTarget_create(windows_[i], &target) != ACAMERA_OK) {
      LOG(ERROR) << "Could not create camera output target";
      return 1;
    }
    targets_.push_back(target);
    if (ACaptureRequest_addTarget(request_, target) != ACAMERA_OK) {
      LOG(ERROR) << "Could not add target to request";
      return 1;
    }
  }
  LOG(INFO) << "CameraHelper::InitializeCapture: Creating capture session";
  camera_status_t status = ACameraDevice_createCaptureSession(device_, outputs_, &session_callbacks_, &session_);
  if (status != ACAMERA_OK) {
    LOG(ERROR) << "Could not create capture session: " << status;
    session_ = nullptr;
    return 1;
  }
  LOG(INFO) << "CameraHelper::InitializeCapture: Capture session created";
  return 0;
}

// Can be called repeatedly, and also after a failed Open. It leaves stopped_ and error_status_
// alone, so a helper that was stopped keeps its reason after closing.
int CameraHelper::Close() {
  // The destructors of both classes close; the second finds nothing left.
  if (device_ == nullptr && session_ == nullptr && request_ == nullptr && outputs_ == nullptr &&
      readers_.empty() && targets_.empty() && session_outputs_.empty()) {
    return 0;
  }
  LOG(INFO) << "CameraHelper::Close started: " << name_;
  {
    std::lock_guard<std::recursive_mutex> lock(state_lock_);
    // Goes first: from here on image messages and capture results that are still under way return
    // without touching the queues being emptied below.
    ready_ = false;
  }
  // The state lock is not held while the NDK closes: its callback threads may be waiting for it.
  if (session_ != nullptr) ACameraCaptureSession_stopRepeating(session_);
  {
    std::lock_guard<std::recursive_mutex> lock(state_lock_);
    capturing_ = false;
  }
  ACaptureRequest_free(request_);
  request_ = nullptr;
  if (device_ != nullptr) {
    LOG(INFO) << "CameraHelper::ACameraDevice_close started: " << name_;
    if (ACameraDevice_close(device_) != ACAMERA_OK) LOG(ERROR) << "Could not close camera device!";
    LOG(INFO) << "CameraHelper::ACameraDevice_close ended: " << name_;
    device_ = nullptr;
  }
  // Closing the device ends the session; the session object itself is still ours to free.
  if (session_ != nullptr) ACameraCaptureSession_close(session_);
  session_ = nullptr;
  for (ACameraOutputTarget* target : targets_) ACameraOutputTarget_free(target);
  targets_.clear();
  for (ACaptureSessionOutput* output : session_outputs_) ACaptureSessionOutput_free(output);
  session_outputs_.clear();
  ACaptureSessionOutputContainer_free(outputs_);
  outputs_ = nullptr;
  {
    // A leftover image message looks its reader up in readers_ under this same lock, so it sees
    // the list either complete or empty.
    std::lock_guard<std::recursive_mutex> lock(state_lock_);
    for (AImageReader* reader : readers_) AImageReader_delete(reader);
    readers_.clear();
    listeners_.clear();
    // Cleared after the readers are deleted, because each reader's listener holds a raw pointer to
    // its context.
    listener_contexts_.clear();
    windows_.clear();
    for (auto& [id, queue] : images_) {
      for (AImage* image : queue) AImage_delete(image);
    }
    images_.clear();
    metadata_.clear();
    timestamps_.clear();
    lent_ = false;
  }
  frames_cv_.notify_all();
  LOG(INFO) << "CameraHelper::Close finished: " << name_;
  return 0;
}

// The caller must hold state_lock_. If a certificate error is followed by Cancel, GetFrameStatus
// goes on reporting the certificate error. Neither Open nor Close resets this state.
void CameraHelper::StopLocked(NirFrame::FrameStatus status) {
  // The first reason stands: a cancelled camera keeps answering "cancelled".
  if (!stopped_) {
    error_status_ = status;
    stopped_ = true;
  }
  frames_cv_.notify_all();
}

// Wakes a consumer blocked in AwaitCaptures but does not end the repeating request; the camera
// goes on streaming until Close.
void CameraHelper::Cancel() {
  LOG(INFO) << "Camera operation cancelled";
  std::lock_guard<std::recursive_mutex> lock(state_lock_);
  StopLocked(NirFrame::kFrameCancelled);
}

int CameraHelper::BeginCapture() {
  std::lock_guard<std::recursive_mutex> lock(state_lock_);
  CHECK(ready_);
  // A new pass: the frame set lent to the previous frame goes now.
  ReleaseLent();
  // The request repeats by itself, so later passes only need to release the lent frames, which is
  // why that happens before this early return.
  if (capturing_) return 0;
  camera_status_t status = RequestCapture(session_, request_, kSingleCaptureFrameCount);
  if (status != ACAMERA_OK) {
    LOG(ERROR) << "Could not set capture request: " << status;
    return 1;
  }
  capturing_ = true;
  return 0;
}

// Submitting a new repeating request replaces the running one, so no stop is needed in between.
// The oldest pair is dropped because it was probably shot at the former rate; others still queued
// from that time fail the rate check in GetFrameStatus.
int CameraHelper::CaptureAtFramerate(CameraFramerate framerate) {
  std::lock_guard<std::recursive_mutex> lock(state_lock_);
  CHECK(ready_);
  target_framerate_ = framerate;
  if (int result = UpdateCaptureRequestFpsRange(framerate, request_)) return result;
  camera_status_t status = RequestCapture(session_, request_, kSingleCaptureFrameCount);
  if (status != ACAMERA_OK) {
    LOG(ERROR) << "Could not update/begin new capture request: " << status;
    return 1;
  }
  capturing_ = true;
  ClearLeastRecent();
  return 0;
}

CameraFramerate CameraHelper::GetFramerate() {
  std::lock_guard<std::recursive_mutex> lock(state_lock_);
  return target_framerate_;
}

// Returns with state_lock_ held, so the caller can check the status and use the frames while the
// queues stand still. The lock is recursive, which lets GetFrameStatus and the other methods be
// called meanwhile on the same thread. A return does not mean success: a stop or a recoverable
// error also ends the wait.
std::unique_lock<std::recursive_mutex> CameraHelper::AwaitCaptures() {
  std::unique_lock<std::recursive_mutex> lock(state_lock_);
  // Fixed once for the whole call, so wake-ups for partial frame sets do not prolong the wait.
  const auto deadline = std::chrono::steady_clock::now() + await_timeout_;
  auto complete = [this] {
    if (images_.size() < physical_devices_.size()) return false;
    for (const auto& [id, queue] : images_) {
      if (queue.size() < 2) return false;
      const std::deque<int64_t>& stamps = timestamps_[id];
      // Images and capture results arrive on different threads in no fixed order, so the pair
      // counts as complete only when both of its timestamps also have metadata. Whether the
      // timestamps agree between cameras is left to GetFrameStatus.
      if (stamps.size() < 2 || metadata_.count(stamps[0]) == 0 || metadata_.count(stamps[1]) == 0) {
        return false;
      }
    }
    return true;
  };
  while (!stopped_) {
    if (recoverable_error_) {
      LOG(INFO) << "CameraHelper::AwaitCaptures: recoverable error observed";
      return lock;
    }
    if (complete()) return lock;
    // The wait releases the lock, so the state is tested again after a timeout: a set completed at
    // the last moment is still returned by the next turn of the loop. A real timeout stops the
    // helper for good, not just this call.
    if (frames_cv_.wait_until(lock, deadline) == std::cv_status::timeout && !stopped_ &&
        !recoverable_error_ && !complete()) {
      LOG(ERROR) << "CameraHelper::AwaitCaptures: no complete frame set within "
                 << await_timeout_.count() << " ms: " << name_;
      StopLocked(NirFrame::kFrameCameraError);
    }
  }
  LOG(INFO) << "CameraHelper::AwaitCaptures: unrecoverable " << "error/cancel observed";
  return lock;
}

NirFrame::FrameStatus CameraHelper::GetFrameStatus() {
  std::lock_guard<std::recursive_mutex> lock(state_lock_);
  // A stop outranks a recoverable error, and both outrank whatever is queued.
  if (stopped_) return error_status_;
  if (recoverable_error_) return recoverable_status_;
  if (metadata_.size() < 2) {
    LOG(ERROR) << "Insufficient metadata timestamps recorded";
    return NirFrame::kFrameInvalid;
  }
  if (images_.size() != physical_devices_.size()) {
    LOG(ERROR) << "Image map doesn't match number of physical devices";
    return NirFrame::kFrameInvalid;
  }
  if (timestamps_.size() != images_.size()) {
    LOG(ERROR) << "Image timestamps doesn't match number of physical devices";
    return NirFrame::kFrameInvalid;
  }
  for (const auto& [id, stamps] : timestamps_) {
    if (stamps.size() < 2) {
      LOG(ERROR) << "Insufficient image timestamps recorded";
      return NirFrame::kFrameInvalid;
    }
  }
  const std::deque<int64_t>& first = timestamps_[physical_devices_[0].id];
  if (first.size() < 2) {
    LOG(ERROR) << "Insufficient image timestamps recorded";
    return NirFrame::kFrameInvalid;
  }
  bool has_dot = false;
  bool has_flood = false;
  bool all_converged = true;
  bool all_at_target = true;
  for (size_t k = 0; k < 2; ++k) {
    // The first camera's k-th timestamp is the reference for all cameras. With {100, 133} on one
    // and {133, 166} on another, k = 0 compares 133 with 100 and the pair is invalid, although
    // both cameras hold a frame at 133.
    const int64_t timestamp = first[k];
    for (const auto& [id, stamps] : timestamps_) {
      if (stamps[k] != timestamp) {
        LOG(ERROR) << "Image timestamps do not align between physical devices.";
        return NirFrame::kFrameInvalid;
      }
    }
    CaptureMetadata metadata;  // a missing entry: illumination 0, not converged, fps 0
    auto it = metadata_.find(timestamp);
    if (it != metadata_.end()) metadata = it->second;
    // The order within the pair is free: illumination 1 then 2 passes just as 2 then 1 does.
    // Values 1 and 1 leave has_dot false, and a 0 satisfies neither side.
    has_dot = has_dot || metadata.illumination == 2;
    has_flood = has_flood || metadata.illumination == 1;
    all_converged = all_converged && metadata.ae_converged;
    all_at_target = all_at_target && metadata.fps == static_cast<int32_t>(target_framerate_);
  }
  if (!has_dot || !has_flood) {
    LOG(ERROR) << "Captures do not have both dot and flood images.";
    return NirFrame::kFrameInvalid;
  }
  if (!all_at_target) {
    LOG(ERROR) << "Not all frames are at target framerate (" << static_cast<int32_t>(target_framerate_)
               << " FPS)";
    return NirFrame::kFrameInvalid;
  }
  // Checked last, so kFrameNotConverged means the pair is sound in every other respect and only
  // the exposure has not settled.
  if (!all_converged) {
    LOG(ERROR) << "Captures do not have converged AE.";
    return NirFrame::kFrameNotConverged;
  }
  return NirFrame::kFrameSuccess;
}

// The caller must hold state_lock_. The cameras share one metadata entry per timestamp, so the
// first camera erases it and the same erase for the others finds nothing.
void CameraHelper::DropFrames(size_t first) {
  for (const PhysicalDevice& device : physical_devices_) {
    std::deque<AImage*>& images = images_[device.id];
    std::deque<int64_t>& stamps = timestamps_[device.id];
    // The index stays the same because each erase moves the next frame into its place: with first
    // = 2, {10, 20, 30, 40, 50} loses 30, then 40, and becomes {10, 20, 50}.
    for (int i = 0; i < kSingleCaptureFrameCount; ++i) {
      if (first < stamps.size()) {
        metadata_.erase(stamps[first]);
        stamps.erase(stamps.begin() + static_cast<std::ptrdiff_t>(first));
      }
      if (first < images.size()) {
        AImage_delete(images[first]);
        images.erase(images.begin() + static_cast<std::ptrdiff_t>(first));
      }
    }
  }
}

void CameraHelper::DropUnmatchable(size_t first) {
  // Images arrive in timestamp order on every camera, so an image older than another camera's
  // oldest one lost its partner for good. Dropping pairs alone would keep the cameras one frame
  // apart for as long as the camera stays open.
  int64_t newest_front = 0;
  for (const PhysicalDevice& device : physical_devices_) {
    const std::deque<int64_t>& stamps = timestamps_[device.id];
    // A camera with nothing past `first` gives no front to compare with, so no frame can be called
    // unmatchable yet.
    if (stamps.size() <= first) return;
    newest_front = std::max(newest_front, stamps[first]);
  }
  for (const PhysicalDevice& device : physical_devices_) {
    std::deque<int64_t>& stamps = timestamps_[device.id];
    std::deque<AImage*>& images = images_[device.id];
    // With first = 0, {100, 133, 166} and {133, 166} give newest_front = 133, so the first camera
    // drops 100 and both start at 133. Image and timestamp go together to keep the two queues
    // parallel.
    while (stamps.size() > first && images.size() > first && stamps[first] < newest_front) {
      metadata_.erase(stamps[first]);
      stamps.erase(stamps.begin() + static_cast<std::ptrdiff_t>(first));
      AImage_delete(images[first]);
      images.erase(images.begin() + static_cast<std::ptrdiff_t>(first));
    }
  }
}

void CameraHelper::ClearLeastRecent() {
  std::lock_guard<std::recursive_mutex> lock(state_lock_);
  // Lent frames stay where they are; the two after them go.
  const size_t lent = lent_ ? kSingleCaptureFrameCount : 0;
  DropUnmatchable(lent);
  for (const PhysicalDevice& device : physical_devices_) {
    auto it = images_.find(device.id);
    const size_t queued = it == images_.end() ? 0 : it->second.size();
    // All cameras are checked before any pair is dropped, so either each loses its frames or none
    // does. With two frames lent, a queue of 2 returns silently as there is nothing behind them, 3
    // logs an incomplete pair, and 4 lets the last two go.
    if (queued < lent + kSingleCaptureFrameCount) {
      if (lent == 0 || queued > lent) LOG(ERROR) << "Physical cameras have been updated out of order.";
      return;
    }
  }
  DropFrames(lent);
  frames_cv_.notify_all();
}

// Protects the pair at the front of every queue: the images stay in images_, and ClearLeastRecent
// skips them. The loan ends with ReleaseLent, which BeginCapture calls, or with Close, so the
// borrower must be finished with the images by then.
void CameraHelper::LendLeastRecent() {
  std::lock_guard<std::recursive_mutex> lock(state_lock_);
  lent_ = true;
}

void CameraHelper::ReleaseLent() {
  std::lock_guard<std::recursive_mutex> lock(state_lock_);
  if (!lent_) return;
  // Must be reset before the call: ClearLeastRecent reads it to choose where to start and would
  // otherwise drop the pair behind the lent one.
  lent_ = false;
  ClearLeastRecent();
}

// While the flag is set, AwaitCaptures returns at once. A capture result with non-zero
// illumination clears it as well.
void CameraHelper::ClearRecoverableError() {
  std::lock_guard<std::recursive_mutex> lock(state_lock_);
  recoverable_error_ = false;
  frames_cv_.notify_all();
}

std::string CameraHelper::GetDebugString() {
  std::lock_guard<std::recursive_mutex> lock(state_lock_);
  std::ostringstream out;
  out << "illumination: [";
  for (const auto& [timestamp, metadata] : metadata_) {
    out << (metadata.illumination == 1 ? "flood, " : metadata.illumination == 2 ? "dot, " : "error, ");
  }
  out << "]\nconvergence: [";
  for (const auto& [timestamp, metadata] : metadata_) {
    out << (metadata.ae_converged ? "converged, " : "unconverged, ");
  }
  out << "]\nmetadata timestamp: [";
  for (const auto& [timestamp, metadata] : metadata_) out << timestamp << ",";
  out << "]\nframerate: [";
  for (const auto& [timestamp, metadata] : metadata_) out << metadata.fps << ", ";
  out << "]";
  for (const PhysicalDevice& device : physical_devices_) {
    // Uses find because operator[] would add an empty queue for a camera without images, and
    // GetFrameStatus compares the number of queues with the number of cameras.
    auto it = timestamps_.find(device.id);
    if (it == timestamps_.end()) continue;
    out << "\n" << name_ << " image(" << device.id << ")" << ": [";
    for (int64_t timestamp : it->second) out << timestamp << ",";
    out << "]";
  }
  return out.str();
}

bool CameraHelper::IsTargetSupported(ACameraManager* manager, const char* id, ACameraMetadata* characteristics) {
  const bool supported = StreamConfigContains(manager, id, characteristics,
                                              [](int32_t format, int32_t width, int32_t height) {
                                                return format == kTargetFormat && width == kTargetWidth &&
                                                       height == kTargetHeight;
                                              });
  if (!supported) LOG(ERROR) << "Target stream config is not supported by this camera!";
  return supported;
}

void CameraHelper::PostImageAvailable(AImageReader* reader, const PhysicalDevice& device) {
  std::lock_guard<std::recursive_mutex> lock(looper_lock_);
  // Null until the looper has started and again once the destructor has run its teardown; the
  // image is then simply not announced.
  if (handler_ == nullptr) return;
  sp<AMessage> message = new AMessage(0, handler_);
  message->setObject(kImageAvailableKey, new ImageWrapper(reader, device));
  message->post();
}

void CameraHelper::OnImageAvailableHelper(AImageReader* reader, const PhysicalDevice& device) {
  {
    std::lock_guard<std::recursive_mutex> lock(state_lock_);
    // A message posted before Close may name a reader that is gone.
    if (!ready_ || readers_.empty() || std::find(readers_.begin(), readers_.end(), reader) == readers_.end()) {
      return;
    }
    // The reader lets at most request_count_ images be out at once, so a full queue has to give
    // some back before the next can be acquired. If lent frames leave nothing to drop, the acquire
    // below fails and no image is queued.
    if (images_[device.id].size() >= static_cast<size_t>(request_count_)) ClearLeastRecent();
    AImage* image = nullptr;
    // Takes the oldest pending image, one per message, which keeps each camera's queue in
    // timestamp order as DropUnmatchable requires.
    media_status_t status = AImageReader_acquireNextImage(reader, &image);
    if (status != AMEDIA_OK || image == nullptr) {
      LOG(ERROR) << "Could not acquire next image: " << status;
      return;
    }
    int64_t timestamp = 0;
    AImage_getTimestamp(image, &timestamp);
    // Image and timestamp are appended together under the lock, so the same index in both queues
    // always means the same frame.
    images_[device.id].push_back(image);
    timestamps_[device.id].push_back(timestamp);
  }
  frames_cv_.notify_all();
}

CaptureResultReading CameraHelper::ReadCaptureResult(const ACameraMetadata* result, size_t physical_count,
                                                     const ACameraMetadata* const* physical_results,
                                                     uint32_t laser_type_tag, uint32_t laser_status_tag) {
  CaptureResultReading reading;
  reading.has_timestamp = FirstInt64(result, ACAMERA_SENSOR_TIMESTAMP, &reading.timestamp);
  reading.illumination = FirstByteOr(result, laser_type_tag, 0);
  reading.laser_status = FirstByteOr(result, laser_status_tag, 0);
  reading.metadata.illumination = reading.illumination;
  if (physical_results != nullptr) {
    for (size_t i = 0; i < physical_count; ++i) {
      if (FirstByteOr(physical_results[i], laser_type_tag, 0) != reading.illumination) {
        reading.partial_drop = true;
        reading.metadata.illumination = 0;
        break;
      }
    }
  }
  reading.metadata.ae_converged = FirstByteOr(result, ACAMERA_CONTROL_AE_STATE, 0xff) == kAeStateConverged;
  reading.metadata.fps = FirstInt32Or(result, ACAMERA_CONTROL_AE_TARGET_FPS_RANGE, 0);
  return reading;
}

void CameraHelper::OnCaptureCompleted(const ACameraMetadata* result, size_t physical_count,
                                      const ACameraMetadata** physical_results) {
  {
    std::lock_guard<std::recursive_mutex> lock(state_lock_);
    if (!ready_) return;
    if (physical_count != physical_devices_.size()) {
      LOG(ERROR) << "We recieved " << physical_count << "metadata entries when " << physical_devices_.size()
                 << "was expected!";
    }
    const CaptureResultReading reading =
        ReadCaptureResult(result, physical_count, physical_results, laser_type_tag_, laser_status_tag_);
    const uint8_t laser_status = reading.laser_status;
    if (reading.illumination != 0) {
      recoverable_error_ = false;
    } else {
      LOG(ERROR) << "A laser status error has been detected: " << static_cast<int>(laser_status);
      if (laser_status == 248) {
        LOG(ERROR) << "Lasers are disabled while the user's face is too " << "close.";
        recoverable_error_ = true;
        recoverable_status_ = NirFrame::kFrameTooClose;
      } else if (laser_status == 249 || laser_status >= 253) {
        LOG(ERROR) << "A certificate error has been detected: " << static_cast<int>(laser_status);
        StopLocked(NirFrame::kFrameCertificateError);
      } else if (laser_status == 252) {
        LOG(ERROR) << "A crack on the sensor has been detected: " << static_cast<int>(laser_status);
        StopLocked(NirFrame::kFrameSensorCrack);
      } else {
        StopLocked(NirFrame::kFrameCameraError);
      }
    }
    if (reading.partial_drop) {
      LOG(INFO) << "CameraHelper::OnCaptureCompleted observed partial frame " << "drop";
    }
    if (!reading.has_timestamp) {
      // Nothing to key it by: no image can be matched with it.
      LOG(ERROR) << "Capture result without a sensor timestamp";
    } else {
      metadata_[reading.timestamp] = reading.metadata;
      // Results whose images never arrive must not pile up: the oldest go first.
      const size_t limit = static_cast<size_t>(request_count_) * 4;
      while (metadata_.size() > limit) metadata_.erase(metadata_.begin());
    }
  }
  frames_cv_.notify_all();
}

void CameraHelper::OnCameraDisconnected() {
  LOG(ERROR) << "The camera has been disconnected: " << name_;
  std::lock_guard<std::recursive_mutex> lock(state_lock_);
  StopLocked(NirFrame::kFrameCameraError);
}

void CameraHelper::OnCameraError(int error) {
  LOG(ERROR) << "The camera has entered an error state: " << error << ", " << name_;
  std::lock_guard<std::recursive_mutex> lock(state_lock_);
  StopLocked(NirFrame::kFrameCameraError);
}

// A single failed capture stops the helper for good, since the repeating request offers no way to
// tell which image of a pair is now missing.
void CameraHelper::OnCaptureFailed(const ALogicalCameraCaptureFailure* failure) {
  if (failure == nullptr) {
    LOG(ERROR) << "Failed to capture image, absent reason for failure";
  } else {
    LOG(ERROR) << "Failed to capture image: " << failure->captureFailure.reason;
  }
  std::lock_guard<std::recursive_mutex> lock(state_lock_);
  StopLocked(NirFrame::kFrameCameraError);
}

LogicalCameraHelper::LogicalCameraHelper(int camera_id, std::string name,
                                         std::vector<PhysicalDevice> physical_devices, int request_count,
                                         CameraFramerate target_framerate,
                                         std::chrono::milliseconds await_timeout)
    : CameraHelper(camera_id, std::move(name), std::move(physical_devices), request_count, target_framerate,
                   await_timeout) {
  // Value-initialised first, so the callbacks not set below stay null.
  capture_callbacks_ = ACameraCaptureSession_logicalCamera_captureCallbacks{};
  capture_callbacks_.context = this;
  capture_callbacks_.onLogicalCameraCaptureCompleted = &OnCaptureCompletedCallback;
  capture_callbacks_.onLogicalCameraCaptureFailed = &OnCaptureFailedCallback;
}

LogicalCameraHelper::~LogicalCameraHelper() {
  // Closed here already, while the capture callbacks this object hands out still exist.
  Close();
}

camera_status_t LogicalCameraHelper::CreateSessionOutput(native_handle_t* window, const char* physical_id,
                                                         ACaptureSessionOutput** output) {
  // Binds the window to one physical camera, so each reader receives that camera's images only.
  return ACaptureSessionPhysicalOutput_create(window, physical_id, output);
}

camera_status_t LogicalCameraHelper::RequestCapture(ACameraCaptureSession* session, ACaptureRequest* request,
                                                    int count) {
  // The burst is the same request repeated, for example {request, request} for a count of 2.
  // Nothing in it tells dot from flood; that is learnt only from the laser type in each result.
  // The logical-camera call is used because its callback also delivers the physical cameras'
  // results.
  std::vector<ACaptureRequest*> requests(static_cast<size_t>(count), request);
  return ACameraCaptureSession_logicalCamera_setRepeatingRequest(session, &capture_callbacks_, count,
                                                                 requests.data(), nullptr);
}

}  // namespace face
}  // namespace biometrics
}  // namespace android
