// Fills and reads the value objects that carry the outcome of an engine call. Each factory starts
// from an empty object and sets just the fields of its outcome, so which optionals hold a value is
// what tells success, guidance and failure apart. The predicates in the class read those same
// fields, and most accessors check the predicate before they dereference. Asking for a value the
// outcome does not have therefore ends the process with a failed CHECK instead of reading an empty
// optional.
#define LOG_TAG "BiometricsFace@1.0"

#include "biometrics/face/auth_engine.h"

#include <android-base/logging.h>

#include <utility>

namespace android {
namespace biometrics {
namespace face {

using ::android::hardware::hidl_vec;
using ::android::hardware::biometrics::face::V1_0::FaceAcquiredInfo;
using ::android::hardware::biometrics::face::V1_0::FaceError;

namespace {

// The guidance after which the frame is worth a smudge check of the lenses.
bool CallsForSmudgeDetection(const std::optional<FaceAcquiredInfo>& info) {
  // Successes, rejections and hard errors carry no guidance and stop here, before the dereference
  // below.
  if (!info.has_value()) return false;
  // Codes not listed, including values outside the enum, fall to the default and ask for no check.
  // TOO_DARK, for example, gives false.
  switch (*info) {
    case FaceAcquiredInfo::INSUFFICIENT:
    case FaceAcquiredInfo::TOO_MUCH_MOTION:
    case FaceAcquiredInfo::TOO_DIFFERENT:
    case FaceAcquiredInfo::TOO_SIMILAR:
    case FaceAcquiredInfo::FACE_OBSCURED:
    case FaceAcquiredInfo::SENSOR_DIRTY:
      return true;
    default:
      return false;
  }
}

}  // namespace

// --- AddEnrollmentResult ---

AddEnrollmentResult AddEnrollmentResult::Success(int16_t embedding_id, float pan, float tilt,
                                                 std::optional<nimbra::DebugHandle> handle) {
  AddEnrollmentResult result;
  // Both error fields stay empty, which is all that marks the frame as a success.
  result.debug_handle_ = handle;
  result.embedding_id_ = embedding_id;
  result.pan_ = pan;
  result.tilt_ = tilt;
  return result;
}

AddEnrollmentResult AddEnrollmentResult::FromSoftError(FaceAcquiredInfo info, int16_t embedding_id,
                                                       float pan, float tilt,
                                                       std::optional<nimbra::DebugHandle> handle) {
  // Building on Success keeps the id, the pose and the handle readable next to the guidance.
  // FromSoftError(TOO_DARK, -1, 2, 3, nullopt) still reports a pan of 2 and a tilt of 3.
  AddEnrollmentResult result = Success(embedding_id, pan, tilt, handle);
  result.soft_error_ = info;
  return result;
}

AddEnrollmentResult AddEnrollmentResult::FromHardError(FaceError error) {
  AddEnrollmentResult result;
  // Id, pan and tilt keep their -1 defaults and there is no debug handle, since no parameter
  // supplies them.
  result.hard_error_ = error;
  return result;
}

FaceError AddEnrollmentResult::GetHardError() const {
  // CHECK stays active in release builds, so callers must test IsHardError() first.
  CHECK(IsHardError());
  return *hard_error_;
}

FaceAcquiredInfo AddEnrollmentResult::GetSoftError() const {
  CHECK(IsSoftError());
  return *soft_error_;
}

bool AddEnrollmentResult::ShouldRunSmudgeDetection() const {
  return CallsForSmudgeDetection(soft_error_);
}

// --- AuthenticateResult ---

AuthenticateResult AuthenticateResult::Accepted(const std::optional<hidl_vec<uint8_t>>& token,
                                                std::optional<nimbra::DebugHandle> handle) {
  AuthenticateResult result;
  // The token may be absent. The result still counts as authenticated, and GetToken() then returns
  // an empty vector.
  result.token_ = token;
  result.debug_handle_ = handle;
  result.accepted_ = true;
  return result;
}

AuthenticateResult AuthenticateResult::Rejected(std::optional<nimbra::DebugHandle> handle) {
  AuthenticateResult result;
  // With no error set and accepted_ left false, IsOk() is true while IsAuthenticated() is false. A
  // rejection is a finished attempt, not an error.
  result.debug_handle_ = handle;
  return result;
}

AuthenticateResult AuthenticateResult::FromHardError(FaceError error,
                                                     std::optional<nimbra::DebugHandle> handle) {
  AuthenticateResult result;
  result.hard_error_ = error;
  result.debug_handle_ = handle;
  return result;
}

AuthenticateResult AuthenticateResult::FromSoftError(FaceAcquiredInfo info,
                                                     std::optional<nimbra::DebugHandle> handle) {
  AuthenticateResult result;
  result.soft_error_ = info;
  result.debug_handle_ = handle;
  return result;
}

AuthenticateResult AuthenticateResult::FromTemporaryLockout(
    uint64_t duration, std::optional<nimbra::DebugHandle> handle) {
  // A lockout is a hard error with a duration added, so callers that look only at GetHardError()
  // handle it too. FromHardError(LOCKOUT) called directly leaves the duration empty, and
  // GetLockoutDuration() would then abort.
  AuthenticateResult result = FromHardError(FaceError::LOCKOUT, handle);
  result.lockout_duration_ = duration;
  return result;
}

AuthenticateResult AuthenticateResult::FromPermanentLockout(
    std::optional<nimbra::DebugHandle> handle) {
  AuthenticateResult result = FromHardError(FaceError::LOCKOUT_PERMANENT, handle);
  // Storing the reserved maximum lets GetLockoutDuration() work for both kinds of lockout.
  result.lockout_duration_ = kPermanentLockoutDuration;
  return result;
}

FaceError AuthenticateResult::GetHardError() const {
  CHECK(IsHardError());
  return *hard_error_;
}

FaceAcquiredInfo AuthenticateResult::GetSoftError() const {
  CHECK(IsSoftError());
  return *soft_error_;
}

hidl_vec<uint8_t> AuthenticateResult::GetToken() const {
  // No CHECK here: rejected and failed results may be asked for a token and yield an empty one.
  return token_.value_or(hidl_vec<uint8_t>());
}

uint64_t AuthenticateResult::GetLockoutDuration() const {
  // The test is on the duration itself, not on the error code, because other hard errors have
  // none.
  CHECK(lockout_duration_.has_value());
  return *lockout_duration_;
}

bool AuthenticateResult::ShouldRunSmudgeDetection() const {
  return CallsForSmudgeDetection(soft_error_);
}

bool AuthenticateResult::ShouldRunAutocal() const {
  // The has_value() test must come first, as it guards both dereferences. GOOD can arrive as a
  // soft error, and such a result is not IsOk() yet does ask for autocal. SENSOR_DIRTY asks for
  // both autocal and the smudge check.
  return soft_error_.has_value() &&
         (*soft_error_ == FaceAcquiredInfo::GOOD || *soft_error_ == FaceAcquiredInfo::SENSOR_DIRTY);
}

// --- CompleteEnrollmentResult ---

CompleteEnrollmentResult CompleteEnrollmentResult::Success(int8_t profile_id,
                                                           int embedding_version,
                                                           uint64_t authenticator_id) {
  CompleteEnrollmentResult result;
  result.profile_id_ = profile_id;
  result.embedding_version_ = embedding_version;
  result.authenticator_id_ = authenticator_id;
  return result;
}

CompleteEnrollmentResult CompleteEnrollmentResult::FromHardError(FaceError error) {
  CompleteEnrollmentResult result;
  // The error alone makes IsOk() false. The three success values stay empty and their accessors
  // abort.
  result.hard_error_ = error;
  return result;
}

FaceError CompleteEnrollmentResult::GetHardError() const {
  CHECK(!IsOk());
  return *hard_error_;
}

int8_t CompleteEnrollmentResult::profile_id() const {
  // IsOk() looks at the error only. That is enough to dereference, because the constructor is
  // private and Success sets all three values together.
  CHECK(IsOk());
  return *profile_id_;
}

int CompleteEnrollmentResult::embedding_version() const {
  CHECK(IsOk());
  return *embedding_version_;
}

uint64_t CompleteEnrollmentResult::authenticator_id() const {
  CHECK(IsOk());
  return *authenticator_id_;
}

// --- GenerateChallengeResult, GetFeatureResult ---

GenerateChallengeResult GenerateChallengeResult::FromChallenge(uint64_t challenge) {
  GenerateChallengeResult result;
  // Zero is a valid challenge, because success is judged by the presence of a value and not by the
  // value itself.
  result.challenge_ = challenge;
  return result;
}

uint64_t GenerateChallengeResult::Challenge() const {
  CHECK(IsOk());
  return *challenge_;
}

GetFeatureResult GetFeatureResult::Success(bool enabled) {
  GetFeatureResult result;
  // ok_ and enabled_ have to be set together, since IsEnabled() checks the first and dereferences
  // the second.
  result.ok_ = true;
  result.enabled_ = enabled;
  return result;
}

bool GetFeatureResult::IsEnabled() const {
  // A disabled feature returns false, whereas a failed query aborts here, so test IsOk() before
  // reading the state.
  CHECK(IsOk());
  return *enabled_;
}

}  // namespace face
}  // namespace biometrics
}  // namespace android
