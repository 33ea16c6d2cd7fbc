#pragma once

#include <android/hardware/keymaster/4.0/types.h>
#include <hidl/HidlSupport.h>
#include <keymasterV4_0/Keymaster.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace android {
namespace biometrics {
namespace face {

// The outcome of a keymaster verification: a token exactly when it succeeded. A default-made
// result is the failure value.
class VerifyAuthorizationResult {
 public:
  VerifyAuthorizationResult() = default;

  static VerifyAuthorizationResult FromToken(
      ::android::hardware::keymaster::V4_0::VerificationToken token);

  bool IsOk() const { return token_.has_value(); }
  // The token; asking a failure value for it is a programming error.
  ::android::hardware::keymaster::V4_0::VerificationToken token() const;

 private:
  std::optional<::android::hardware::keymaster::V4_0::VerificationToken> token_;
};

// Client of the device's keymaster that is not a StrongBox: obtains the verification token that
// goes with every authentication. Made, used once and destroyed on one thread; the device is
// looked up at construction.
class Keymaster {
 public:
  Keymaster();

  VerifyAuthorizationResult VerifyAuthorization(
      uint64_t challenge,
      const ::android::hardware::hidl_vec<::android::hardware::keymaster::V4_0::KeyParameter>&
          parameters_to_verify,
      const ::android::hardware::keymaster::V4_0::HardwareAuthToken& auth_token);

 private:
  std::unique_ptr<::android::hardware::keymaster::V4_0::support::Keymaster> device_;
};

}  // namespace face
}  // namespace biometrics
}  // namespace android
