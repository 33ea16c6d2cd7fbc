// Messages of this client go under the process's default tag.

#include "biometrics/face/encrypt/keymaster.h"

#include <android-base/logging.h>
#include <hidl/Status.h>

#include <utility>

namespace android {
namespace biometrics {
namespace face {

using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::keymaster::V4_0::ErrorCode;
using ::android::hardware::keymaster::V4_0::HardwareAuthToken;
using ::android::hardware::keymaster::V4_0::KeyParameter;
using ::android::hardware::keymaster::V4_0::SecurityLevel;
using ::android::hardware::keymaster::V4_0::VerificationToken;
using KeymasterDevice = ::android::hardware::keymaster::V4_0::support::Keymaster;

// Takes the token by value and moves it in, so a caller that passes an rvalue avoids a copy.
VerifyAuthorizationResult VerifyAuthorizationResult::FromToken(VerificationToken token) {
  VerifyAuthorizationResult result;
  result.token_ = std::move(token);
  return result;
}

// Aborts the process on a failed result, so callers have to ask IsOk first. The token is returned
// as a copy and the result keeps its own.
VerificationToken VerifyAuthorizationResult::token() const {
  CHECK(IsOk());
  return *token_;
}

Keymaster::Keymaster() {
  KeymasterDevice::KeymasterSet devices = KeymasterDevice::enumerateAvailableDevices();
  // Iterates by reference so that the chosen handle can be moved out of the set. The first device
  // that is not StrongBox wins; if StrongBox is all there is, device_ stays null and the
  // constructor only logs, leaving VerifyAuthorization to report failure.
  for (auto& device : devices) {
    if (device->halVersion().securityLevel != SecurityLevel::STRONGBOX) {
      device_ = std::move(device);
      break;
    }
  }
  // The other handles go with `devices`.
  if (device_ == nullptr) LOG(ERROR) << "Unable to connect to Keymaster HAL";
}

VerifyAuthorizationResult Keymaster::VerifyAuthorization(
    uint64_t challenge, const hidl_vec<KeyParameter>& parameters_to_verify,
    const HardwareAuthToken& auth_token) {
  if (device_ == nullptr) {
    LOG(ERROR) << "Not connected to Keymaster HAL";
    return VerifyAuthorizationResult();
  }
  // Stays an error unless the keymaster answers.
  ErrorCode error = ErrorCode::UNKNOWN_ERROR;
  VerificationToken token;
  // HIDL runs this callback before the call returns, so capturing the locals by reference is
  // sound. If the call fails in transport the callback may not run at all.
  Return<void> status = device_->verifyAuthorization(
      challenge, parameters_to_verify, auth_token,
      [&](ErrorCode answer, const VerificationToken& answered_token) {
        error = answer;
        if (answer == ErrorCode::OK) token = answered_token;
      });
  // Two separate failures end here: the transport's, in status, and the keymaster's own answer, in
  // error. Both give the same empty result, so the caller cannot tell them apart.
  if (!status.isOk() || error != ErrorCode::OK) return VerifyAuthorizationResult();
  return VerifyAuthorizationResult::FromToken(std::move(token));
}

}  // namespace face
}  // namespace biometrics
}  // namespace android
