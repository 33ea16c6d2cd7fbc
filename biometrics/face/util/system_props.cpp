// Answers each configuration question by reading a system property at the moment of the call, with
// a built-in default for values that are unset or cannot be parsed. Flags go straight through the
// platform's boolean parser, while the numeric getters share one helper that rejects values
// outside 32 bits. Two getters do more with the value: one caps it, one turns text into a list of
// indices. The log tag is defined ahead of the includes because the logging header picks it up
// there.
#define LOG_TAG "BiometricsFace@1.0"

#include "system_props.h"

#include <android-base/logging.h>
#include <android-base/properties.h>

#include <limits>

namespace android {
namespace biometrics {
namespace face {

namespace {

using android::base::GetBoolProperty;
using android::base::GetProperty;
using android::base::GetUintProperty;

// Text that is not a number, or a number above the 32-bit maximum, gives default_value; it is not
// clamped.
uint32_t GetUint32(const char* name, uint32_t default_value) {
  return GetUintProperty<uint32_t>(name, default_value, std::numeric_limits<uint32_t>::max());
}

}  // namespace

// The object is never deleted, so the pointer stays valid even while other statics are being
// destroyed at exit.
SystemProps* SystemProps::GetInstance() {
  static SystemProps* instance = new SystemProps();
  return instance;
}

bool SystemProps::IsDebuggingEnabled() { return GetBoolProperty("vendor.pelorin.debug", false); }

bool SystemProps::IsDebugEntriesEnabled() {
  return GetBoolProperty("vendor.pelorin.debug_entries", true);
}

bool SystemProps::IsTracingEnabled() { return GetBoolProperty("vendor.pelorin.trace", false); }

bool SystemProps::IsDiskCacheEnabled() {
  return GetBoolProperty("persist.vendor.pelorin.use_disk_cache", true);
}

bool SystemProps::IsCalibrationFileEnforced() {
  return GetBoolProperty("persist.vendor.pelorin.require_calibration", true);
}

// The comparison is exact and case-sensitive, so an unfamiliar type such as "Eng" counts as a user
// build.
bool SystemProps::IsUserBuild() {
  std::string type = GetProperty("ro.build.type", "");
  return type != "userdebug" && type != "eng";
}

uint32_t SystemProps::SelectionTuningFrames() {
  const uint32_t frames = GetUint32("persist.vendor.pelorin.selection_tuning_frames", 0);
  // Only values that fit in 32 bits get this far: 2147483628 is capped to 2147483627, but
  // 4294967296 has already become the default 0.
  if (frames > kMaxSelectionTuningFrames) {
    LOG(WARNING) << "persist.vendor.pelorin.selection_tuning_frames " << frames
                 << " is too large, using " << kMaxSelectionTuningFrames;
    return kMaxSelectionTuningFrames;
  }
  return frames;
}

bool SystemProps::ShouldRunAutocal() {
  return GetBoolProperty("persist.vendor.pelorin.run_autocal", true);
}

bool SystemProps::ShouldRunAutocalOnSuccess() {
  return GetBoolProperty("persist.vendor.pelorin.run_autocal_on_success", true);
}

bool SystemProps::ShouldSplitAutocal() {
  return GetBoolProperty("persist.vendor.pelorin.split_autocal", true);
}

bool SystemProps::ShouldUseFakeCamera() {
  return GetBoolProperty("vendor.pelorin.use_fake_camera", false);
}

std::string SystemProps::GetFakeCameraPath() {
  return GetProperty("vendor.pelorin.fake_camera_path", "/data/nativetest64/vendor/face_hal/");
}

// A fake camera overrides the secure one: both at "1" gives false.
bool SystemProps::ShouldUseSecurePath() {
  if (!ShouldUseSecureCamera()) return false;
  return !ShouldUseFakeCamera();
}

bool SystemProps::ShouldUseSecureCamera() {
  return GetBoolProperty("vendor.pelorin.use_secure_camera", true);
}

uint32_t SystemProps::GetSmudgeDetectionThreshold() {
  return GetUint32("vendor.pelorin.smudge_ux_threshold", 21600);
}

std::vector<int> SystemProps::GetBucketStages() {
  std::string value = GetProperty("persist.vendor.pelorin.pose_bucket_stages", "");
  LOG(ERROR) << "Property stages: " << value;
  std::vector<int> stages;
  for (char c : value) {
    // Works on single characters, so separators are optional and "10" yields just stage 0. Order
    // and duplicates are kept: "6,5,2,5,6" becomes 5, 4, 1, 4, 5.
    if (c >= '1' && c <= '7') stages.push_back(c - '1');
  }
  return stages;
}

}  // namespace face
}  // namespace biometrics
}  // namespace android
