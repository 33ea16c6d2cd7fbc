// The per-frame capture results of the logical camera, read as the camera helper reads each one
// that completes: the logical result and the physical results of the same exposure. The first
// byte gives the number of physical results (0 to 3); then a script of entries: the result it
// goes to, tag choice, type, count, raw values.

#include <camera/NdkCameraMetadata.h>
#include <camera/NdkCameraMetadataTags.h>
#include <host/camera_metadata.h>
#include <host/camera_provider.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "biometrics/face/hardware/camera_helper.h"
#include "fuzz/fuzz_support.h"

namespace {

using ::host::camera::Metadata;

// The laser driver's vendor tags, as the camera publishes them.
constexpr uint32_t kLaserStatusTag = 0x80010000u;
constexpr uint32_t kLaserTypeTag = 0x80010001u;

constexpr uint32_t kTags[] = {kLaserTypeTag, kLaserStatusTag, ACAMERA_SENSOR_TIMESTAMP,
                              ACAMERA_CONTROL_AE_STATE, ACAMERA_CONTROL_AE_TARGET_FPS_RANGE};
constexpr size_t kTypeSizes[] = {1, 4, 4, 8, 8, 8};  // byte, int32, float, int64, double, rational
constexpr size_t kMaxPhysical = 3;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzz::QuietLog(), true);
  (void)quiet;
  if (size == 0) return 0;
  const size_t physical_count = data[0] % (kMaxPhysical + 1);
  std::vector<Metadata> results(1 + physical_count);  // the logical one first
  size_t at = 1;
  while (at + 4 <= size) {
    Metadata& target = results[data[at] % results.size()];
    const uint32_t tag = kTags[data[at + 1] % std::size(kTags)];
    const uint8_t type = data[at + 2] % std::size(kTypeSizes);
    const size_t value_size = kTypeSizes[type];
    const size_t count = std::min<size_t>(data[at + 3], (size - at - 4) / value_size);
    at += 4;
    target.Set(tag, type, data + at, count, value_size);
    at += count * value_size;
  }

  ACameraMetadata* logical = ::host::camera::NewMetadata(results[0]);
  std::vector<ACameraMetadata*> physical;
  for (size_t i = 1; i < results.size(); ++i) physical.push_back(::host::camera::NewMetadata(results[i]));
  if (logical == nullptr || std::find(physical.begin(), physical.end(), nullptr) != physical.end()) abort();
  std::vector<const ACameraMetadata*> physical_results(physical.begin(), physical.end());

  const ::android::biometrics::face::CaptureResultReading reading =
      ::android::biometrics::face::CameraHelper::ReadCaptureResult(
          logical, physical_results.size(), physical_results.data(), kLaserTypeTag, kLaserStatusTag);
  // A frame that lost part of its illumination never counts as lit.
  if (reading.partial_drop && reading.metadata.illumination != 0) abort();

  ACameraMetadata_free(logical);
  for (ACameraMetadata* m : physical) ACameraMetadata_free(m);
  return 0;
}
