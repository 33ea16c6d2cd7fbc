// Camera characteristics as the camera service hands them over, read by the service's stream
// configuration check. The input is a script of entries: tag choice, type, count, raw values.

#include <camera/NdkCameraManager.h>
#include <camera/NdkCameraMetadataTags.h>
#include <host/camera_metadata.h>
#include <host/camera_provider.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "biometrics/face/hardware/camera_helper.h"
#include "fuzz/fuzz_support.h"

namespace {

using ::host::camera::Metadata;

// Offers one camera, "0", whose characteristics the script fills in before the check runs. Vendor
// tags, default requests and opening the device fail.
class ScriptedProvider : public ::host::camera::CameraProvider {
 public:
  Metadata characteristics;
  std::vector<std::string> CameraIds() override { return {"0"}; }
  camera_status_t Characteristics(const std::string& id, Metadata* out) override {
    if (id != "0") return ACAMERA_ERROR_INVALID_PARAMETER;
    *out = characteristics;
    return ACAMERA_OK;
  }
  camera_status_t VendorTag(const std::string&, const std::string&, uint32_t*) override {
    return ACAMERA_ERROR_METADATA_NOT_FOUND;
  }
  camera_status_t DefaultRequest(const std::string&, int, Metadata*) override {
    return ACAMERA_ERROR_INVALID_PARAMETER;
  }
  camera_status_t Open(const std::string&, ::host::camera::DeviceListener*,
                       std::unique_ptr<::host::camera::ProviderDevice>*) override {
    return ACAMERA_ERROR_CAMERA_DISCONNECTED;
  }
};

constexpr uint32_t kTags[] = {ACAMERA_SCALER_AVAILABLE_STREAM_CONFIGURATIONS,
                              ACAMERA_CONTROL_AE_TARGET_FPS_RANGE, ACAMERA_CONTROL_AE_STATE,
                              ACAMERA_SENSOR_TIMESTAMP};
// Indexed by the type number that is also passed to Set, so the order must follow the NDK's
// numbering of metadata types, from byte at 0 to rational at 5.
constexpr size_t kTypeSizes[] = {1, 4, 4, 8, 8, 8};  // byte, int32, float, int64, double, rational

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzz::QuietLog(), true);
  (void)quiet;
  auto provider = std::make_shared<ScriptedProvider>();
  size_t at = 0;
  // A whole three-byte header must be left, which also keeps size - at - 3 below from wrapping.
  while (at + 3 <= size) {
    const uint32_t tag = kTags[data[at] % std::size(kTags)];
    const uint8_t type = data[at + 1] % std::size(kTypeSizes);
    const size_t value_size = kTypeSizes[type];
    // Only whole values are taken: with type 1, a count byte of 8 and 10 bytes left, count is 2.
    // The 2 bytes that remain are too few for another header.
    const size_t count = std::min<size_t>(data[at + 2], (size - at - 3) / value_size);
    at += 3;
    provider->characteristics.Set(tag, type, data + at, count, value_size);
    at += count * value_size;
  }
  ::host::camera::SetCameraProvider(provider);
  // The provider is installed before the manager is created and removed after it is deleted, so it
  // is in place for the manager's whole life.
  ACameraManager* manager = ACameraManager_create();
  ::android::biometrics::face::StreamConfigContains(
      manager, "0", nullptr, [](int32_t format, int32_t width, int32_t height) {
        // All three values must match: 640 by 480 in another format is refused.
        return format == 0x20203859 && width == 640 && height == 480;
      });
  ACameraManager_delete(manager);
  ::host::camera::SetCameraProvider(nullptr);
  return 0;
}
