#pragma once

// The camera hardware behind the host camera NDK. The NDK (platform/src/camera) keeps the
// client-side objects (managers, devices, requests, sessions, image readers) and asks the
// registered provider for the cameras themselves; the simulated camera rig
// (sim/camera) is the provider of the simulated device.

#include <camera/NdkCameraError.h>
#include <host/camera_metadata.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace host {
namespace camera {

// One configured stream: an image reader fed by one physical camera ("" for the logical one).
struct StreamConfig {
  std::string physical_id;
  int32_t width = 0;
  int32_t height = 0;
  int32_t format = 0;
  uint64_t usage = 0;
};

// One exposure of one physical camera.
struct PhysicalCapture {
  std::string physical_id;
  // The image for the stream of this camera; null when the image never arrives.
  std::shared_ptr<const std::vector<uint8_t>> pixels;
  int64_t image_timestamp_ns = 0;
  // This camera's result; absent physical results are left out of the result callback.
  bool has_result = true;
  Metadata result;
};

// What one exposure of the logical camera yields.
struct Capture {
  int64_t frame_number = 0;
  // The request of the repeating burst that produced it.
  int request_index = 0;
  bool failed = false;  // a capture failure in place of the results
  int failure_reason = 0;
  bool has_result = true;  // the logical result arrives
  Metadata result;
  std::vector<PhysicalCapture> physical;
};

// What the NDK receives from an open device; the provider calls it from its own threads.
class DeviceListener {
 public:
  virtual ~DeviceListener() = default;
  virtual void OnCapture(Capture capture) = 0;
  virtual void OnDisconnected() = 0;
  virtual void OnError(int error_code) = 0;
  // Images of this device not yet given back by the client (on the way, queued in a reader or
  // acquired), for the stream that holds fewest of them.
  virtual int OutstandingImages() = 0;
};

// The repeating request as the device runs it: one settings set per request of the burst.
struct RepeatingRequest {
  std::vector<Metadata> settings;
};

class ProviderDevice {
 public:
  // Stops the device; no listener call runs once the destructor has returned.
  virtual ~ProviderDevice() = default;
  // The streams of a new session; ACAMERA_ERROR_STREAM_CONFIGURE_FAIL for a configuration the
  // camera does not offer. Stops any running request.
  virtual camera_status_t ConfigureStreams(const std::vector<StreamConfig>& streams) = 0;
  virtual camera_status_t SetRepeatingRequest(const RepeatingRequest& request) = 0;
  virtual void StopRepeating() = 0;
};

class CameraProvider {
 public:
  virtual ~CameraProvider() = default;
  virtual std::vector<std::string> CameraIds() = 0;
  virtual camera_status_t Characteristics(const std::string& id, Metadata* out) = 0;
  virtual camera_status_t VendorTag(const std::string& id, const std::string& name, uint32_t* tag) = 0;
  // Settings of a new request of the given template.
  virtual camera_status_t DefaultRequest(const std::string& id, int template_id, Metadata* out) = 0;
  // `listener` outlives the device.
  virtual camera_status_t Open(const std::string& id, DeviceListener* listener,
                               std::unique_ptr<ProviderDevice>* device) = 0;
};

// The provider the NDK asks; none (every call answers ACAMERA_ERROR_CAMERA_SERVICE or an empty
// list) until one is set. Devices opened earlier keep their provider.
void SetCameraProvider(std::shared_ptr<CameraProvider> provider);

// A metadata object holding `data`, owned by the caller (ACameraMetadata_free): a capture result
// as the NDK hands it to a capture callback, for tests and harnesses that give one to its reader
// directly. Null when memory runs out.
ACameraMetadata* NewMetadata(Metadata data);

// Client-side objects of the host camera NDK alive in the process, for leak checks.
struct LiveObjects {
  size_t managers = 0;
  size_t id_lists = 0;
  size_t metadata = 0;
  size_t devices = 0;
  size_t requests = 0;
  size_t targets = 0;
  size_t outputs = 0;
  size_t containers = 0;
  size_t sessions = 0;
  size_t readers = 0;
  size_t images = 0;
  size_t loopers = 0;
  bool operator==(const LiveObjects& o) const {
    return managers == o.managers && id_lists == o.id_lists && metadata == o.metadata &&
           devices == o.devices && requests == o.requests && targets == o.targets &&
           outputs == o.outputs && containers == o.containers && sessions == o.sessions &&
           readers == o.readers && images == o.images && loopers == o.loopers;
  }
};
LiveObjects GetLiveObjects();

}  // namespace camera
}  // namespace host
