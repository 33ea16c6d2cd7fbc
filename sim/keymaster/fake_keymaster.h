#pragma once

// A stand-in for a keymaster 4.0 instance (trusted environment, StrongBox or software). Tests
// register it under an instance name, let the code under test find it through the keymaster
// support library or IKeymasterDevice::getService, and read back what it received.
//
// verifyAuthorization behaves as a keymaster does: it answers OK with a verification token for
// the challenge, stamped with its clock (milliseconds since boot) and security level and
// authenticated with HMAC-SHA256 under its HMAC key (see ComputeVerificationMac). A test can
// script the next answers: an error code, a token of its own, or a transport failure. The record
// of calls keeps the latest kVerifyCallsKept.
//
// The HMAC agreement runs once a pre-shared secret is set (SetPresharedSecret): computeSharedHmac
// then derives the shared key from it (see hmac_agreement.h) and answers the sharing check;
// without a secret it answers UNIMPLEMENTED. Key generation and attestation are not simulated:
// generateKey and attestKey answer UNIMPLEMENTED. host::hidl::KillService makes the instance die.

#include <android/hardware/keymaster/4.0/IKeymasterDevice.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace host {

class FakeKeymasterDevice : public android::hardware::keymaster::V4_0::IKeymasterDevice {
 public:
  using ErrorCode = android::hardware::keymaster::V4_0::ErrorCode;
  using HardwareAuthToken = android::hardware::keymaster::V4_0::HardwareAuthToken;
  using HmacSharingParameters = android::hardware::keymaster::V4_0::HmacSharingParameters;
  using KeyParameter = android::hardware::keymaster::V4_0::KeyParameter;
  using SecurityLevel = android::hardware::keymaster::V4_0::SecurityLevel;
  using VerificationToken = android::hardware::keymaster::V4_0::VerificationToken;
  template <typename T>
  using hidl_vec = android::hardware::hidl_vec<T>;
  using hidl_string = android::hardware::hidl_string;

  static constexpr size_t kHmacKeySize = 32;
  // A long run must not grow with the record of calls.
  static constexpr size_t kVerifyCallsKept = 256;
  // Milliseconds since the device booted.
  using Clock = std::function<uint64_t()>;

  // One scripted answer of verifyAuthorization. With transport_failure the call fails as if the
  // reply never came back (no result callback). Otherwise the error code is answered; with OK,
  // `token` replaces the token the instance would have made. With a valid `hold` the call blocks
  // until it is ready before it answers (a keymaster that hangs): release it before the instance
  // or its caller goes.
  struct VerifyScript {
    bool transport_failure = false;
    ErrorCode error = ErrorCode::OK;
    std::optional<VerificationToken> token;
    std::shared_future<void> hold;
  };

  // What one verifyAuthorization call received and answered.
  struct VerifyCall {
    uint64_t challenge = 0;
    std::vector<KeyParameter> parameters;
    HardwareAuthToken auth_token;
    bool transport_failure = false;
    ErrorCode error = ErrorCode::OK;
    VerificationToken token;  // the token handed to the result callback (meaningful with OK)
  };

  explicit FakeKeymasterDevice(SecurityLevel level, std::string name = "FakeKeymaster",
                               std::string author = "host");

  // IKeymasterDevice.
  android::hardware::Return<void> getHardwareInfo(getHardwareInfo_cb _hidl_cb) override;
  android::hardware::Return<void> getHmacSharingParameters(
      getHmacSharingParameters_cb _hidl_cb) override;
  android::hardware::Return<void> computeSharedHmac(const hidl_vec<HmacSharingParameters>& params,
                                                    computeSharedHmac_cb _hidl_cb) override;
  android::hardware::Return<void> verifyAuthorization(
      uint64_t challenge, const hidl_vec<KeyParameter>& parametersToVerify,
      const HardwareAuthToken& authToken, verifyAuthorization_cb _hidl_cb) override;
  android::hardware::Return<void> generateKey(const hidl_vec<KeyParameter>& keyParams,
                                              generateKey_cb _hidl_cb) override;
  android::hardware::Return<void> attestKey(const hidl_vec<uint8_t>& keyToAttest,
                                            const hidl_vec<KeyParameter>& attestParams,
                                            attestKey_cb _hidl_cb) override;

  // Control surface (any thread).
  SecurityLevel security_level() const { return level_; }
  // Queues answers for the next verifyAuthorization calls, one each, in order.
  void ScriptVerifyAuthorization(const VerifyScript& script);
  // The latest kVerifyCallsKept calls, in arrival order.
  std::vector<VerifyCall> VerifyCalls() const;
  void SetHmacKey(const std::vector<uint8_t>& key);
  std::vector<uint8_t> HmacKey() const;
  // The instance's clock, which its verification tokens carry. It counts the milliseconds since
  // the instance was made on the steady clock until it is given the device's uptime
  // (SetClockSource; the clock must not call back into the instance) or stopped at a value
  // (SetClock, for tests that compare whole tokens).
  void SetClockSource(Clock clock);
  void SetClock(uint64_t now_ms);
  uint64_t NowMs() const;
  // The secret the HMAC agreement starts from (32 bytes); empty switches the agreement off.
  void SetPresharedSecret(const std::vector<uint8_t>& psk);
  std::vector<uint8_t> PresharedSecret() const;
  // The key the last successful computeSharedHmac derived; empty before.
  std::vector<uint8_t> SharedHmacKey() const;
  HmacSharingParameters SharingParameters() const { return sharing_parameters_; }

  // HMAC-SHA256 under `key` of "Auth Verification", then the token's challenge (8 bytes),
  // timestamp (8 bytes) and security level (4 bytes), each big-endian. Empty when the MAC
  // cannot be computed.
  static std::vector<uint8_t> ComputeVerificationMac(const std::vector<uint8_t>& key,
                                                     const VerificationToken& token);

 private:
  const SecurityLevel level_;
  const std::string name_;
  const std::string author_;
  HmacSharingParameters sharing_parameters_;

  mutable std::mutex mutex_;
  std::vector<uint8_t> hmac_key_;
  Clock clock_;
  std::deque<VerifyScript> verify_scripts_;
  std::deque<VerifyCall> verify_calls_;
  std::vector<uint8_t> preshared_secret_;
  std::vector<uint8_t> shared_hmac_key_;
};

}  // namespace host
