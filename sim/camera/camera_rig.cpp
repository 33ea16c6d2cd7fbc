#include "sim/camera/camera_rig.h"

#include <camera/NdkCameraCaptureSession.h>
#include <camera/NdkCameraDevice.h>
#include <camera/NdkCameraMetadataTags.h>
#include <media/NdkImage.h>

#include <algorithm>
#include <thread>
#include <utility>

namespace host {
namespace camera {

namespace {

constexpr int32_t kFormatYuv420 = 0x23;
const char* const kLogicalId = "2";
const char* const kLeftId = "6";
const char* const kRightId = "7";

bool IsPhysicalId(const std::string& id) { return id == kLeftId || id == kRightId; }

constexpr size_t kDrawnScenes = 4;

bool SameScene(const NirScene& a, const NirScene& b) {
  return a.identity == b.identity && a.pan == b.pan && a.tilt == b.tilt && a.session == b.session &&
         a.exposure == b.exposure && a.face_present == b.face_present && a.laser_on == b.laser_on &&
         a.eyes_open == b.eyes_open;
}

std::vector<int32_t> DefaultConfigurations(const std::string& id) {
  const int32_t out = ACAMERA_SCALER_AVAILABLE_STREAM_CONFIGURATIONS_OUTPUT;
  if (id == kLogicalId) {
    return {AIMAGE_FORMAT_Y8, 640, 480, out, kFormatYuv420, 640, 480, out};
  }
  if (IsPhysicalId(id)) return {AIMAGE_FORMAT_Y8, 640, 480, out};
  return {kFormatYuv420, 1920, 1080, out, kFormatYuv420, 640, 480, out};
}

std::shared_ptr<const std::vector<uint8_t>> Share(std::vector<uint8_t>* bytes) {
  return std::make_shared<const std::vector<uint8_t>>(std::move(*bytes));
}

// The frame rate a request asks for: the maximum of its target range, or 0 when the range is
// not one the sensor offers.
int RequestedFps(const Metadata& settings) {
  ACameraMetadata_const_entry entry;
  if (!settings.Find(ACAMERA_CONTROL_AE_TARGET_FPS_RANGE, &entry) || entry.count != 2 ||
      entry.type != ACAMERA_TYPE_INT32) {
    return 0;
  }
  const int32_t low = entry.data.i32[0];
  const int32_t high = entry.data.i32[1];
  if (low != high || (high != 30 && high != 60)) return 0;
  return high;
}

}  // namespace

class CameraRig::Device : public ProviderDevice {
 public:
  Device(std::shared_ptr<CameraRig> rig, std::string id, DeviceListener* listener)
      : rig_(std::move(rig)), id_(std::move(id)), listener_(listener) {}

  void Start() { thread_ = std::thread([this] { rig_->SensorLoop(this); }); }

  ~Device() override {
    {
      std::lock_guard<std::mutex> lock(rig_->mutex_);
      stopping_ = true;
      if (rig_->device_ == this) rig_->device_ = nullptr;
      rig_->cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

  camera_status_t ConfigureStreams(const std::vector<StreamConfig>& streams) override {
    std::lock_guard<std::mutex> lock(rig_->mutex_);
    running_ = false;
    for (const StreamConfig& stream : streams) {
      const std::string source = stream.physical_id.empty() ? id_ : stream.physical_id;
      if (!stream.physical_id.empty() && (id_ != kLogicalId || !IsPhysicalId(stream.physical_id))) {
        return ACAMERA_ERROR_STREAM_CONFIGURE_FAIL;
      }
      const std::vector<int32_t>& configurations = rig_->ConfigurationsLocked(source);
      bool offered = false;
      for (size_t i = 0; i + 4 <= configurations.size(); i += 4) {
        offered = offered || (configurations[i] == stream.format && configurations[i + 1] == stream.width &&
                              configurations[i + 2] == stream.height);
      }
      if (!offered) return ACAMERA_ERROR_STREAM_CONFIGURE_FAIL;
    }
    streams_ = streams;
    rig_->configured_ = streams;
    return ACAMERA_OK;
  }

  camera_status_t SetRepeatingRequest(const RepeatingRequest& request) override {
    if (request.settings.empty()) return ACAMERA_ERROR_INVALID_PARAMETER;
    const int fps = RequestedFps(request.settings[0]);
    for (const Metadata& settings : request.settings) {
      if (RequestedFps(settings) == 0 || RequestedFps(settings) != fps) return ACAMERA_ERROR_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> lock(rig_->mutex_);
    if (broken_) return ACAMERA_ERROR_CAMERA_DISCONNECTED;
    if (streams_.empty()) return ACAMERA_ERROR_INVALID_OPERATION;
    // A new rate sends auto-exposure searching again; so does the first request.
    if (!running_ || fps != fps_) frames_since_ae_reset_ = 0;
    if (!running_) next_due_ = std::chrono::steady_clock::now();
    request_ = request;
    fps_ = fps;
    running_ = true;
    rig_->cv_.notify_all();
    return ACAMERA_OK;
  }

  void StopRepeating() override {
    std::lock_guard<std::mutex> lock(rig_->mutex_);
    running_ = false;
    rig_->cv_.notify_all();
  }

 private:
  friend class CameraRig;

  std::shared_ptr<CameraRig> rig_;
  const std::string id_;
  DeviceListener* const listener_;
  std::thread thread_;

  // Guarded by the rig's mutex.
  bool stopping_ = false;
  bool broken_ = false;
  bool running_ = false;
  std::vector<StreamConfig> streams_;
  RepeatingRequest request_;
  int fps_ = 0;
  int64_t exposures_ = 0;
  int64_t frames_since_ae_reset_ = 0;
  int64_t sensor_time_ns_ = 1000000000;  // the sensor clock starts a second after boot
  std::chrono::steady_clock::time_point next_due_;
};

CameraRig::CameraRig() : renderer_(&RenderNirImageSet) {
  scene_.identity = 1;
  scene_.session = 1;
  for (const char* id : {"0", "1", "2", "6", "7"}) stream_configurations_[id] = DefaultConfigurations(id);
  images_delivered_[kLeftId] = true;
  images_delivered_[kRightId] = true;
  rendered_ = Draw(scene_, renderer_);
  drawn_.emplace_back(scene_, rendered_);
}

CameraRig::~CameraRig() = default;

const std::vector<int32_t>& CameraRig::ConfigurationsLocked(const std::string& id) {
  return stream_configurations_[id];
}

void CameraRig::SetScene(const NirScene& scene) {
  std::unique_lock<std::mutex> lock(mutex_);
  scene_ = scene;
  UpdateScene(lock);
}

void CameraRig::SetRenderer(SceneRenderer renderer) {
  std::unique_lock<std::mutex> lock(mutex_);
  renderer_ = std::move(renderer);
  drawn_.clear();
  ++renderer_generation_;
  UpdateScene(lock);
}

void CameraRig::SetStereoRig(const NirStereoRig& rig) {
  SetRenderer([rig](const NirScene& scene, NirImageSet* out) {
    return RenderNirImageSetThroughRig(scene, rig, out);
  });
}

void CameraRig::SetClock(Clock clock, double speed) {
  std::lock_guard<std::mutex> lock(mutex_);
  clock_ = clock;
  speed_ = speed > 0 ? speed : 1.0;
  if (device_ != nullptr) device_->next_due_ = std::chrono::steady_clock::now();
  cv_.notify_all();
}

void CameraRig::Step(int exposures) {
  std::lock_guard<std::mutex> lock(mutex_);
  step_tokens_ += exposures;
  cv_.notify_all();
}

bool CameraRig::WaitForExposures(int64_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return device_ != nullptr && device_->exposures_ >= count; });
}

int64_t CameraRig::Exposures() {
  std::lock_guard<std::mutex> lock(mutex_);
  return device_ != nullptr ? device_->exposures_ : 0;
}

void CameraRig::SetAeConvergenceFrames(int frames) {
  std::lock_guard<std::mutex> lock(mutex_);
  ae_convergence_frames_ = frames;
}

void CameraRig::ScriptFaults(const std::vector<FrameFault>& faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripted_.insert(scripted_.end(), faults.begin(), faults.end());
}

void CameraRig::SetPersistentFault(const FrameFault& fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  persistent_fault_ = fault;
  has_persistent_fault_ = true;
}

void CameraRig::SetDelivering(bool delivering) {
  std::lock_guard<std::mutex> lock(mutex_);
  delivering_ = delivering;
}

void CameraRig::SetImagesDelivered(const std::string& physical_id, bool delivered) {
  std::lock_guard<std::mutex> lock(mutex_);
  images_delivered_[physical_id] = delivered;
}

void CameraRig::Disconnect() {
  DeviceListener* listener = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (device_ == nullptr || device_->broken_) return;
    device_->broken_ = true;
    device_->running_ = false;
    listener = device_->listener_;
    // The listener posts to the NDK's callback thread and never calls back into the rig.
    listener->OnDisconnected();
  }
}

void CameraRig::RaiseDeviceError(int error_code) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (device_ == nullptr || device_->broken_) return;
  device_->broken_ = true;
  device_->running_ = false;
  device_->listener_->OnError(error_code);
}

void CameraRig::SetCameraIds(const std::vector<std::string>& ids) {
  std::lock_guard<std::mutex> lock(mutex_);
  camera_ids_ = ids;
}

void CameraRig::SetStreamConfigurations(const std::string& id, const std::vector<int32_t>& configurations) {
  std::lock_guard<std::mutex> lock(mutex_);
  stream_configurations_[id] = configurations;
}

void CameraRig::SetVendorTagsPublished(bool published) {
  std::lock_guard<std::mutex> lock(mutex_);
  vendor_tags_published_ = published;
}

void CameraRig::FailOpen(camera_status_t status) {
  std::lock_guard<std::mutex> lock(mutex_);
  open_failure_ = status;
}

bool CameraRig::IsOpen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return device_ != nullptr;
}

int CameraRig::OpenCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_count_;
}

int CameraRig::RunningFps() {
  std::lock_guard<std::mutex> lock(mutex_);
  return device_ != nullptr && device_->running_ ? device_->fps_ : 0;
}

std::vector<StreamConfig> CameraRig::ConfiguredStreams() {
  std::lock_guard<std::mutex> lock(mutex_);
  return configured_;
}

std::vector<std::string> CameraRig::CameraIds() {
  std::lock_guard<std::mutex> lock(mutex_);
  return camera_ids_;
}

camera_status_t CameraRig::Characteristics(const std::string& id, Metadata* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool listed = std::find(camera_ids_.begin(), camera_ids_.end(), id) != camera_ids_.end();
  if (!listed && !IsPhysicalId(id)) return ACAMERA_ERROR_INVALID_PARAMETER;
  *out = Metadata();
  out->SetI32(ACAMERA_SCALER_AVAILABLE_STREAM_CONFIGURATIONS, stream_configurations_[id]);
  out->SetI32(ACAMERA_CONTROL_AE_AVAILABLE_TARGET_FPS_RANGES, {30, 30, 60, 60});
  if (id == kLogicalId) {
    out->SetU8(ACAMERA_LOGICAL_MULTI_CAMERA_PHYSICAL_IDS, {'6', 0, '7', 0});
  }
  return ACAMERA_OK;
}

camera_status_t CameraRig::VendorTag(const std::string& id, const std::string& name, uint32_t* tag) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool ours = id == kLogicalId || IsPhysicalId(id);
  if (!vendor_tags_published_ || !ours) return ACAMERA_ERROR_METADATA_NOT_FOUND;
  if (name == kLaserStatusTagName) {
    *tag = kLaserStatusTag;
  } else if (name == kLaserTypeTagName) {
    *tag = kLaserTypeTag;
  } else {
    return ACAMERA_ERROR_METADATA_NOT_FOUND;
  }
  return ACAMERA_OK;
}

camera_status_t CameraRig::DefaultRequest(const std::string& /*id*/, int template_id, Metadata* out) {
  if (template_id < TEMPLATE_PREVIEW || template_id > TEMPLATE_MANUAL) return ACAMERA_ERROR_INVALID_PARAMETER;
  *out = Metadata();
  out->SetI32(ACAMERA_CONTROL_AE_TARGET_FPS_RANGE, {30, 30});
  return ACAMERA_OK;
}

camera_status_t CameraRig::Open(const std::string& id, DeviceListener* listener,
                                std::unique_ptr<ProviderDevice>* device) {
  std::unique_ptr<Device> opened;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_failure_ != ACAMERA_OK) return open_failure_;
    const bool listed = std::find(camera_ids_.begin(), camera_ids_.end(), id) != camera_ids_.end();
    if (!listed) return ACAMERA_ERROR_INVALID_PARAMETER;
    // One client at a time, as on the device.
    if (device_ != nullptr) return ACAMERA_ERROR_CAMERA_IN_USE;
    opened = std::make_unique<Device>(shared_from_this(), id, listener);
    device_ = opened.get();
    ++open_count_;
  }
  opened->Start();
  *device = std::move(opened);
  return ACAMERA_OK;
}

std::shared_ptr<const CameraRig::Rendered> CameraRig::Draw(const NirScene& scene, const SceneRenderer& renderer) {
  NirImageSet lit;
  NirImageSet dark;
  NirScene dark_scene = scene;
  dark_scene.laser_on = false;
  auto rendered = std::make_shared<Rendered>();
  if (renderer(scene, &lit) && renderer(dark_scene, &dark)) {
    rendered->dot_left = Share(&lit.dot_left);
    rendered->dot_right = Share(&lit.dot_right);
    rendered->flood_left = Share(&lit.flood_left);
    rendered->flood_right = Share(&lit.flood_right);
    rendered->dark_left = Share(&dark.dot_left);
    rendered->dark_right = Share(&dark.dot_right);
  } else {
    // A scene the generator cannot draw: the sensor sees black.
    auto black = std::make_shared<const std::vector<uint8_t>>(kNirImageSize, 0);
    rendered->dot_left = rendered->dot_right = rendered->flood_left = rendered->flood_right = black;
    rendered->dark_left = rendered->dark_right = black;
  }
  return rendered;
}

void CameraRig::UpdateScene(std::unique_lock<std::mutex>& lock) {
  const uint64_t generation = ++scene_generation_;
  const NirScene scene = scene_;
  for (const auto& [drawn_scene, drawn] : drawn_) {
    if (SameScene(drawn_scene, scene)) {
      rendered_ = drawn;
      return;
    }
  }
  const SceneRenderer renderer = renderer_;
  const uint64_t renderer_generation = renderer_generation_;
  // Drawn on the caller's thread: the sensor never waits for a drawing.
  lock.unlock();
  std::shared_ptr<const Rendered> rendered = Draw(scene, renderer);
  lock.lock();
  if (renderer_generation != renderer_generation_) return;  // a newer renderer draws it again
  if (generation == scene_generation_) rendered_ = rendered;
  drawn_.emplace_back(scene, rendered);
  if (drawn_.size() > kDrawnScenes) drawn_.pop_front();
}

bool CameraRig::MakeCapture(Device* device, Capture* capture) {
  FrameFault fault;
  if (!scripted_.empty()) {
    fault = scripted_.front();
    scripted_.pop_front();
  } else if (has_persistent_fault_) {
    fault = persistent_fault_;
  }
  const int64_t frame_number = device->exposures_;
  const size_t request_index = static_cast<size_t>(frame_number) % device->request_.settings.size();
  const Metadata& settings = device->request_.settings[request_index];
  device->sensor_time_ns_ += 1000000000LL / device->fps_;
  const int64_t timestamp = device->sensor_time_ns_;
  uint8_t ae_state = device->frames_since_ae_reset_ < ae_convergence_frames_
                         ? ACAMERA_CONTROL_AE_STATE_SEARCHING
                         : ACAMERA_CONTROL_AE_STATE_CONVERGED;
  ++device->frames_since_ae_reset_;
  if (fault.ae_state >= 0) ae_state = static_cast<uint8_t>(fault.ae_state);
  uint8_t illumination = frame_number % 2 == 0 ? kIlluminationDot : kIlluminationFlood;
  uint8_t laser_status = 0;
  if (fault.laser_status >= 0) {
    illumination = kIlluminationNone;
    laser_status = static_cast<uint8_t>(fault.laser_status);
  }
  const bool delivering = delivering_;
  std::map<std::string, bool> images_delivered = images_delivered_;
  const std::vector<StreamConfig> streams = device->streams_;
  const int fps = device->fps_;
  std::shared_ptr<const Rendered> rendered = rendered_;

  capture->frame_number = frame_number;
  capture->request_index = static_cast<int>(request_index);
  capture->failed = fault.fail;
  capture->failure_reason = CAPTURE_FAILURE_REASON_ERROR;
  capture->has_result = !fault.drop_result;
  Metadata& result = capture->result;
  result.SetI64(ACAMERA_SENSOR_TIMESTAMP, {timestamp});
  result.SetU8(ACAMERA_CONTROL_AE_STATE, {ae_state});
  ACameraMetadata_const_entry range;
  if (settings.Find(ACAMERA_CONTROL_AE_TARGET_FPS_RANGE, &range) && range.count == 2) {
    result.SetI32(ACAMERA_CONTROL_AE_TARGET_FPS_RANGE, {range.data.i32[0], range.data.i32[1]});
  } else {
    result.SetI32(ACAMERA_CONTROL_AE_TARGET_FPS_RANGE, {fps, fps});
  }
  result.SetU8(kLaserStatusTag, {laser_status});
  result.SetU8(kLaserTypeTag, {illumination});

  for (const StreamConfig& stream : streams) {
    if (stream.physical_id.empty()) continue;
    PhysicalCapture physical;
    physical.physical_id = stream.physical_id;
    const bool left = stream.physical_id == kLeftId;
    if (!fault.drop_images && !(fault.drop_right_image && !left) && images_delivered[stream.physical_id]) {
      if (illumination == kIlluminationDot) {
        physical.pixels = left ? rendered->dot_left : rendered->dot_right;
      } else if (illumination == kIlluminationFlood) {
        physical.pixels = left ? rendered->flood_left : rendered->flood_right;
      } else {
        physical.pixels = left ? rendered->dark_left : rendered->dark_right;
      }
    }
    physical.image_timestamp_ns = timestamp + (left ? 0 : fault.right_timestamp_skew_ns);
    physical.has_result = !fault.drop_result;
    physical.result = result;
    if (fault.partial && !left) {
      const uint8_t other = illumination == kIlluminationDot ? kIlluminationFlood : kIlluminationDot;
      physical.result.SetU8(kLaserTypeTag, {other});
    }
    capture->physical.push_back(std::move(physical));
  }
  for (uint32_t tag : fault.missing_tags) result.Erase(tag);
  for (uint32_t tag : fault.empty_tags) result.Set(tag, ACAMERA_TYPE_BYTE, nullptr, 0, 1);
  return delivering;
}

void CameraRig::SensorLoop(Device* device) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!device->stopping_) {
    if (!device->running_ || device->broken_) {
      cv_.wait(lock);
      continue;
    }
    if (clock_ == Clock::kManual) {
      if (step_tokens_ <= 0) {
        cv_.wait(lock);
        continue;
      }
      --step_tokens_;
    } else if (clock_ == Clock::kLockstep) {
      DeviceListener* listener = device->listener_;
      lock.unlock();
      const bool busy = listener->OutstandingImages() >= 2;
      lock.lock();
      if (busy) {
        // The NDK does not tell the sensor when the client gives an image back.
        cv_.wait_for(lock, std::chrono::microseconds(200));
        continue;
      }
      if (device->stopping_ || !device->running_ || device->broken_) continue;
    } else {
      const auto now = std::chrono::steady_clock::now();
      if (now < device->next_due_) {
        cv_.wait_until(lock, device->next_due_);
        continue;
      }
      const auto period = std::chrono::nanoseconds(
          static_cast<int64_t>(1e9 / device->fps_ / speed_));
      device->next_due_ += period;
      // After a stall the sensor goes on from now instead of catching up in a burst.
      if (device->next_due_ < now) device->next_due_ = now + period;
    }
    Capture capture;
    const bool deliver = MakeCapture(device, &capture);
    if (device->stopping_) break;
    ++device->exposures_;
    cv_.notify_all();
    if (deliver) {
      DeviceListener* listener = device->listener_;
      lock.unlock();
      listener->OnCapture(std::move(capture));
      lock.lock();
    }
  }
}

ScopedCameraRig::ScopedCameraRig() : rig_(std::make_shared<CameraRig>()) { SetCameraProvider(rig_); }

ScopedCameraRig::~ScopedCameraRig() { SetCameraProvider(nullptr); }

}  // namespace camera
}  // namespace host
