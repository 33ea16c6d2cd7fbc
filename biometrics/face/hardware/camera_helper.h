#pragma once

#include <camera/NdkCameraCaptureSession.h>
#include <camera/NdkCameraDevice.h>
#include <camera/NdkCameraManager.h>
#include <camera/NdkCameraMetadata.h>
#include <camera/NdkCaptureRequest.h>
#include <media/NdkImageReader.h>
#include <media/stagefright/foundation/AHandler.h>
#include <media/stagefright/foundation/ALooper.h>
#include <media/stagefright/foundation/AMessage.h>
#include <utils/RefBase.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "biometrics/face/hardware/nir_camera.h"

namespace android {
namespace biometrics {
namespace face {

// Per capture result, keyed by its sensor timestamp.
struct CaptureMetadata {
  uint8_t illumination = 0;  // 0 none or not trustworthy, 1 flood, 2 dot
  bool ae_converged = false;
  int32_t fps = 0;  // first value of the result's target frame-rate range
};

// What one capture result says, read from the logical result and the physical results of the
// same exposure. Entries that are missing, empty or of another type read as absent.
struct CaptureResultReading {
  bool has_timestamp = false;
  int64_t timestamp = 0;
  // The logical result's illumination; 0 (none) makes the laser status say why.
  uint8_t illumination = 0;
  uint8_t laser_status = 0;
  // A physical result names another illumination than the logical one: the frame's own
  // illumination (in `metadata`) is then 0.
  bool partial_drop = false;
  CaptureMetadata metadata;
};

// True when the camera `id` offers a stream for which `predicate(format, width, height)` holds.
// Uses `characteristics` when given, else fetches them.
bool StreamConfigContains(ACameraManager* manager, const char* id, ACameraMetadata* characteristics,
                          const std::function<bool(int32_t, int32_t, int32_t)>& predicate);

// One camera-device session: the device, one image reader per physical camera, a repeating burst
// request at the target frame rate, and the queues of images, timestamps and per-frame metadata
// that arrive on the NDK's threads. The two oldest queued frames of every physical camera make
// one frame set.
//
// Helpers return 0 for success and 1 for failure.
class CameraHelper {
 public:
  static constexpr int kSingleCaptureFrameCount = 2;
  static constexpr const char* kImageAvailableKey = "ImageAvailable";
  // How long AwaitCaptures waits for a complete frame set before it gives up with a camera
  // error: a camera that stopped delivering must not hold the operation until a cancel.
  static constexpr std::chrono::milliseconds kDefaultAwaitTimeout{1000};

  struct PhysicalDevice {
    int id;
    std::string name;
  };

  class ImageWrapper : public RefBase {
   public:
    ImageWrapper(AImageReader* reader, PhysicalDevice device) : reader(reader), device(std::move(device)) {}
    AImageReader* reader;
    PhysicalDevice device;
  };

  class CallbackHandler : public AHandler {
   public:
    explicit CallbackHandler(CameraHelper* helper) : helper_(helper) {}

   protected:
    void onMessageReceived(const sp<AMessage>& msg) override;

   private:
    CameraHelper* helper_;
  };

  CameraHelper(int camera_id, std::string name, std::vector<PhysicalDevice> physical_devices,
               int request_count, CameraFramerate target_framerate,
               std::chrono::milliseconds await_timeout = kDefaultAwaitTimeout);
  virtual ~CameraHelper();
  CameraHelper(const CameraHelper&) = delete;
  CameraHelper& operator=(const CameraHelper&) = delete;

  virtual camera_status_t CreateSessionOutput(native_handle_t* window, const char* physical_id,
                                              ACaptureSessionOutput** output) = 0;
  virtual camera_status_t RequestCapture(ACameraCaptureSession* session, ACaptureRequest* request,
                                         int count) = 0;

  int Open();
  int Close();
  void Cancel();
  int BeginCapture();
  int CaptureAtFramerate(CameraFramerate framerate);
  CameraFramerate GetFramerate();
  // Returns holding the state lock once a frame set is complete, the helper stopped, a
  // recoverable error is pending or the wait bound passed (which stops the helper with a camera
  // error).
  std::unique_lock<std::recursive_mutex> AwaitCaptures();
  NirFrame::FrameStatus GetFrameStatus();
  // Drops the two oldest frames of every camera that are not lent to a frame.
  void ClearLeastRecent();
  void ClearRecoverableError();
  std::string GetDebugString();

  static bool IsTargetSupported(ACameraManager* manager, const char* id, ACameraMetadata* characteristics);

  // Reads one capture result as OnCaptureCompleted does, with the laser driver's vendor tags
  // `laser_type_tag` and `laser_status_tag`. Null results read as empty.
  static CaptureResultReading ReadCaptureResult(const ACameraMetadata* result, size_t physical_count,
                                                const ACameraMetadata* const* physical_results,
                                                uint32_t laser_type_tag, uint32_t laser_status_tag);

  // Not owned; set before Open. Null means: ask the camera manager.
  void SetCachedIdList(ACameraIdList* list) { cached_id_list_ = list; }
  void SetCachedCharacteristics(ACameraMetadata* characteristics) { cached_characteristics_ = characteristics; }

  // Marks the two oldest frames of every camera as lent to a frame: they stay queued, whatever
  // arrives, until the next capture pass (BeginCapture) or Close. Call under the state lock.
  void LendLeastRecent();
  std::recursive_mutex& state_lock() { return state_lock_; }

  // NDK and looper callbacks.
  void OnImageAvailableHelper(AImageReader* reader, const PhysicalDevice& device);
  void OnCaptureCompleted(const ACameraMetadata* result, size_t physical_count,
                          const ACameraMetadata** physical_results);
  void OnCameraDisconnected();
  void OnCameraError(int error);
  void OnCaptureFailed(const ALogicalCameraCaptureFailure* failure);

 protected:
  friend class LogicalCamera;

  struct ListenerContext {
    PhysicalDevice device;
    CameraHelper* helper;
  };

  static void OnImageAvailableListener(void* context, AImageReader* reader);
  void PostImageAvailable(AImageReader* reader, const PhysicalDevice& device);
  int InitializeLooper();
  int InitializeCamera();
  int InitializeImageReader();
  int InitializeCapture();
  void StopLocked(NirFrame::FrameStatus status);
  // Drops the lent frames when there are any.
  void ReleaseLent();
  void DropFrames(size_t first);
  void DropUnmatchable(size_t first);

  const int camera_id_;
  const std::string name_;
  const std::vector<PhysicalDevice> physical_devices_;
  const int request_count_;
  CameraFramerate target_framerate_;
  const std::chrono::milliseconds await_timeout_;

  NirFrame::FrameStatus error_status_ = NirFrame::kFrameSuccess;
  bool stopped_ = false;
  NirFrame::FrameStatus recoverable_status_ = NirFrame::kFrameSuccess;
  bool recoverable_error_ = false;
  bool ready_ = false;
  bool capturing_ = false;
  bool lent_ = false;

  std::recursive_mutex looper_lock_;
  sp<ALooper> looper_;
  sp<CallbackHandler> handler_;

  std::recursive_mutex state_lock_;
  std::condition_variable_any frames_cv_;
  std::map<int64_t, CaptureMetadata> metadata_;
  std::unordered_map<int, std::deque<int64_t>> timestamps_;
  std::unordered_map<int, std::deque<AImage*>> images_;

  uint32_t laser_status_tag_ = 0;
  uint32_t laser_type_tag_ = 0;

  ACameraDevice* device_ = nullptr;
  std::vector<AImageReader*> readers_;
  std::vector<std::unique_ptr<ListenerContext>> listener_contexts_;
  std::vector<AImageReader_ImageListener> listeners_;
  std::vector<native_handle_t*> windows_;
  std::vector<ACaptureSessionOutput*> session_outputs_;
  std::vector<ACameraOutputTarget*> targets_;
  ACaptureSessionOutputContainer* outputs_ = nullptr;
  ACaptureRequest* request_ = nullptr;
  ACameraCaptureSession* session_ = nullptr;

  ACameraIdList* cached_id_list_ = nullptr;
  ACameraMetadata* cached_characteristics_ = nullptr;

  ACameraDevice_StateCallbacks device_callbacks_;
  ACameraCaptureSession_stateCallbacks session_callbacks_;
};

// The CameraHelper of a logical camera whose streams come from its physical cameras.
class LogicalCameraHelper : public CameraHelper {
 public:
  LogicalCameraHelper(int camera_id, std::string name, std::vector<PhysicalDevice> physical_devices,
                      int request_count, CameraFramerate target_framerate,
                      std::chrono::milliseconds await_timeout = kDefaultAwaitTimeout);
  ~LogicalCameraHelper() override;

  camera_status_t CreateSessionOutput(native_handle_t* window, const char* physical_id,
                                      ACaptureSessionOutput** output) override;
  camera_status_t RequestCapture(ACameraCaptureSession* session, ACaptureRequest* request,
                                 int count) override;

 private:
  ACameraCaptureSession_logicalCamera_captureCallbacks capture_callbacks_;
};

}  // namespace face
}  // namespace biometrics
}  // namespace android
