// Runs one logical camera, with a left and a right physical camera behind it, through a single
// helper that exists only between a successful Open and the next Close. Open first starts or shuts
// down the secure-camera applications, then builds the helper, hands it the cached id list and
// characteristics, and publishes it in helper_ under helpers_mutex_. FillFrame sorts the two
// oldest queued images of each side into flood and dot. The cached camera data outlives each
// helper and is freed in the destructor.
#define LOG_TAG "BiometricsFace@1.0"

#include "biometrics/face/hardware/logical_camera.h"

#include <android-base/logging.h>

#include <cstdlib>

#include "biometrics/face/debug/debug.h"
#include "biometrics/face/util/system_props.h"

namespace android {
namespace biometrics {
namespace face {

LogicalCamera::LogicalCamera() : LogicalCamera(Options()) {}

LogicalCamera::LogicalCamera(Options options)
    : options_(std::move(options)), seccam_(options_.trustzone_image_directory) {
  LOG(INFO) << "LogicalCamera::LogicalCamera(): Starting";
  BuildCaches();
  LOG(INFO) << "LogicalCamera::LogicalCamera(): Complete";
}

LogicalCamera::~LogicalCamera() {
  {
    // The helper goes before the two caches below, because Open handed it these same pointers.
    std::lock_guard<std::recursive_mutex> lock(helpers_mutex_);
    helper_.reset();
  }
  ACameraManager_deleteCameraIdList(camera_id_list_);
  ACameraMetadata_free(characteristics_);
}

void LogicalCamera::BuildCaches() {
  // Each cache is filled on its own, so whatever failed in the constructor is tried again by the
  // next Open that builds a helper.
  if (camera_id_list_ != nullptr && characteristics_ != nullptr) return;
  ACameraManager* manager = ACameraManager_create();
  if (manager == nullptr) return;
  if (camera_id_list_ == nullptr) {
    ACameraIdList* list = nullptr;
    if (ACameraManager_getCameraIdList(manager, &list) == ACAMERA_OK && list != nullptr) {
      bool has_logical = false;
      for (int i = 0; i < list->numCameras; ++i) {
        has_logical = has_logical || atoi(list->cameraIds[i]) == kLogicalCameraId;
      }
      // A list without the logical camera is not cached: with ids "0" and "1" it is deleted at
      // once and a later call asks again.
      if (has_logical) {
        camera_id_list_ = list;
      } else {
        ACameraManager_deleteCameraIdList(list);
      }
    }
  }
  if (characteristics_ == nullptr) {
    const std::string id = std::to_string(kLogicalCameraId);
    ACameraMetadata* characteristics = nullptr;
    if (ACameraManager_getCameraCharacteristics(manager, id.c_str(), &characteristics) == ACAMERA_OK) {
      characteristics_ = characteristics;
    }
  }
  ACameraManager_delete(manager);
}

bool LogicalCamera::Open(CameraFramerate framerate) {
  // An open camera keeps its helper and its rate; the framerate passed here is then ignored.
  if (helper_ != nullptr) return true;
  if (SystemProps::GetInstance()->ShouldUseSecureCamera()) {
    Debug debug("Start secure camera");
    LOG(INFO) << "The secure camera is being used";
    if (!seccam_.StartApp()) {
      LOG(ERROR) << "Could not start the secure camera application.";
      return false;
    }
  } else {
    // Nothing happens when the applications are not running.
    Debug debug("Shutdown secure camera");
    seccam_.ShutdownApp();
  }
  auto helper = std::make_shared<LogicalCameraHelper>(
      kLogicalCameraId, "logical",
      std::vector<CameraHelper::PhysicalDevice>{{kLeftCameraId, "left"}, {kRightCameraId, "right"}},
      kRequestCount, framerate, options_.await_timeout);
  BuildCaches();
  helper->SetCachedIdList(camera_id_list_);
  helper->SetCachedCharacteristics(characteristics_);
  {
    // Published before it opens, so that a cancel during Open reaches it.
    std::lock_guard<std::recursive_mutex> lock(helpers_mutex_);
    helper_ = helper;
  }
  if (helper->Open() != 0) {
    {
      // The published and the local pointer must both go before the helper can be destroyed.
      std::lock_guard<std::recursive_mutex> lock(helpers_mutex_);
      helper_.reset();
    }
    // Its destruction releases whatever was opened.
    helper.reset();
    return false;
  }
  return true;
}

bool LogicalCamera::Close() {
  std::shared_ptr<LogicalCameraHelper> helper;
  {
    std::lock_guard<std::recursive_mutex> lock(helpers_mutex_);
    helper = std::move(helper_);
    helper_.reset();
  }
  // Closed outside the lock: a cancel waiting for it must not wait for the device to close.
  helper.reset();
  LOG(ERROR) << "Total dropped frames: " << dropped_frames_ << "/" << frame_attempts_;
  // The drop and attempt totals are logged but run on into the next opening.
  unconverged_count_ = 0;
  return true;
}

std::vector<std::shared_ptr<CameraHelper>> LogicalCamera::GetActiveCameraHelpers() {
  std::lock_guard<std::recursive_mutex> lock(helpers_mutex_);
  return {helper_};
}

void LogicalCamera::FillFrame(NirFrame& frame) {
  if (helper_ == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(helper_->state_lock());
  std::deque<AImage*>& left = helper_->images_[kLeftCameraId];
  std::deque<AImage*>& right = helper_->images_[kRightCameraId];
  const std::deque<int64_t>& left_stamps = helper_->timestamps_[kLeftCameraId];
  if (left.size() < 2 || right.size() < 2 || left_stamps.size() < 2) return;
  // The left camera's second frame decides for both sides, which relies on the two queues being in
  // step. Illumination 1 there gives flood index 1 and dot index 0; another value, or no metadata,
  // gives flood 0 and dot 1.
  uint8_t second = 0;
  auto it = helper_->metadata_.find(left_stamps[1]);
  if (it != helper_->metadata_.end()) second = it->second.illumination;
  const size_t flood = second == 1 ? 1 : 0;
  const size_t dot = 1 - flood;
  frame.flood_left = ImageProxy(left[flood]);
  frame.dot_left = ImageProxy(left[dot]);
  frame.flood_right = ImageProxy(right[flood]);
  frame.dot_right = ImageProxy(right[dot]);
  helper_->LendLeastRecent();
}

}  // namespace face
}  // namespace biometrics
}  // namespace android
