// The client side of the host camera NDK: manager, metadata, requests, outputs, devices and
// sessions, over the registered camera provider.

#include <camera/NdkCameraCaptureSession.h>
#include <camera/NdkCameraDevice.h>
#include <camera/NdkCameraManager.h>
#include <camera/NdkCameraMetadata.h>
#include <camera/NdkCaptureRequest.h>

#include <android-base/logging.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "camera_internal.h"

using host::camera::CameraProvider;
using host::camera::Capture;
using host::camera::Metadata;
using host::camera::internal::Count;
using host::camera::internal::Kind;
using host::camera::internal::ReaderCore;

namespace {

// The mutex guards the pointer and nothing else: callers take a copy through CurrentProvider and
// use the provider without the lock.
struct ProviderSlot {
  std::mutex mutex;
  std::shared_ptr<CameraProvider> provider;
};

// A local static is made on first use, so the slot is there even for a caller that runs during
// static initialization.
ProviderSlot& Slot() {
  static ProviderSlot* slot = new ProviderSlot();  // never destroyed
  return *slot;
}

// The returned reference keeps the provider alive for the call that fetched it, even if
// SetCameraProvider replaces it meanwhile.
std::shared_ptr<CameraProvider> CurrentProvider() {
  std::lock_guard<std::mutex> lock(Slot().mutex);
  return Slot().provider;
}

// Captures waiting for the callback thread; beyond this a slow client loses the oldest, as a
// device drops results it cannot deliver.
constexpr size_t kMaxPendingCallbacks = 16;

}  // namespace

namespace host {
namespace camera {

// Null withdraws the provider, after which calls that look one up answer
// ACAMERA_ERROR_CAMERA_SERVICE. Devices already open keep the hardware object they own.
void SetCameraProvider(std::shared_ptr<CameraProvider> provider) {
  std::lock_guard<std::mutex> lock(Slot().mutex);
  Slot().provider = std::move(provider);
}

}  // namespace camera
}  // namespace host

// Holds no state of the camera service. The provider is looked up in each call, so a manager made
// before the provider was set works as soon as it is.
struct ACameraManager {
  int unused = 0;
};

// Owns its entries. Deliver builds such objects on its stack for the length of one callback; a
// client that wants to keep one takes ACameraMetadata_copy and frees that copy.
struct ACameraMetadata {
  Metadata data;
};

namespace host {
namespace camera {

ACameraMetadata* NewMetadata(Metadata data) {
  auto* metadata = new (std::nothrow) ACameraMetadata{std::move(data)};
  if (metadata != nullptr) Count(Kind::kMetadata, 1);
  return metadata;
}

}  // namespace camera
}  // namespace host

struct ACameraOutputTarget {
  ACameraWindowType* window;
};

// Copied whole when it becomes a repeating request, so the client may change or free its own
// object afterwards without touching the running one.
struct ACaptureRequest {
  Metadata settings;
  std::vector<ACameraWindowType*> targets;
};

// Names a window without owning it. Deliver later compares physical_id with the id of each
// physical capture to find the stream an image belongs to.
struct ACaptureSessionOutput {
  ACameraWindowType* window;
  std::string physical_id;
};

struct ACaptureSessionOutputContainer {
  // Copies, so an output may be freed as soon as it was added.
  std::vector<ACaptureSessionOutput> outputs;
};

// An output after its window was resolved. The shared reader state stays valid here even when the
// client deletes its AImageReader before the session.
struct SessionStream {
  ACameraWindowType* window;
  std::string physical_id;
  std::shared_ptr<ReaderCore> reader;
};

// Belongs to the client until ACameraCaptureSession_close. Closing the device, or creating another
// session on it, marks this one closed but does not free it.
struct ACameraCaptureSession {
  ACameraDevice* device = nullptr;  // null once the device closed it
  std::vector<SessionStream> streams;
  ACameraCaptureSession_stateCallbacks state_callbacks{};
  // Guarded by the device's mutex.
  bool closed = false;
  // While this is false, Deliver drops captures before it queues any image.
  bool repeating = false;
  ACameraCaptureSession_logicalCamera_captureCallbacks callbacks{};
  // Shared with a delivery in progress, which may outlive a replacement of the request.
  std::shared_ptr<std::vector<ACaptureRequest>> requests;
};

namespace {

// Live sessions, so that closing a session whose device already went is recognised.
struct SessionRegistry {
  std::mutex mutex;
  std::set<ACameraCaptureSession*> sessions;
};

SessionRegistry& Sessions() {
  static SessionRegistry* registry = new SessionRegistry();
  return *registry;
}

}  // namespace

// One open camera. The hardware reports through the On... methods, which do no more than queue
// work; callback_thread then runs that work one piece at a time, in order of arrival, and makes
// the client's callbacks. Locks are taken in the order delivery_mutex, `mutex`, reader mutex. The
// session is not owned here.
struct ACameraDevice : public host::camera::DeviceListener {
  std::string id;
  ACameraDevice_StateCallbacks callbacks{};
  std::unique_ptr<host::camera::ProviderDevice> hardware;

  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> pending;  // guarded by mutex
  // Captures posted whose delivery has not begun. Guarded by `mutex`; Post adds and Deliver
  // subtracts.
  size_t pending_captures = 0;
  bool stopping = false;
  bool broken = false;  // disconnected or in error: no further requests
  ACameraCaptureSession* session = nullptr;
  std::thread callback_thread;
  // Held while a capture is delivered, which reads the session outside `mutex`.
  std::mutex delivery_mutex;

  void Start() { callback_thread = std::thread([this] { Loop(); }); }

  void Loop() {
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
      cv.wait(lock, [this] { return stopping || !pending.empty(); });
      // Comes before the queue is looked at, so work still waiting when the device closes is
      // dropped and not run.
      if (stopping) return;
      std::function<void()> work = std::move(pending.front());
      pending.pop_front();
      // The work runs without `mutex`, because it takes that lock itself and the client's
      // callbacks may call functions that take it too.
      lock.unlock();
      {
        std::lock_guard<std::mutex> delivery(delivery_mutex);
        work();
      }
      lock.lock();
    }
  }

  // Refuses everything once the device is stopping. The limit applies to captures alone: with 16
  // pending, the arriving capture is dropped, while a disconnect or error notice still gets in.
  void Post(std::function<void()> work, bool is_capture) {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopping) return;
    if (is_capture) {
      if (pending_captures >= kMaxPendingCallbacks) return;  // the client is too slow: lost
      ++pending_captures;
    }
    pending.push_back(std::move(work));
    cv.notify_all();
  }

  void OnCapture(Capture capture) override {
    // std::function needs work that can be copied. Sharing the capture keeps such a copy from
    // duplicating its metadata.
    auto shared = std::make_shared<Capture>(std::move(capture));
    Post([this, shared] { Deliver(*shared); }, true);
  }

  // The flag is set on the callback thread just before the client is told, so a request made from
  // inside the callback is already refused. The small scope frees `mutex` first; the callback
  // could not call into the session otherwise.
  void OnDisconnected() override {
    Post([this] {
      { std::lock_guard<std::mutex> lock(mutex); broken = true; }
      if (callbacks.onDisconnected != nullptr) callbacks.onDisconnected(callbacks.context, this);
    }, false);
  }

  // Any error code counts as final, since nothing sets `broken` back to false.
  void OnError(int error_code) override {
    Post([this, error_code] {
      { std::lock_guard<std::mutex> lock(mutex); broken = true; }
      if (callbacks.onError != nullptr) callbacks.onError(callbacks.context, this, error_code);
    }, false);
  }

  // Counts images on their way or in the client's hands: the smallest number any stream holds,
  // plus the captures not delivered yet. With two streams holding 3 and 1 and 2 captures pending,
  // the answer is 1 + 2 = 3. Without a session only the pending captures count.
  int OutstandingImages() override {
    std::lock_guard<std::mutex> lock(mutex);
    int fewest = 0;
    if (session != nullptr) {
      for (size_t i = 0; i < session->streams.size(); ++i) {
        const SessionStream& stream = session->streams[i];
        std::lock_guard<std::mutex> reader_lock(stream.reader->mutex);
        const int held = static_cast<int>(stream.reader->queued.size()) + stream.reader->acquired;
        // The first stream sets the minimum; compared with the initial 0 it would never rise above
        // 0.
        fewest = i == 0 ? held : std::min(fewest, held);
      }
    }
    return fewest + static_cast<int>(pending_captures);
  }

  // Runs on the callback thread.
  void Deliver(const Capture& capture) {
    ACameraCaptureSession* current = nullptr;
    ACameraCaptureSession_logicalCamera_captureCallbacks cb{};
    ACaptureRequest* request = nullptr;
    std::shared_ptr<std::vector<ACaptureRequest>> requests;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Comes before any return, so that a capture dropped below gives its place in the queue back
      // as well.
      --pending_captures;
      current = session;
      // Captures that were queued before the session was closed, replaced or stopped end here,
      // with neither images nor callbacks.
      if (current == nullptr || current->closed || !current->repeating) return;
      // Copied under the lock, because the callbacks run without it and setRepeatingRequest may
      // replace them in the meantime.
      cb = current->callbacks;
      // This reference keeps the vector alive, and with it the element `request` points to, when
      // the session gets a new repeating request during the delivery.
      requests = current->requests;
      if (requests != nullptr && !requests->empty()) {
        // Wraps the index into the list: with 3 requests, index 5 means request 2. If the session
        // has no requests, the callbacks get null.
        request = &(*requests)[static_cast<size_t>(capture.request_index) % requests->size()];
      }
    }
    // Images first, each into the reader of its camera's stream.
    for (const host::camera::PhysicalCapture& physical : capture.physical) {
      // No image came from this camera; its result, if there is one, is still reported below.
      if (physical.pixels == nullptr) continue;
      for (const SessionStream& stream : current->streams) {
        // The loop goes on after a match, so two streams on the same camera both get the image.
        if (stream.physical_id != physical.physical_id) continue;
        // When the reader cannot take the image, its listener is not run, but the capture's result
        // is still delivered.
        if (host::camera::internal::QueueImage(*stream.reader, *physical.pixels,
                                               physical.image_timestamp_ns)) {
          host::camera::internal::NotifyImageAvailable(*stream.reader);
        }
      }
    }
    // Images that arrived in spite of the failure have been queued by now. A failed capture gets
    // this callback and not the completed one.
    if (capture.failed) {
      if (cb.onLogicalCameraCaptureFailed != nullptr) {
        ALogicalCameraCaptureFailure failure{};
        failure.captureFailure.frameNumber = capture.frame_number;
        failure.captureFailure.reason = capture.failure_reason;
        failure.captureFailure.sequenceId = 0;
        failure.captureFailure.wasImageCaptured = false;
        failure.physicalCameraId = nullptr;
        cb.onLogicalCameraCaptureFailed(cb.context, current, request, &failure);
      }
      return;
    }
    if (!capture.has_result || cb.onLogicalCameraCaptureCompleted == nullptr) return;
    // This object and the arrays below live until the callback returns, so the client has to copy
    // what it wants to keep.
    ACameraMetadata logical{capture.result};
    std::vector<ACameraMetadata> physical_results;
    std::vector<const char*> ids;
    physical_results.reserve(capture.physical.size());
    for (const host::camera::PhysicalCapture& physical : capture.physical) {
      // Skipped for both lists, which keeps them in step: with three cameras and no result from
      // the second, the client gets a count of 2 and the ids and results of the first and third.
      if (!physical.has_result) continue;
      physical_results.push_back(ACameraMetadata{physical.result});
      // Points into `capture`, which outlives the callback.
      ids.push_back(physical.physical_id.c_str());
    }
    std::vector<const ACameraMetadata*> pointers;
    // Addresses are taken once the vector is complete, because growing it could move its elements.
    for (const ACameraMetadata& m : physical_results) pointers.push_back(&m);
    cb.onLogicalCameraCaptureCompleted(cb.context, current, request, &logical, pointers.size(),
                                       ids.data(), pointers.data());
  }
};

namespace {

// Shared by the typed setters, which supply the type tag and the size in bytes of one element.
// Null data is accepted when count is 0.
camera_status_t SetEntry(ACaptureRequest* request, uint32_t tag, uint8_t type, uint32_t count,
                         const void* data, size_t size) {
  if (request == nullptr || (count > 0 && data == nullptr)) return ACAMERA_ERROR_INVALID_PARAMETER;
  request->settings.Set(tag, type, data, count, size);
  return ACAMERA_OK;
}

// The caller holds the device's mutex. With `device` null, later calls on the session answer
// ACAMERA_ERROR_SESSION_CLOSED, and closing it no longer touches the device.
void CloseSessionLocked(ACameraCaptureSession* session) {
  session->closed = true;
  session->repeating = false;
  session->device = nullptr;
}

}  // namespace

extern "C" {

// --- metadata ---

camera_status_t ACameraMetadata_getConstEntry(const ACameraMetadata* metadata, uint32_t tag,
                                              ACameraMetadata_const_entry* entry) {
  if (metadata == nullptr || entry == nullptr) return ACAMERA_ERROR_INVALID_PARAMETER;
  return metadata->data.Find(tag, entry) ? ACAMERA_OK : ACAMERA_ERROR_METADATA_NOT_FOUND;
}

ACameraMetadata* ACameraMetadata_copy(const ACameraMetadata* src) {
  if (src == nullptr) return nullptr;
  auto* copy = new (std::nothrow) ACameraMetadata{src->data};
  // Counted after the allocation succeeded. The free function in turn skips null, so each +1 is
  // matched by one -1.
  if (copy != nullptr) Count(Kind::kMetadata, 1);
  return copy;
}

void ACameraMetadata_free(ACameraMetadata* metadata) {
  if (metadata == nullptr) return;
  delete metadata;
  Count(Kind::kMetadata, -1);
}

// --- manager ---

ACameraManager* ACameraManager_create(void) {
  auto* manager = new (std::nothrow) ACameraManager();
  if (manager != nullptr) Count(Kind::kManager, 1);
  return manager;
}

void ACameraManager_delete(ACameraManager* manager) {
  if (manager == nullptr) return;
  delete manager;
  Count(Kind::kManager, -1);
}

// The result pointer is null from the start and set last, so a caller that got an error does not
// hold a half-built list.
camera_status_t ACameraManager_getCameraIdList(ACameraManager* manager, ACameraIdList** cameraIdList) {
  if (manager == nullptr || cameraIdList == nullptr) return ACAMERA_ERROR_INVALID_PARAMETER;
  *cameraIdList = nullptr;
  std::shared_ptr<CameraProvider> provider = CurrentProvider();
  if (provider == nullptr) return ACAMERA_ERROR_CAMERA_SERVICE;
  const std::vector<std::string> ids = provider->CameraIds();
  auto* list = new (std::nothrow) ACameraIdList();
  if (list == nullptr) return ACAMERA_ERROR_NOT_ENOUGH_MEMORY;
  list->numCameras = static_cast<int>(ids.size());
  list->cameraIds = new const char*[ids.size()];
  // Each id is duplicated, because `ids` goes away when the function returns.
  for (size_t i = 0; i < ids.size(); ++i) list->cameraIds[i] = strdup(ids[i].c_str());
  Count(Kind::kIdList, 1);
  *cameraIdList = list;
  return ACAMERA_OK;
}

void ACameraManager_deleteCameraIdList(ACameraIdList* cameraIdList) {
  if (cameraIdList == nullptr) return;
  for (int i = 0; i < cameraIdList->numCameras; ++i) {
    // The strings came from strdup and go back with free; the array came from new[] and needs
    // delete[].
    free(const_cast<char*>(cameraIdList->cameraIds[i]));
  }
  delete[] cameraIdList->cameraIds;
  delete cameraIdList;
  Count(Kind::kIdList, -1);
}

// The client gets its own object, moved out of the provider's answer, and releases it with
// ACameraMetadata_free.
camera_status_t ACameraManager_getCameraCharacteristics(ACameraManager* manager, const char* cameraId,
                                                        ACameraMetadata** characteristics) {
  if (manager == nullptr || cameraId == nullptr || characteristics == nullptr) {
    return ACAMERA_ERROR_INVALID_PARAMETER;
  }
  *characteristics = nullptr;
  std::shared_ptr<CameraProvider> provider = CurrentProvider();
  if (provider == nullptr) return ACAMERA_ERROR_CAMERA_SERVICE;
  Metadata data;
  camera_status_t status = provider->Characteristics(cameraId, &data);
  if (status != ACAMERA_OK) return status;
  auto* metadata = new (std::nothrow) ACameraMetadata{std::move(data)};
  if (metadata == nullptr) return ACAMERA_ERROR_NOT_ENOUGH_MEMORY;
  Count(Kind::kMetadata, 1);
  *characteristics = metadata;
  return ACAMERA_OK;
}

camera_status_t ACameraManager_getTagFromName(ACameraManager* manager, const char* cameraId,
                                              const char* name, uint32_t* tag) {
  if (manager == nullptr || cameraId == nullptr || name == nullptr || tag == nullptr) {
    return ACAMERA_ERROR_INVALID_PARAMETER;
  }
  std::shared_ptr<CameraProvider> provider = CurrentProvider();
  if (provider == nullptr) return ACAMERA_ERROR_CAMERA_SERVICE;
  return provider->VendorTag(cameraId, name, tag);
}

camera_status_t ACameraManager_openCamera(ACameraManager* manager, const char* cameraId,
                                          ACameraDevice_StateCallbacks* callback, ACameraDevice** device) {
  if (manager == nullptr || cameraId == nullptr || callback == nullptr || device == nullptr) {
    return ACAMERA_ERROR_INVALID_PARAMETER;
  }
  *device = nullptr;
  std::shared_ptr<CameraProvider> provider = CurrentProvider();
  if (provider == nullptr) return ACAMERA_ERROR_CAMERA_SERVICE;
  auto* opened = new (std::nothrow) ACameraDevice();
  if (opened == nullptr) return ACAMERA_ERROR_NOT_ENOUGH_MEMORY;
  opened->id = cameraId;
  opened->callbacks = *callback;
  // The device is handed over as the listener before its callback thread exists. Whatever the
  // hardware reports this early waits in `pending` until Start.
  camera_status_t status = provider->Open(cameraId, opened, &opened->hardware);
  if (status != ACAMERA_OK) {
    // Can be deleted directly, because the thread has not been started; destroying a std::thread
    // that is still joinable would end the process.
    delete opened;
    return status;
  }
  opened->Start();
  Count(Kind::kDevice, 1);
  *device = opened;
  return ACAMERA_OK;
}

// --- device ---

const char* ACameraDevice_getId(const ACameraDevice* device) {
  return device == nullptr ? nullptr : device->id.c_str();
}

// Stops in a fixed order: hardware, queue, callback thread, session. It joins the callback thread,
// so it has to be called from another one.
camera_status_t ACameraDevice_close(ACameraDevice* device) {
  if (device == nullptr) return ACAMERA_ERROR_INVALID_PARAMETER;
  // The hardware first: once it is gone nothing new is posted.
  device->hardware.reset();
  {
    // Taken after the hardware is gone and not around its destruction, because OnCapture needs
    // this mutex to get through Post.
    std::lock_guard<std::mutex> lock(device->mutex);
    device->stopping = true;
    device->pending.clear();
    device->cv.notify_all();
  }
  // Waits for the work in progress, including a client callback that is still running.
  if (device->callback_thread.joinable()) device->callback_thread.join();
  {
    std::lock_guard<std::mutex> lock(device->mutex);
    // The session is closed but not freed: the client still has to pass it to
    // ACameraCaptureSession_close, which then finds no device and just deletes it.
    if (device->session != nullptr) CloseSessionLocked(device->session);
    device->session = nullptr;
  }
  delete device;
  Count(Kind::kDevice, -1);
  return ACAMERA_OK;
}

camera_status_t ACameraDevice_createCaptureRequest(const ACameraDevice* device,
                                                   ACameraDevice_request_template templateId,
                                                   ACaptureRequest** request) {
  if (device == nullptr || request == nullptr) return ACAMERA_ERROR_INVALID_PARAMETER;
  *request = nullptr;
  std::shared_ptr<CameraProvider> provider = CurrentProvider();
  if (provider == nullptr) return ACAMERA_ERROR_CAMERA_SERVICE;
  auto* created = new (std::nothrow) ACaptureRequest();
  if (created == nullptr) return ACAMERA_ERROR_NOT_ENOUGH_MEMORY;
  // The defaults come from the provider registered now, which need not be the one that opened the
  // device.
  camera_status_t status = provider->DefaultRequest(device->id, templateId, &created->settings);
  if (status != ACAMERA_OK) {
    delete created;
    return status;
  }
  Count(Kind::kRequest, 1);
  *request = created;
  return ACAMERA_OK;
}

camera_status_t ACaptureSessionOutputContainer_create(ACaptureSessionOutputContainer** container) {
  if (container == nullptr) return ACAMERA_ERROR_INVALID_PARAMETER;
  *container = new (std::nothrow) ACaptureSessionOutputContainer();
  if (*container == nullptr) return ACAMERA_ERROR_NOT_ENOUGH_MEMORY;
  Count(Kind::kContainer, 1);
  return ACAMERA_OK;
}

void ACaptureSessionOutputContainer_free(ACaptureSessionOutputContainer* container) {
  if (container == nullptr) return;
  delete container;
  Count(Kind::kContainer, -1);
}

camera_status_t ACaptureSessionOutputContainer_add(ACaptureSessionOutputContainer* container,
                                                   const ACaptureSessionOutput* output) {
  if (container == nullptr || output == nullptr) return ACAMERA_ERROR_INVALID_PARAMETER;
  container->outputs.push_back(*output);
  return ACAMERA_OK;
}

// Compares by value, since the container holds copies: every entry with the same window and
// physical id goes. Finding none is not an error.
camera_status_t ACaptureSessionOutputContainer_remove(ACaptureSessionOutputContainer* container,
                                                      const ACaptureSessionOutput* output) {
  if (container == nullptr || output == nullptr) return ACAMERA_ERROR_INVALID_PARAMETER;
  auto& outputs = container->outputs;
  outputs.erase(std::remove_if(outputs.begin(), outputs.end(),
                               [&](const ACaptureSessionOutput& o) {
                                 return o.window == output->window && o.physical_id == output->physical_id;
                               }),
                outputs.end());
  return ACAMERA_OK;
}

// Goes through the physical variant, so both kinds are one type and are counted and freed alike.
camera_status_t ACaptureSessionOutput_create(ACameraWindowType* window, ACaptureSessionOutput** output) {
  return ACaptureSessionPhysicalOutput_create(window, "", output);
}

camera_status_t ACaptureSessionPhysicalOutput_create(ACameraWindowType* window, const char* physicalId,
                                                     ACaptureSessionOutput** output) {
  if (window == nullptr || physicalId == nullptr || output == nullptr) {
    return ACAMERA_ERROR_INVALID_PARAMETER;
  }
  *output = new (std::nothrow) ACaptureSessionOutput{window, physicalId};
  if (*output == nullptr) return ACAMERA_ERROR_NOT_ENOUGH_MEMORY;
  Count(Kind::kOutput, 1);
  return ACAMERA_OK;
}

void ACaptureSessionOutput_free(ACaptureSessionOutput* output) {
  if (output == nullptr) return;
  delete output;
  Count(Kind::kOutput, -1);
}

// Resolves all windows first, then configures the hardware, and only then puts the new session in
// place. Until the release below, each early return frees the unfinished session through its
// unique_ptr.
camera_status_t ACameraDevice_createCaptureSession(ACameraDevice* device,
                                                   const ACaptureSessionOutputContainer* outputs,
                                                   const ACameraCaptureSession_stateCallbacks* callbacks,
                                                   ACameraCaptureSession** session) {
  if (device == nullptr || outputs == nullptr || callbacks == nullptr || session == nullptr) {
    return ACAMERA_ERROR_INVALID_PARAMETER;
  }
  *session = nullptr;
  auto created = std::make_unique<ACameraCaptureSession>();
  std::vector<host::camera::StreamConfig> configs;
  for (const ACaptureSessionOutput& output : outputs->outputs) {
    std::shared_ptr<ReaderCore> reader = host::camera::internal::ReaderFromWindow(output.window);
    // One window without a live reader refuses the whole session.
    if (reader == nullptr) return ACAMERA_ERROR_INVALID_PARAMETER;
    created->streams.push_back(SessionStream{output.window, output.physical_id, reader});
    configs.push_back(host::camera::StreamConfig{output.physical_id, reader->width, reader->height,
                                                 reader->format, reader->usage});
  }
  {
    std::lock_guard<std::mutex> lock(device->mutex);
    if (device->broken) return ACAMERA_ERROR_CAMERA_DISCONNECTED;
  }
  camera_status_t status = device->hardware->ConfigureStreams(configs);
  // The device has not been touched yet, so its earlier session remains the current one.
  if (status != ACAMERA_OK) return status;
  created->device = device;
  created->state_callbacks = *callbacks;
  ACameraCaptureSession* raw = created.release();
  {
    std::lock_guard<std::mutex> lock(device->mutex);
    // A device has one current session. The earlier one is closed here, and its owner still has to
    // free it.
    if (device->session != nullptr) CloseSessionLocked(device->session);
    device->session = raw;
  }
  {
    std::lock_guard<std::mutex> lock(Sessions().mutex);
    Sessions().sessions.insert(raw);
  }
  Count(Kind::kSession, 1);
  *session = raw;
  return ACAMERA_OK;
}

// --- session ---

camera_status_t ACameraCaptureSession_logicalCamera_setRepeatingRequest(
    ACameraCaptureSession* session, ACameraCaptureSession_logicalCamera_captureCallbacks* callbacks,
    int numRequests, ACaptureRequest** requests, int* captureSequenceId) {
  // Checks and copies all requests, stores them in the session, then starts the hardware, and puts
  // the former state back if that fails.
  if (session == nullptr || numRequests < 1 || requests == nullptr) return ACAMERA_ERROR_INVALID_PARAMETER;
  ACameraDevice* device = session->device;
  if (device == nullptr) return ACAMERA_ERROR_SESSION_CLOSED;
  host::camera::RepeatingRequest repeating;
  std::vector<ACaptureRequest> copies;
  for (int i = 0; i < numRequests; ++i) {
    // Nothing has been stored so far, so a bad entry anywhere in the list leaves the running
    // request alone.
    if (requests[i] == nullptr) return ACAMERA_ERROR_INVALID_PARAMETER;
    // Every target must be an output of this session.
    for (ACameraWindowType* target : requests[i]->targets) {
      bool found = false;
      for (const SessionStream& stream : session->streams) found = found || stream.window == target;
      if (!found) return ACAMERA_ERROR_INVALID_PARAMETER;
    }
    // Two copies are made: this one is what the callbacks will point to, and the settings on the
    // next line go to the hardware.
    copies.push_back(*requests[i]);
    repeating.settings.push_back(requests[i]->settings);
  }
  // The session takes the request before the camera starts on it, so that no early capture
  // finds the session without it.
  ACameraCaptureSession_logicalCamera_captureCallbacks old_callbacks;
  std::shared_ptr<std::vector<ACaptureRequest>> old_requests;
  bool was_repeating = false;
  {
    std::lock_guard<std::mutex> lock(device->mutex);
    // Tested under the mutex, because the callback thread can mark the device broken at any time.
    if (session->closed) return ACAMERA_ERROR_SESSION_CLOSED;
    if (device->broken) return ACAMERA_ERROR_CAMERA_DISCONNECTED;
    old_callbacks = session->callbacks;
    // Moved out to be kept for a failure; a delivery in progress has its own reference to the same
    // vector.
    old_requests = std::move(session->requests);
    was_repeating = session->repeating;
    // Without callbacks all members are null. Deliver tests each one before calling it, so images
    // still arrive while results go unreported.
    session->callbacks = callbacks != nullptr ? *callbacks
                                              : ACameraCaptureSession_logicalCamera_captureCallbacks{};
    session->requests = std::make_shared<std::vector<ACaptureRequest>>(std::move(copies));
    session->repeating = true;
  }
  camera_status_t status = device->hardware->SetRepeatingRequest(repeating);
  if (status != ACAMERA_OK) {
    // Puts the former callbacks, requests and flag back together. If nothing was repeating before,
    // captures are dropped again.
    std::lock_guard<std::mutex> lock(device->mutex);
    session->callbacks = old_callbacks;
    session->requests = std::move(old_requests);
    session->repeating = was_repeating;
    return status;
  }
  // The same 0 that Deliver reports as the sequenceId of a failure.
  if (captureSequenceId != nullptr) *captureSequenceId = 0;
  return ACAMERA_OK;
}

camera_status_t ACameraCaptureSession_stopRepeating(ACameraCaptureSession* session) {
  if (session == nullptr) return ACAMERA_ERROR_INVALID_PARAMETER;
  ACameraDevice* device = session->device;
  if (device == nullptr) return ACAMERA_ERROR_SESSION_CLOSED;
  // Called without the device's mutex, which OnCapture takes: a hardware that waits here for a
  // capture in progress would otherwise never finish.
  device->hardware->StopRepeating();
  std::lock_guard<std::mutex> lock(device->mutex);
  // Captures still in the queue are dropped by Deliver from here on. Callbacks and requests stay
  // stored but unused.
  session->repeating = false;
  return ACAMERA_OK;
}

void ACameraCaptureSession_close(ACameraCaptureSession* session) {
  if (session == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(Sessions().mutex);
    // Taking the session out of the registry decides who deletes it. A pointer that is not
    // registered, such as one closed before, is ignored without being read.
    if (Sessions().sessions.erase(session) == 0) return;
  }
  ACameraDevice* device = session->device;
  if (device != nullptr) {
    device->hardware->StopRepeating();
    std::lock_guard<std::mutex> lock(device->mutex);
    // A newer session may have taken this one's place, and that one has to stay.
    if (device->session == session) device->session = nullptr;
    CloseSessionLocked(session);
  }
  // A capture being delivered on the callback thread may still read the session: wait for it,
  // unless this is that thread.
  if (device != nullptr && std::this_thread::get_id() != device->callback_thread.get_id()) {
    // Taking the lock is the wait; nothing needs doing under it. No later delivery can pick the
    // session up, because the device no longer points to it. On the callback thread this would
    // block for good, as Loop holds the lock there.
    std::lock_guard<std::mutex> delivery(device->delivery_mutex);
  }
  delete session;
  Count(Kind::kSession, -1);
}

// --- requests ---

camera_status_t ACameraOutputTarget_create(ACameraWindowType* window, ACameraOutputTarget** output) {
  if (window == nullptr || output == nullptr) return ACAMERA_ERROR_INVALID_PARAMETER;
  *output = new (std::nothrow) ACameraOutputTarget{window};
  if (*output == nullptr) return ACAMERA_ERROR_NOT_ENOUGH_MEMORY;
  Count(Kind::kTarget, 1);
  return ACAMERA_OK;
}

void ACameraOutputTarget_free(ACameraOutputTarget* output) {
  if (output == nullptr) return;
  delete output;
  Count(Kind::kTarget, -1);
}

camera_status_t ACaptureRequest_addTarget(ACaptureRequest* request, const ACameraOutputTarget* output) {
  if (request == nullptr || output == nullptr) return ACAMERA_ERROR_INVALID_PARAMETER;
  // Adding the same window twice succeeds but keeps one entry.
  if (std::find(request->targets.begin(), request->targets.end(), output->window) == request->targets.end()) {
    request->targets.push_back(output->window);
  }
  return ACAMERA_OK;
}

camera_status_t ACaptureRequest_removeTarget(ACaptureRequest* request, const ACameraOutputTarget* output) {
  if (request == nullptr || output == nullptr) return ACAMERA_ERROR_INVALID_PARAMETER;
  auto& targets = request->targets;
  // Removing a window that is not a target changes nothing and still succeeds.
  targets.erase(std::remove(targets.begin(), targets.end(), output->window), targets.end());
  return ACAMERA_OK;
}

camera_status_t ACaptureRequest_getConstEntry(const ACaptureRequest* request, uint32_t tag,
                                              ACameraMetadata_const_entry* entry) {
  if (request == nullptr || entry == nullptr) return ACAMERA_ERROR_INVALID_PARAMETER;
  return request->settings.Find(tag, entry) ? ACAMERA_OK : ACAMERA_ERROR_METADATA_NOT_FOUND;
}

camera_status_t ACaptureRequest_setEntry_u8(ACaptureRequest* request, uint32_t tag, uint32_t count,
                                            const uint8_t* data) {
  return SetEntry(request, tag, ACAMERA_TYPE_BYTE, count, data, 1);
}

camera_status_t ACaptureRequest_setEntry_i32(ACaptureRequest* request, uint32_t tag, uint32_t count,
                                             const int32_t* data) {
  return SetEntry(request, tag, ACAMERA_TYPE_INT32, count, data, 4);
}

camera_status_t ACaptureRequest_setEntry_i64(ACaptureRequest* request, uint32_t tag, uint32_t count,
                                             const int64_t* data) {
  return SetEntry(request, tag, ACAMERA_TYPE_INT64, count, data, 8);
}

// Freeing a request that is repeating does not disturb the session, which works on its own copies.
void ACaptureRequest_free(ACaptureRequest* request) {
  if (request == nullptr) return;
  delete request;
  Count(Kind::kRequest, -1);
}

}  // extern "C"
