#pragma once

#include <chrono>
#include <memory>

#include "biometrics/face/auth_engine.h"
#include "biometrics/face/hardware/calibration_types.h"
#include "biometrics/face/hardware/simple_hardware_buffer.h"
#include "coprocessor/nimbra_authenticator.h"

namespace android {
namespace biometrics {
namespace face {

// The engine over the vision co-processor: owns one co-processor authenticator, keeps the camera
// calibration the co-processor needs and maps its results into the face interface's terms.
// Used from one thread at a time (the service's main pool); it has no lock of its own.
class NimbraAuthEngine : public AuthEngine {
 public:
  // How long an authentication waits for the keymaster's verification token. The exchange
  // overlaps the camera start and takes milliseconds; a keymaster that does not answer within
  // the service's bound for synchronous calls fails the attempt instead of holding the
  // operation.
  static constexpr std::chrono::milliseconds kAuthorizationTimeout{1800};

  NimbraAuthEngine();
  // `nimbra` must not be null.
  explicit NimbraAuthEngine(std::unique_ptr<nimbra::NimbraAuthenticator> nimbra,
                            std::chrono::milliseconds authorization_timeout = kAuthorizationTimeout);
  ~NimbraAuthEngine() override;
  NimbraAuthEngine(const NimbraAuthEngine&) = delete;
  NimbraAuthEngine& operator=(const NimbraAuthEngine&) = delete;

  std::future<bool> Initialize() override;
  std::future<bool> Initialize(bool gaze_detection) override;
  std::future<bool> Release() override;
  GenerateChallengeResult GenerateChallenge() override;
  bool RevokeChallenge() override;
  bool BeginEnrollment(const Hat& hat) override;
  AddEnrollmentResult AddEnrollment(NirFrame& frame, Debug* debug, const Hat& hat) override;
  CompleteEnrollmentResult CompleteEnrollment(std::vector<int16_t> embedding_ids,
                                              const Hat& hat) override;
  bool Unenroll(int8_t profile) override;
  AuthenticateResult Authenticate(int8_t profile, NirFrame& frame, int auxiliary_fd,
                                  std::chrono::milliseconds frame_selection_time,
                                  uint64_t challenge, Debug* debug,
                                  std::shared_future<VerifyAuthorizationResult>& token) override;
  // False, with the calibration in use unchanged, when the co-processor's copy cannot be made.
  bool UpdateCalibration(const _calibration& calibration, bool factory) override;
  bool ResetLockout(int8_t profile, const Hat& hat) override;
  bool EnableDebug() override;
  bool DisableDebug() override;
  PelorinDebugEntry GetDebugInfo(nimbra::DebugHandle handle, bool erase) override;
  bool SetFeature(int profile, Feature feature, bool enabled, const Hat& hat) override;
  GetFeatureResult GetFeature(int profile, Feature feature) override;
  std::shared_future<VerifyAuthorizationResult> AuthorizeAuthentication() override;

 private:
  std::unique_ptr<nimbra::NimbraAuthenticator> nimbra_;
  const std::chrono::milliseconds authorization_timeout_;
  _calibration calibration_{};
  _calibration factory_calibration_{};
  // The co-processor's form of `calibration_`.
  SimpleHardwareBuffer calibration_buffer_;
  bool calibration_present_ = false;
};

}  // namespace face
}  // namespace biometrics
}  // namespace android
