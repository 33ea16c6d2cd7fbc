#pragma once

#include <android/hardware/keymaster/4.0/types.h>
#include <hidl/HidlSupport.h>

#include <cstdint>
#include <future>
#include <memory>
#include <vector>

#include "coprocessor/debug_handle.h"
#include "coprocessor/migration_result.h"
#include "coprocessor/pelorin_features.h"
#include "coprocessor/pelorin_pose.h"
#include "coprocessor/pelorin_result.h"

namespace android {
namespace biometrics {
namespace face {
class PelorinDebugEntry;
}  // namespace face
}  // namespace biometrics
}  // namespace android

namespace nimbra {

// The client of the vision co-processor that runs the face authentication firmware.
// `Initialize` and `Release` return at once and complete on the authenticator's own worker;
// workload operations are synchronous and need a completed `Initialize`.
class NimbraAuthenticator {
 public:
  enum DebugLevel : uint32_t {
    kDebugOff = 0,
    kDebugDefault = 1,
    kDebugFull = 2,
  };

  using Hat = ::android::hardware::hidl_vec<uint8_t>;
  using VerificationToken = ::android::hardware::keymaster::V4_0::VerificationToken;

  virtual ~NimbraAuthenticator() = default;

  virtual std::future<bool> Initialize(const PelorinFeatures& features, int embedding_version) = 0;
  virtual std::future<bool> Initialize(const PelorinFeatures& features) = 0;
  virtual std::future<bool> Release() = 0;
  virtual PelorinResult GenerateChallenge() = 0;
  virtual PelorinResult RevokeChallenge() = 0;
  virtual int GetLatestEmbeddingVersion() = 0;
  virtual PelorinResult ResetLockout(int8_t profile_id, const Hat& hat) = 0;
  virtual PelorinResult SetFeature(int8_t profile_id, uint32_t feature_mask, bool enabled,
                                   const Hat& hat) = 0;
  virtual PelorinResult GetUserInfo(int8_t profile_id) = 0;
  virtual PelorinResult Authenticate(int dot_left, int dot_right, int flood_left, int flood_right,
                                     int8_t profile_id, int calibration, int auxiliary,
                                     int frame_selection_time_ms, uint64_t challenge,
                                     const VerificationToken& token) = 0;
  virtual pelorin::MigrationResult Migrate(uint8_t profile_id) = 0;
  virtual PelorinResult Enroll(int dot_left, int dot_right, int flood_left, int flood_right,
                               PelorinPose* pose, int calibration, const Hat& hat) = 0;
  virtual PelorinResult CompleteEnrollment(const std::vector<int16_t>& flush_indexes,
                                           const Hat& hat) = 0;
  virtual PelorinResult Clear(int8_t profile_id) = 0;
  virtual bool VerifyHat(const Hat& hat) = 0;
  // 0 found, 1 stale session, 2 debug off, 3 unknown handle.
  virtual int GetDebugInfo(DebugHandle handle,
                           ::android::biometrics::face::PelorinDebugEntry* entry, bool erase) = 0;
  virtual bool SetDebugLevel(DebugLevel level) = 0;
};

// Makes the co-processor client with its default driver adapter; never null.
std::unique_ptr<NimbraAuthenticator> CreateAuthenticator();

}  // namespace nimbra
