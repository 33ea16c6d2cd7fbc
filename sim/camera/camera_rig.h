#pragma once

// The simulated camera rig of the device: the front near-infrared logical camera "2" with its
// physical cameras "6" (left) and "7" (right), behind the host camera NDK.
//
// A sensor thread runs the frame clock at the frame rate of the running repeating request: the
// first exposure is made as the request starts (in real time, at once), the next ones a frame
// period apart. Each exposure yields one image per physical camera with equal timestamps, filled
// from the synthetic near-infrared generator with the scene in front of the camera, and a
// logical result with one physical result per camera: the laser driver alternates dot and flood
// illumination (the laser type tag), dot with the open device's first exposure, reports its
// status, auto-exposure searches for a settable number of frames after the request starts or
// changes its rate, and every result carries the frame-rate range of the request that produced
// it.
//
// The control surface sets the scene, runs the clock in real time (optionally faster) or steps
// it exposure by exposure, and injects the faults the camera code has to handle.

#include <host/camera_metadata.h>
#include <host/camera_provider.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/nir_images/nir_images.h"

namespace host {
namespace camera {

// Vendor tags of the laser driver; both are one byte.
constexpr const char* kLaserStatusTagName = "com.qelvar.laserinfo.laser.status";
constexpr const char* kLaserTypeTagName = "com.qelvar.laserinfo.laser.type";
constexpr uint32_t kLaserStatusTag = 0x80010000u;
constexpr uint32_t kLaserTypeTag = 0x80010001u;
// Laser types.
constexpr uint8_t kIlluminationNone = 0;
constexpr uint8_t kIlluminationFlood = 1;
constexpr uint8_t kIlluminationDot = 2;

// What goes wrong with one exposure. Scripted faults apply to the next exposures in order.
struct FrameFault {
  // 0 to 255: the lasers were off for this exposure (laser type 0) with this status.
  int laser_status = -1;
  // The right camera's physical result reports the other illumination than the logical one.
  bool partial = false;
  // Added to the right camera's image timestamp (its result keeps the logical one).
  int64_t right_timestamp_skew_ns = 0;
  bool drop_images = false;  // the results arrive, the images never do
  bool drop_right_image = false;  // the right camera loses this exposure's image
  bool drop_result = false;  // the images arrive, the results never do
  bool fail = false;         // a capture failure in place of the results
  // 0 to 255: the auto-exposure state of this exposure in place of the model's.
  int ae_state = -1;
  // Entries left out of the logical result, and entries present without values.
  std::vector<uint32_t> missing_tags;
  std::vector<uint32_t> empty_tags;
};

// Draws the four images of a scene; the stereo geometry of the rig. The default draws with the
// generator's own geometry (RenderNirImageSet); a rig with another calibration plugs in here.
using SceneRenderer = std::function<bool(const NirScene&, NirImageSet*)>;

class CameraRig : public CameraProvider, public std::enable_shared_from_this<CameraRig> {
 public:
  enum class Clock {
    kRealTime,  // one exposure per frame period, divided by the speed factor
    kManual,    // one exposure per Step
    // As fast as the client consumes: the next exposure only once some stream holds fewer than
    // two images the client has not given back (so each capture pass sees exactly the next two
    // exposures).
    kLockstep,
  };

  CameraRig();
  ~CameraRig() override;

  // --- control surface ---

  // The person in front of the camera; `scene.face_present` false is nobody. Exposures made
  // after the call show it.
  void SetScene(const NirScene& scene);
  void SetRenderer(SceneRenderer renderer);
  // Draws through `rig` from now on (SetRenderer with RenderNirImageSetThroughRig): cameras whose
  // true geometry differs from the factory calibration of the device's rig (DefaultNirStereoRig).
  void SetStereoRig(const NirStereoRig& rig);

  // kRealTime with a speed factor above 1 runs the clock faster than real time; sensor
  // timestamps always advance by the nominal frame period.
  void SetClock(Clock clock, double speed = 1.0);
  // Manual clock: lets `exposures` more exposures happen.
  void Step(int exposures);
  // Waits until the open device has made `count` exposures in all (true), or `timeout` passed.
  bool WaitForExposures(int64_t count, std::chrono::milliseconds timeout);
  // Exposures of the open device so far (0 when none is open).
  int64_t Exposures();

  // Exposures for which auto-exposure still searches after the request starts or changes its
  // frame rate (default 4).
  void SetAeConvergenceFrames(int frames);
  void ScriptFaults(const std::vector<FrameFault>& faults);
  // Every exposure from now on carries `fault` (until cleared with an empty fault).
  void SetPersistentFault(const FrameFault& fault);
  // A camera that stops delivering: no image and no result while false.
  void SetDelivering(bool delivering);
  // One physical camera's images stop (its results go on).
  void SetImagesDelivered(const std::string& physical_id, bool delivered);

  // Device events: the open device is disconnected or enters an error state; it produces
  // nothing afterwards.
  void Disconnect();
  void RaiseDeviceError(int error_code);

  // Configuration for the error paths; defaults are the device's.
  void SetCameraIds(const std::vector<std::string>& ids);
  // Groups of four int32 (format, width, height, direction) of camera `id`.
  void SetStreamConfigurations(const std::string& id, const std::vector<int32_t>& configurations);
  void SetVendorTagsPublished(bool published);
  void FailOpen(camera_status_t status);  // ACAMERA_OK clears

  // --- observation ---
  bool IsOpen();
  int OpenCount();
  // Max of the frame-rate range of the running request, 0 when none runs.
  int RunningFps();
  // The usage of the streams configured last.
  std::vector<StreamConfig> ConfiguredStreams();

  // --- CameraProvider ---
  std::vector<std::string> CameraIds() override;
  camera_status_t Characteristics(const std::string& id, Metadata* out) override;
  camera_status_t VendorTag(const std::string& id, const std::string& name, uint32_t* tag) override;
  camera_status_t DefaultRequest(const std::string& id, int template_id, Metadata* out) override;
  camera_status_t Open(const std::string& id, DeviceListener* listener,
                       std::unique_ptr<ProviderDevice>* device) override;

 private:
  class Device;
  struct Rendered {
    std::shared_ptr<const std::vector<uint8_t>> dot_left, dot_right, flood_left, flood_right;
    std::shared_ptr<const std::vector<uint8_t>> dark_left, dark_right;  // lasers off
  };

  void SensorLoop(Device* device);
  bool MakeCapture(Device* device, Capture* capture);
  static std::shared_ptr<const Rendered> Draw(const NirScene& scene, const SceneRenderer& renderer);
  // Draws scene_ (or takes an earlier drawing of it); may unlock while drawing.
  void UpdateScene(std::unique_lock<std::mutex>& lock);
  const std::vector<int32_t>& ConfigurationsLocked(const std::string& id);

  std::mutex mutex_;
  std::condition_variable cv_;
  NirScene scene_;
  uint64_t scene_generation_ = 1;
  SceneRenderer renderer_;
  uint64_t renderer_generation_ = 0;
  std::shared_ptr<const Rendered> rendered_;  // what the sensor sees
  // The last few scenes drawn, so that a scene that comes back is not drawn again.
  std::deque<std::pair<NirScene, std::shared_ptr<const Rendered>>> drawn_;

  Clock clock_ = Clock::kRealTime;
  double speed_ = 1.0;
  int64_t step_tokens_ = 0;
  int ae_convergence_frames_ = 4;
  std::deque<FrameFault> scripted_;
  bool has_persistent_fault_ = false;
  FrameFault persistent_fault_;
  bool delivering_ = true;
  std::map<std::string, bool> images_delivered_;

  std::vector<std::string> camera_ids_{"0", "1", "2"};
  std::map<std::string, std::vector<int32_t>> stream_configurations_;
  bool vendor_tags_published_ = true;
  camera_status_t open_failure_ = ACAMERA_OK;
  int open_count_ = 0;

  Device* device_ = nullptr;  // the open device, guarded by mutex_
  std::vector<StreamConfig> configured_;
};

// Installs a rig as the camera provider of the host NDK for its lifetime.
class ScopedCameraRig {
 public:
  ScopedCameraRig();
  ~ScopedCameraRig();
  ScopedCameraRig(const ScopedCameraRig&) = delete;
  ScopedCameraRig& operator=(const ScopedCameraRig&) = delete;

  CameraRig& rig() { return *rig_; }
  CameraRig* operator->() { return rig_.get(); }

 private:
  std::shared_ptr<CameraRig> rig_;
};

}  // namespace camera
}  // namespace host
