#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace android {
namespace biometrics {
namespace face {

// Largest value SelectionTuningFrames() returns. Its callers add up to 20 to it (attempts per
// authentication, debug-entry store capacity), in signed or unsigned 32-bit arithmetic; a larger
// setting would make those sums wrap.
inline constexpr uint32_t kMaxSelectionTuningFrames = 2147483647u - 20u;

// The one place where the service reads its system properties. Nothing is cached: every getter
// reads its property anew, so a changed property takes effect at the next call.
class SystemProps {
 public:
  static SystemProps* GetInstance();

  bool IsDebuggingEnabled();
  bool IsDebugEntriesEnabled();
  bool IsTracingEnabled();
  bool IsDiskCacheEnabled();
  bool IsCalibrationFileEnforced();
  bool IsUserBuild();
  // At most kMaxSelectionTuningFrames; a larger setting is capped with a log line.
  uint32_t SelectionTuningFrames();
  bool ShouldRunAutocal();
  bool ShouldRunAutocalOnSuccess();
  bool ShouldSplitAutocal();
  bool ShouldUseFakeCamera();
  std::string GetFakeCameraPath();
  bool ShouldUseSecurePath();
  bool ShouldUseSecureCamera();
  uint32_t GetSmudgeDetectionThreshold();
  std::vector<int> GetBucketStages();

 private:
  SystemProps() = default;
};

}  // namespace face
}  // namespace biometrics
}  // namespace android
