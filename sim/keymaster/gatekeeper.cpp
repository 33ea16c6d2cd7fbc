#include "gatekeeper.h"

#include <android-base/logging.h>

#include <chrono>
#include <utility>

namespace host {

SimulatedGatekeeper::SimulatedGatekeeper(const AuthTokenKey& key)
    : key_(key), clock_([made = std::chrono::steady_clock::now()] {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - made)
                                         .count());
      }) {}

std::vector<uint8_t> SimulatedGatekeeper::MintPasswordToken(uint64_t secure_user_id,
                                                            uint64_t challenge) const {
  HardwareAuthToken token;
  token.challenge = challenge;
  token.user_id = secure_user_id;
  token.authenticator_type = kAuthenticatorTypePassword;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    token.timestamp_ms = clock_();
  }
  SignHardwareAuthToken(key_, &token);
  const auto bytes = SerializeHardwareAuthToken(token);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

SimulatedGatekeeper::TokenCheck SimulatedGatekeeper::CheckUnlockToken(
    const std::vector<uint8_t>& token, uint64_t operation_id, uint64_t secure_user_id) const {
  HardwareAuthToken parsed;
  if (!ParseHardwareAuthToken(token.data(), token.size(), &parsed)) return TokenCheck::kMalformed;
  if (parsed.version != 0) return TokenCheck::kUnknownVersion;
  if (!VerifyHardwareAuthToken(key_, token)) return TokenCheck::kBadMac;
  if (parsed.authenticator_type != kAuthenticatorTypeBiometric) return TokenCheck::kNotBiometric;
  if (parsed.challenge != operation_id) return TokenCheck::kWrongChallenge;
  if (parsed.user_id != secure_user_id) return TokenCheck::kWrongUser;
  return TokenCheck::kValid;
}

std::optional<HardwareAuthToken> SimulatedGatekeeper::Parse(const std::vector<uint8_t>& token) {
  HardwareAuthToken parsed;
  if (!ParseHardwareAuthToken(token.data(), token.size(), &parsed)) return std::nullopt;
  return parsed;
}

const char* SimulatedGatekeeper::Describe(TokenCheck check) {
  switch (check) {
    case TokenCheck::kValid: return "valid";
    case TokenCheck::kMalformed: return "malformed";
    case TokenCheck::kUnknownVersion: return "unknown version";
    case TokenCheck::kBadMac: return "bad mac";
    case TokenCheck::kNotBiometric: return "not biometric";
    case TokenCheck::kWrongChallenge: return "wrong challenge";
    case TokenCheck::kWrongUser: return "wrong user";
  }
  return "unknown";
}

std::vector<uint8_t> SimulatedGatekeeper::HmacKey() const {
  return std::vector<uint8_t>(key_.begin(), key_.end());
}

void SimulatedGatekeeper::SetClockSource(Clock clock) {
  CHECK(clock != nullptr);
  std::lock_guard<std::mutex> lock(mutex_);
  clock_ = std::move(clock);
}

void SimulatedGatekeeper::SetClock(uint64_t now_ms) {
  SetClockSource([now_ms] { return now_ms; });
}

}  // namespace host
