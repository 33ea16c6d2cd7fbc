// Turns enrollment, authentication, lockout, feature and calibration requests into calls on a
// nimbra authenticator and translates its status codes and optional fields into the framework's
// result types. UpdateCalibration must have succeeded before BeginEnrollment or Authenticate gets
// past its first check; it fills the buffer whose descriptor accompanies the four images in the
// Enroll and Authenticate calls. Authenticate also needs a keymaster verification, which is
// fetched on a detached thread and awaited for a bounded time. An OK status that lacks a value the
// result depends on is reported as a failure rather than read from an empty optional.
#define LOG_TAG "BiometricsFace@1.0"

#include "biometrics/face/nimbra_auth_engine.h"

#include <android-base/logging.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <utility>

#include "biometrics/face/debug/debug.h"
#include "biometrics/face/hardware/image_proxy.h"
#include "biometrics/face/hardware/stereo_calibration.h"
#include "biometrics/face/util/system_props.h"

namespace android {
namespace biometrics {
namespace face {

using ::android::hardware::hidl_vec;
using ::android::hardware::biometrics::face::V1_0::FaceAcquiredInfo;
using ::android::hardware::biometrics::face::V1_0::FaceError;
using ::android::hardware::biometrics::face::V1_0::Feature;
using ::android::hardware::keymaster::V4_0::HardwareAuthToken;
using ::android::hardware::keymaster::V4_0::KeyParameter;

namespace {

// The co-processor's lockout duration that means "until a lockout reset".
constexpr uint32_t kPermanentLockout = std::numeric_limits<uint32_t>::max();
// The hardware authentication token of an accepted face, as the keymaster reads it.
constexpr size_t kAuthTokenSize = 69;
// The one feature bit the co-processor keeps per profile: attention not required.
constexpr uint32_t kAttentionFeatureMask = 1;

// The four image descriptors in the order the co-processor takes them.
bool GetImageFds(const NirFrame& frame, int fds[4]) {
  // The array order becomes the order of fds[0] to fds[3], which Enroll and Authenticate pass on
  // by position. Reordering it would swap images without any compile error.
  const ImageProxy* images[] = {&frame.dot_left, &frame.dot_right, &frame.flood_left,
                                &frame.flood_right};
  for (int i = 0; i < 4; ++i) {
    // Stops at the first image without a descriptor, so after a false return the array is only
    // partly filled and must not be used.
    if (!images[i]->GetIonFd(&fds[i])) {
      LOG(ERROR) << "Failed to extract ion fd from native_handle.";
      return false;
    }
  }
  return true;
}

// Takes a pointer to member, so a caller can name its stopwatch without first checking `debug`. A
// null `debug` yields the no-op watch, which lets callers start and stop unconditionally.
Stopwatch* WatchOf(Debug* debug, StopwatchImpl Debug::*watch) {
  return debug != nullptr ? debug->GetWatch(&(debug->*watch)) : Stopwatch::GetNoOp();
}

// Clamps before narrowing, so a huge duration stays huge instead of wrapping to a negative one:
// 3000000000 becomes 2147483647.
int32_t SaturateToInt32(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// Serialized StereoCalibration message of a record; empty when it cannot be serialized.
std::string SerializeCalibration(const _calibration& calibration) {
  std::vector<char> bytes;
  // The record passes through StereoCalibration, so the message is a conversion and not a byte
  // copy. The message has one focal length per camera, the mean of the two: fx 500 and fy 502 are
  // stored as 501.
  if (!StereoCalibration::FromCalibrationStruct(&calibration).SerializeAsProtoBytes(&bytes)) {
    return std::string();
  }
  return std::string(bytes.begin(), bytes.end());
}

// Separates the sentinel from real durations: 4294967295 gives a permanent lockout, while 30000
// gives a temporary one carrying 30000. Used for rejections as well as for lockouts, so both read
// the value alike.
AuthenticateResult FromLockoutDuration(uint32_t duration,
                                       const std::optional<nimbra::DebugHandle>& handle) {
  if (duration == kPermanentLockout) return AuthenticateResult::FromPermanentLockout(handle);
  return AuthenticateResult::FromTemporaryLockout(duration, handle);
}

}  // namespace

NimbraAuthEngine::NimbraAuthEngine() : NimbraAuthEngine(nimbra::CreateAuthenticator()) {}

NimbraAuthEngine::NimbraAuthEngine(std::unique_ptr<nimbra::NimbraAuthenticator> nimbra,
                                   std::chrono::milliseconds authorization_timeout)
    : nimbra_(std::move(nimbra)), authorization_timeout_(authorization_timeout) {
  // Every other method dereferences `nimbra_` without a check, so a null authenticator aborts here
  // at construction.
  CHECK(nimbra_.get());
}

NimbraAuthEngine::~NimbraAuthEngine() {
  // The buffer first; the authenticator's destructor then waits for its release.
  calibration_buffer_ = SimpleHardwareBuffer();
  calibration_present_ = false;
  nimbra_.reset();
}

std::future<bool> NimbraAuthEngine::Initialize() { return Initialize(true); }

// The features are fixed when this is called; a later change of the secure path setting takes
// effect only with another Initialize. The result arrives through the authenticator's future.
std::future<bool> NimbraAuthEngine::Initialize(bool gaze_detection) {
  nimbra::PelorinFeatures features;
  features.gaze_detection_enabled = gaze_detection;
  // A fake camera never delivers secure buffers, whatever the secure-camera switch says.
  features.secure_camera_in_use = SystemProps::GetInstance()->ShouldUseSecurePath();
  return nimbra_->Initialize(features);
}

std::future<bool> NimbraAuthEngine::Release() { return nimbra_->Release(); }

GenerateChallengeResult NimbraAuthEngine::GenerateChallenge() {
  const nimbra::PelorinResult result = nimbra_->GenerateChallenge();
  // An OK status without a challenge counts as an error, since there would be nothing to
  // dereference.
  if (result.status == nimbra::kStatusOk && result.challenge.has_value()) {
    return GenerateChallengeResult::FromChallenge(*result.challenge);
  }
  return GenerateChallengeResult::Error();
}

bool NimbraAuthEngine::RevokeChallenge() {
  return nimbra_->RevokeChallenge().status == nimbra::kStatusOk;
}

// Only checks preconditions and keeps no transaction state. Calibration is tested first, so
// without it the token is not sent for verification at all.
bool NimbraAuthEngine::BeginEnrollment(const Hat& hat) {
  LOG(INFO) << "Beginning enrollment transaction via nimbra";
  if (!calibration_present_) {
    LOG(ERROR) << "Calibration not present";
    return false;
  }
  if (!nimbra_->VerifyHat(hat)) {
    LOG(ERROR) << "The provided HAT is invalid";
    return false;
  }
  return true;
}

AddEnrollmentResult NimbraAuthEngine::AddEnrollment(NirFrame& frame, Debug* debug,
                                                    const Hat& hat) {
  LOG(INFO) << "Adding enrollment via nimbra...";
  int fds[4];
  if (!GetImageFds(frame, fds)) return AddEnrollmentResult::FromHardError(FaceError::UNABLE_TO_PROCESS);

  nimbra::PelorinPose pose;
  Stopwatch* watch = WatchOf(debug, &Debug::nimbra_enroll_);
  watch->Start();
  // `pose` is an output of this call, read below for both success and soft errors. The calibration
  // descriptor is asked for at each call, so a buffer replaced by UpdateCalibration is picked up
  // by the next image set.
  const nimbra::PelorinResult result = nimbra_->Enroll(fds[0], fds[1], fds[2], fds[3], &pose,
                                                       calibration_buffer_.GetIonFd(), hat);
  watch->Stop();

  // The co-processor's pan runs the other way round.
  const float pan = -static_cast<float>(pose.pan);
  const float tilt = static_cast<float>(pose.tilt);
  switch (result.status) {
    case nimbra::kStatusOk:
      return AddEnrollmentResult::Success(pose.embedding_id, pan, tilt, result.debug_handle);
    case nimbra::kStatusAcquisitionError:
      if (result.acquired_info.has_value()) {
        // A soft error still carries pan and tilt; -1 stands where Success passes the embedding
        // id.
        return AddEnrollmentResult::FromSoftError(*result.acquired_info, -1, pan, tilt,
                                                  result.debug_handle);
      }
      LOG(ERROR) << "Acquisition error without acquired info";
      return AddEnrollmentResult::FromHardError(FaceError::UNABLE_TO_PROCESS);
    case nimbra::kStatusTimeout:
      return AddEnrollmentResult::FromHardError(FaceError::TIMEOUT);
    default:
      return AddEnrollmentResult::FromHardError(FaceError::UNABLE_TO_PROCESS);
  }
}

CompleteEnrollmentResult NimbraAuthEngine::CompleteEnrollment(std::vector<int16_t> embedding_ids,
                                                              const Hat& hat) {
  LOG(INFO) << "Completing enrollment transaction";
  const nimbra::PelorinResult result = nimbra_->CompleteEnrollment(embedding_ids, hat);
  // Tested before the general failure check, which would otherwise turn a full store into
  // UNABLE_TO_PROCESS and lose the reason.
  if (result.status == nimbra::kStatusNoSpace) {
    LOG(ERROR) << "There is no longer remaining space for a new user";
    return CompleteEnrollmentResult::FromHardError(FaceError::NO_SPACE);
  }
  if (result.status != nimbra::kStatusOk) {
    return CompleteEnrollmentResult::FromHardError(FaceError::UNABLE_TO_PROCESS);
  }
  // An OK status is not enough: the profile id, authenticator id and embedding version must all be
  // present before Success dereferences them.
  if (!result.profile_id.has_value()) {
    LOG(ERROR) << "Complete enrollment failed to provide a profile_id";
    return CompleteEnrollmentResult::FromHardError(FaceError::UNABLE_TO_PROCESS);
  }
  if (!result.authenticator_id.has_value()) {
    LOG(ERROR) << "Complete enrollment failed to provide a authenticator_id";
    return CompleteEnrollmentResult::FromHardError(FaceError::UNABLE_TO_PROCESS);
  }
  if (!result.embedding_version.has_value()) {
    return CompleteEnrollmentResult::FromHardError(FaceError::UNABLE_TO_PROCESS);
  }
  return CompleteEnrollmentResult::Success(*result.profile_id, *result.embedding_version,
                                           *result.authenticator_id);
}

bool NimbraAuthEngine::Unenroll(int8_t profile) {
  LOG(INFO) << "Unenrolling via nimbra...";
  return nimbra_->Clear(profile).status == nimbra::kStatusOk;
}

// Checks run from cheap to slow: calibration, image descriptors, then the keymaster wait, and only
// then the co-processor. `token` is both input and output, so a caller that keeps it can use one
// verification for several frames.
AuthenticateResult NimbraAuthEngine::Authenticate(
    int8_t profile, NirFrame& frame, int auxiliary_fd,
    std::chrono::milliseconds frame_selection_time, uint64_t challenge, Debug* debug,
    std::shared_future<VerifyAuthorizationResult>& token) {
  LOG(INFO) << "Authenticating via nimbra...";
  if (!calibration_present_) {
    LOG(ERROR) << "Calibration not present";
    return AuthenticateResult::FromHardError(FaceError::UNABLE_TO_PROCESS, std::nullopt);
  }
  int fds[4];
  if (!GetImageFds(frame, fds)) {
    return AuthenticateResult::FromHardError(FaceError::UNABLE_TO_PROCESS, std::nullopt);
  }

  // An empty future starts a request; a valid one is reused. After a timeout the future stays in
  // `token`, so a further call with it waits for the same request instead of starting another
  // thread.
  if (!token.valid()) token = AuthorizeAuthentication();
  // Bounded: a keymaster that never answers must not hold the operation (and the camera) open.
  if (token.wait_for(authorization_timeout_) != std::future_status::ready) {
    LOG(ERROR) << "No verification token from the keymaster within "
               << authorization_timeout_.count() << " ms";
    LOG(ERROR) << "Could not verify authorization.";
    return AuthenticateResult::FromHardError(FaceError::UNABLE_TO_PROCESS, std::nullopt);
  }
  // Refers into the shared state that `token` keeps alive, so `token` must not be reassigned
  // before the co-processor call below has used it.
  const VerifyAuthorizationResult& verification = token.get();
  if (!verification.IsOk()) {
    LOG(ERROR) << "Could not verify authorization.";
    return AuthenticateResult::FromHardError(FaceError::UNABLE_TO_PROCESS, std::nullopt);
  }

  Stopwatch* watch = WatchOf(debug, &Debug::nimbra_authenticate_);
  watch->Start();
  // Both `challenge` and the verification token go along with the images. The selection time is a
  // 64-bit count narrowed by saturation.
  const nimbra::PelorinResult result = nimbra_->Authenticate(
      fds[0], fds[1], fds[2], fds[3], profile, calibration_buffer_.GetIonFd(), auxiliary_fd,
      SaturateToInt32(frame_selection_time.count()), challenge, verification.token());
  watch->Stop();

  const std::optional<nimbra::DebugHandle>& handle = result.debug_handle;
  // From here on each result carries the co-processor's debug handle, if it gave one; the earlier
  // returns had no answer to take it from and pass nullopt.
  switch (result.status) {
    case nimbra::kStatusOk:
      // The framework's keymaster takes nothing but a whole token; an accept without one could
      // not unlock anything and is a co-processor failure.
      if (!result.auth_token.has_value() || result.auth_token->size() != kAuthTokenSize) {
        LOG(ERROR) << "Accepted face without a valid authentication token ("
                   << (result.auth_token.has_value() ? result.auth_token->size() : 0)
                   << " bytes)";
        return AuthenticateResult::FromHardError(FaceError::UNABLE_TO_PROCESS, handle);
      }
      return AuthenticateResult::Accepted(result.auth_token, handle);
    case nimbra::kStatusAcquisitionError:
      if (!result.acquired_info.has_value()) {
        LOG(ERROR) << "Acquisition error without acquired info";
        return AuthenticateResult::FromHardError(FaceError::UNABLE_TO_PROCESS, handle);
      }
      // An obscured face is a face the co-processor looked at and did not accept.
      if (*result.acquired_info == FaceAcquiredInfo::FACE_OBSCURED) {
        return AuthenticateResult::Rejected(handle);
      }
      return AuthenticateResult::FromSoftError(*result.acquired_info, handle);
    case nimbra::kStatusRejected:
      // A rejection that comes with a duration is reported as the lockout, not as a plain
      // rejection, so the caller learns of it on this attempt and not on the next.
      if (result.lockout_duration.has_value()) {
        return FromLockoutDuration(*result.lockout_duration, handle);
      }
      return AuthenticateResult::Rejected(handle);
    case nimbra::kStatusLockedOut:
      if (result.lockout_duration.has_value()) {
        return FromLockoutDuration(*result.lockout_duration, handle);
      }
      // A lockout of unknown length cannot be reported as one: a zero duration would tell the
      // framework the lockout is over in the same breath as the lockout error.
      LOG(ERROR) << "Locked out without a lockout duration";
      return AuthenticateResult::FromHardError(FaceError::UNABLE_TO_PROCESS, handle);
    // Reported as a soft error with its own acquired code, which keeps it apart from the hard
    // failures in the default case.
    case nimbra::kStatusRecalibrationRequired:
      return AuthenticateResult::FromSoftError(FaceAcquiredInfo::RECALIBRATE, handle);
    default:
      return AuthenticateResult::FromHardError(FaceError::UNABLE_TO_PROCESS, handle);
  }
}

// Converts the record to the co-processor's form and copies it into a new buffer before any member
// changes. Calibration is marked present only at the end, so a failed first call leaves
// BeginEnrollment and Authenticate refusing.
bool NimbraAuthEngine::UpdateCalibration(const _calibration& calibration, bool factory) {
  const SOSCalibration sos =
      StereoCalibration::FromCalibrationStruct(&calibration).AsSOSCalibration();
  SimpleHardwareBuffer buffer(&sos, sizeof(sos));
  // All or nothing: the calibration in use stays unless its replacement reached the buffer.
  if (!buffer.valid()) {
    LOG(ERROR) << "Unable to hand the calibration to the co-processor; keeping the current one";
    return false;
  }
  calibration_ = calibration;
  // The factory copy changes only for factory calibrations, while the current one changes every
  // time. After a factory record A and a later non-factory record B, GetDebugInfo reports A as
  // `calibration` and B as `current_calibration`.
  if (factory) factory_calibration_ = calibration;
  calibration_buffer_ = std::move(buffer);
  calibration_present_ = true;
  return true;
}

bool NimbraAuthEngine::ResetLockout(int8_t profile, const Hat& hat) {
  return nimbra_->ResetLockout(profile, hat).status == nimbra::kStatusOk;
}

// Together with DisableDebug this selects the authenticator's debug level; GetDebugInfo depends on
// it for having any data to return.
bool NimbraAuthEngine::EnableDebug() {
  return nimbra_->SetDebugLevel(nimbra::NimbraAuthenticator::kDebugFull);
}

bool NimbraAuthEngine::DisableDebug() {
  return nimbra_->SetDebugLevel(nimbra::NimbraAuthenticator::kDebugDefault);
}

PelorinDebugEntry NimbraAuthEngine::GetDebugInfo(nimbra::DebugHandle handle, bool erase) {
  PelorinDebugEntry entry;
  // A stale or unknown handle, or debugging off, leaves the entry without debug data.
  nimbra_->GetDebugInfo(handle, &entry, erase);
  // The entry itself tells whether data was found, so calibrations are added only to a real entry.
  // Calling mutable_debug_data unconditionally would create the submessage and make an empty entry
  // look filled.
  if (entry.has_debug_data()) {
    DebugData* data = entry.mutable_debug_data();
    data->set_calibration(SerializeCalibration(factory_calibration_));
    data->set_current_calibration(SerializeCalibration(calibration_));
  }
  return entry;
}

bool NimbraAuthEngine::SetFeature(int profile, Feature feature, bool enabled, const Hat& hat) {
  switch (feature) {
    case Feature::REQUIRE_ATTENTION:
      // `profile` is narrowed to eight bits, so it must lie between -128 and 127. The mask limits
      // the change to a single feature bit.
      return nimbra_->SetFeature(static_cast<int8_t>(profile), kAttentionFeatureMask, enabled, hat)
                 .status == nimbra::kStatusOk;
    case Feature::REQUIRE_DIVERSITY:
      LOG(ERROR) << "Feature::REQUIRE_DIVERSITY cannot be persisted";
      return false;
    default:
      LOG(ERROR) << "Unknown Feature: " << static_cast<uint32_t>(feature);
      return false;
  }
}

GetFeatureResult NimbraAuthEngine::GetFeature(int profile, Feature feature) {
  switch (feature) {
    case Feature::REQUIRE_ATTENTION: {
      const nimbra::PelorinResult result = nimbra_->GetUserInfo(static_cast<int8_t>(profile));
      // A default-constructed result is the failure answer throughout this method, distinct from
      // Success(false).
      if (result.status != nimbra::kStatusOk) return GetFeatureResult();
      // Only the lowest bit counts: flags 3 give true and flags 2 give false. Absent flags also
      // give false, but still as a success.
      return GetFeatureResult::Success(result.feature_flags.has_value() &&
                                       (*result.feature_flags & kAttentionFeatureMask) != 0);
    }
    case Feature::REQUIRE_DIVERSITY:
      LOG(ERROR) << "Feature::REQUIRE_DIVERSITY cannot be persisted";
      return GetFeatureResult();
    default:
      LOG(ERROR) << "Unknown Feature: " << static_cast<uint32_t>(feature);
      return GetFeatureResult();
  }
}

std::shared_future<VerifyAuthorizationResult> NimbraAuthEngine::AuthorizeAuthentication() {
  // One thread per authentication. It owns nothing but its promise, and nobody joins it: an
  // attempt waits for the answer only up to its bound, and letting go of the future must not
  // wait for a keymaster that never answers (the body would then hold the co-processor and
  // the camera). A late answer lands in a shared state nobody reads any more.
  std::promise<VerifyAuthorizationResult> promise;
  // The future must be taken before the promise moves into the thread, because the moved-from
  // promise no longer has a shared state.
  std::shared_future<VerifyAuthorizationResult> answer = promise.get_future().share();
  // The lambda is mutable because set_value modifies the captured promise. It captures neither
  // `this` nor a reference, so the thread may outlive the engine.
  std::thread([promise = std::move(promise)]() mutable {
    // Constructed on the new thread, so time spent setting it up also falls under the caller's
    // bounded wait.
    Keymaster keymaster;
    promise.set_value(
        keymaster.VerifyAuthorization(0, hidl_vec<KeyParameter>(), HardwareAuthToken()));
  }).detach();
  return answer;
}

}  // namespace face
}  // namespace biometrics
}  // namespace android
