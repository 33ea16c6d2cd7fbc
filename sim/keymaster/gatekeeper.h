#pragma once

// The framework's side of hardware authentication tokens on the simulated device.
//
// On the phone the gatekeeper, the keymasters and the co-processor share one HMAC key: the
// gatekeeper signs the token that proves the user just confirmed the device credential (the
// framework hands it to enroll, setFeature and resetLockout), the co-processor signs the token of
// every accepted face, and the keymaster checks both before it releases a key. This class plays
// the gatekeeper and the keymaster's token check, with the key of the co-processor simulation
// (SimulatedCoprocessorOptions::auth_token_key), so that an unlock counts only once its token
// passes a real HMAC check.
//
// Thread-safe.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/coprocessor/hardware_auth_token.h"
#include "sim/coprocessor/simulated_coprocessor.h"

namespace host {

class SimulatedGatekeeper {
 public:
  // Why a token does not unlock, or kValid.
  enum class TokenCheck {
    kValid,
    kMalformed,       // not exactly 69 bytes
    kUnknownVersion,  // version byte other than 0
    kBadMac,          // not signed with the shared key
    kNotBiometric,    // not a token of a biometric authentication
    kWrongChallenge,  // made for another operation
    kWrongUser,       // made for another user
  };

  explicit SimulatedGatekeeper(const AuthTokenKey& key = DefaultAuthTokenKey());

  // The token of a confirmed credential for `challenge` (the challenge the face service handed
  // out): version 0, the user's secure id, authenticator id 0, type password, the gatekeeper's
  // clock (milliseconds since boot), signed with the shared key. 69 bytes.
  std::vector<uint8_t> MintPasswordToken(uint64_t secure_user_id, uint64_t challenge) const;

  // The keymaster's check of the token an unlock delivered for the authentication of
  // `operation_id` by the user with `secure_user_id`.
  TokenCheck CheckUnlockToken(const std::vector<uint8_t>& token, uint64_t operation_id,
                              uint64_t secure_user_id) const;
  bool IsValidUnlockToken(const std::vector<uint8_t>& token, uint64_t operation_id,
                          uint64_t secure_user_id) const {
    return CheckUnlockToken(token, operation_id, secure_user_id) == TokenCheck::kValid;
  }
  // The fields of a 69-byte token, whoever signed it.
  static std::optional<HardwareAuthToken> Parse(const std::vector<uint8_t>& token);
  static const char* Describe(TokenCheck check);

  // The shared key, as the keymaster instances take it (FakeKeymasterDevice::SetHmacKey).
  std::vector<uint8_t> HmacKey() const;
  // Milliseconds since the device booted.
  using Clock = std::function<uint64_t()>;
  // The gatekeeper's clock. It counts the milliseconds since the gatekeeper was made on the
  // steady clock until it is given the device's uptime (SetClockSource; the clock must not call
  // back into the gatekeeper) or stopped at a value (SetClock, for tests that compare tokens).
  void SetClockSource(Clock clock);
  void SetClock(uint64_t now_ms);

 private:
  const AuthTokenKey key_;
  mutable std::mutex mutex_;
  Clock clock_;
};

}  // namespace host
