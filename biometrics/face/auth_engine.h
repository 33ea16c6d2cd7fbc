/*
 * Declares the abstract face engine and the value types its calls return. Frame calls answer with
 * a result that separates hard errors, soft errors that carry acquisition guidance, and plain
 * success; the caller tests the predicates first and then reads the matching accessor. Debug
 * handles taken from frame results have the type that GetDebugInfo accepts.
 * AuthorizeAuthentication returns a shared future of the type that Authenticate takes by
 * reference. The results share no state with the engine through their fields, apart from the
 * handle that names a debug entry.
 */
#pragma once

#include <android/hardware/biometrics/face/1.0/types.h>
#include <hidl/HidlSupport.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <vector>

#include "biometrics/face/encrypt/keymaster.h"
#include "coprocessor/debug_handle.h"
#include "pelorin_debug.pb.h"

namespace android {
namespace biometrics {
namespace face {

// Declarations are enough here because these types appear only as pointers and references. Code
// that uses their members must include their definitions.
class Debug;
class NirFrame;
struct _calibration;

// The result of one enrollment frame.
class AddEnrollmentResult {
 public:
  using FaceAcquiredInfo = ::android::hardware::biometrics::face::V1_0::FaceAcquiredInfo;
  using FaceError = ::android::hardware::biometrics::face::V1_0::FaceError;

  // A success has neither error set. There is no IsOk() in this class, so test both predicates.
  static AddEnrollmentResult Success(int16_t embedding_id, float pan, float tilt,
                                     std::optional<nimbra::DebugHandle> handle);
  static AddEnrollmentResult FromSoftError(FaceAcquiredInfo info, int16_t embedding_id, float pan,
                                           float tilt, std::optional<nimbra::DebugHandle> handle);
  static AddEnrollmentResult FromHardError(FaceError error);

  bool IsHardError() const { return hard_error_.has_value(); }
  FaceError GetHardError() const;
  bool IsSoftError() const { return soft_error_.has_value(); }
  // Aborts unless IsSoftError() is true.
  FaceAcquiredInfo GetSoftError() const;
  bool HasDebugHandle() const { return debug_handle_.has_value(); }
  // The handle, or a zero handle when there is none.
  nimbra::DebugHandle GetDebugHandle() const { return debug_handle_.value_or(nimbra::DebugHandle()); }
  // -1 after a hard error. After a soft error it is whatever the factory was given, which may also
  // be -1.
  int16_t GetEmbeddingId() const { return embedding_id_; }
  // Degrees.
  float GetPan() const { return pan_; }
  float GetTilt() const { return tilt_; }
  bool ShouldRunSmudgeDetection() const;

 private:
  // Private, so that a new result has to come from a factory and cannot start out without a
  // defined outcome.
  AddEnrollmentResult() = default;

  // The factories set at most one of the two errors.
  std::optional<FaceError> hard_error_;
  std::optional<FaceAcquiredInfo> soft_error_;
  std::optional<nimbra::DebugHandle> debug_handle_;
  int16_t embedding_id_ = -1;
  // -1 is also a possible angle, so use the error predicates, not the pose, to find out whether a
  // pose was supplied.
  float pan_ = -1.0f;
  float tilt_ = -1.0f;
};

// The result of one authentication frame.
class AuthenticateResult {
 public:
  using FaceAcquiredInfo = ::android::hardware::biometrics::face::V1_0::FaceAcquiredInfo;
  using FaceError = ::android::hardware::biometrics::face::V1_0::FaceError;

  // Reserved to mean a lockout without end. Do not add it to a clock value or convert it to
  // another unit, as the arithmetic would wrap around.
  static constexpr uint64_t kPermanentLockoutDuration = UINT64_MAX;

  static AuthenticateResult Accepted(const std::optional<hardware::hidl_vec<uint8_t>>& token,
                                     std::optional<nimbra::DebugHandle> handle);
  // Ends without an error and without acceptance.
  static AuthenticateResult Rejected(std::optional<nimbra::DebugHandle> handle);
  static AuthenticateResult FromHardError(FaceError error,
                                          std::optional<nimbra::DebugHandle> handle);
  static AuthenticateResult FromSoftError(FaceAcquiredInfo info,
                                          std::optional<nimbra::DebugHandle> handle);
  // Seconds.
  static AuthenticateResult FromTemporaryLockout(uint64_t duration,
                                                 std::optional<nimbra::DebugHandle> handle);
  static AuthenticateResult FromPermanentLockout(std::optional<nimbra::DebugHandle> handle);

  bool IsHardError() const { return hard_error_.has_value(); }
  FaceError GetHardError() const;
  bool IsSoftError() const { return soft_error_.has_value(); }
  FaceAcquiredInfo GetSoftError() const;
  bool HasDebugHandle() const { return debug_handle_.has_value(); }
  nimbra::DebugHandle GetDebugHandle() const { return debug_handle_.value_or(nimbra::DebugHandle()); }
  // True for rejected attempts as well. Use IsAuthenticated() to decide whether the face was
  // accepted.
  bool IsOk() const { return !IsHardError() && !IsSoftError(); }
  // Requires the absence of errors as well as the flag, so an error wins over accepted_.
  bool IsAuthenticated() const { return IsOk() && accepted_; }
  // A copy of the token; empty when there is none.
  hardware::hidl_vec<uint8_t> GetToken() const;
  // Seconds; requires a lockout result.
  uint64_t GetLockoutDuration() const;
  bool ShouldRunSmudgeDetection() const;
  // True for the soft errors GOOD and SENSOR_DIRTY, and false for accepted, rejected and hard
  // error results.
  bool ShouldRunAutocal() const;

 private:
  AuthenticateResult() = default;

  std::optional<FaceError> hard_error_;
  std::optional<FaceAcquiredInfo> soft_error_;
  std::optional<nimbra::DebugHandle> debug_handle_;
  std::optional<hardware::hidl_vec<uint8_t>> token_;
  // Set by the two lockout factories only.
  std::optional<uint64_t> lockout_duration_;
  // Starts false, so a factory that does not mention it can never produce an authenticated result.
  bool accepted_ = false;
};

// The outcome of finishing an enrollment: either a hard error or the three values together. There
// are no soft errors at this stage.
class CompleteEnrollmentResult {
 public:
  using FaceError = ::android::hardware::biometrics::face::V1_0::FaceError;

  static CompleteEnrollmentResult Success(int8_t profile_id, int embedding_version,
                                          uint64_t authenticator_id);
  static CompleteEnrollmentResult FromHardError(FaceError error);

  bool IsOk() const { return !hard_error_.has_value(); }
  FaceError GetHardError() const;
  // This accessor and the two below abort unless IsOk() is true.
  int8_t profile_id() const;
  int embedding_version() const;
  uint64_t authenticator_id() const;

 private:
  CompleteEnrollmentResult() = default;

  std::optional<FaceError> hard_error_;
  std::optional<int8_t> profile_id_;
  std::optional<int32_t> embedding_version_;
  std::optional<uint64_t> authenticator_id_;
};

// Holds a challenge or nothing. The optional doubles as the status, so no challenge value has to
// be set aside to mean failure.
class GenerateChallengeResult {
 public:
  static GenerateChallengeResult FromChallenge(uint64_t challenge);
  // The empty object is the error, and no reason is recorded.
  static GenerateChallengeResult Error() { return GenerateChallengeResult(); }

  bool IsOk() const { return challenge_.has_value(); }
  uint64_t Challenge() const;

 private:
  GenerateChallengeResult() = default;

  std::optional<uint64_t> challenge_;
};

// Keeps "the query failed" apart from "the feature is off", which a bare bool could not do.
class GetFeatureResult {
 public:
  static GetFeatureResult Success(bool enabled);
  // Not ok, no state.
  GetFeatureResult() = default;

  // A default object reports false here until it is replaced by a Success.
  bool IsOk() const { return ok_; }
  bool IsEnabled() const;

 private:
  bool ok_ = false;
  std::optional<bool> enabled_;
};

// What the operation bodies use of the face engine. The order of the virtual operations is part
// of the interface; keep it.
class AuthEngine {
 public:
  using Hat = hardware::hidl_vec<uint8_t>;
  using Feature = ::android::hardware::biometrics::face::V1_0::Feature;

  // Virtual, so that deleting an engine through this base class runs the destructor of the
  // implementation.
  virtual ~AuthEngine() {}
  // Brings the engine up with gaze detection on.
  virtual std::future<bool> Initialize() = 0;
  // An implementation that overrides just one of the two overloads hides the other for calls made
  // through its own type.
  virtual std::future<bool> Initialize(bool gaze_detection) = 0;
  virtual std::future<bool> Release() = 0;
  virtual GenerateChallengeResult GenerateChallenge() = 0;
  virtual bool RevokeChallenge() = 0;
  virtual bool BeginEnrollment(const Hat& hat) = 0;
  // The frame is passed by non-const reference, so an implementation may change it. The debug
  // object is a raw pointer and nothing in this signature transfers its ownership.
  virtual AddEnrollmentResult AddEnrollment(NirFrame& frame, Debug* debug, const Hat& hat) = 0;
  virtual CompleteEnrollmentResult CompleteEnrollment(std::vector<int16_t> embedding_ids,
                                                      const Hat& hat) = 0;
  virtual bool Unenroll(int8_t profile) = 0;
  // The token is a non-const reference, so the caller needs a named shared_future; the temporary
  // returned by AuthorizeAuthentication() cannot be passed directly.
  virtual AuthenticateResult Authenticate(int8_t profile, NirFrame& frame, int auxiliary_fd,
                                          std::chrono::milliseconds frame_selection_time,
                                          uint64_t challenge, Debug* debug,
                                          std::shared_future<VerifyAuthorizationResult>& token) = 0;
  virtual bool UpdateCalibration(const _calibration& calibration, bool factory) = 0;
  virtual bool ResetLockout(int8_t profile, const Hat& hat) = 0;
  virtual bool EnableDebug() = 0;
  virtual bool DisableDebug() = 0;
  // Check HasDebugHandle() on the result first, because GetDebugHandle() returns a zero handle
  // when there is none.
  virtual PelorinDebugEntry GetDebugInfo(nimbra::DebugHandle handle, bool erase) = 0;
  // The profile is an int here and in GetFeature, but an int8_t in the other calls. Passing a
  // larger number on to those would narrow it.
  virtual bool SetFeature(int profile, Feature feature, bool enabled, const Hat& hat) = 0;
  virtual GetFeatureResult GetFeature(int profile, Feature feature) = 0;
  virtual std::shared_future<VerifyAuthorizationResult> AuthorizeAuthentication() = 0;
};

}  // namespace face
}  // namespace biometrics
}  // namespace android
