#pragma once

// The keymaster hardware authentication token in its 69-byte wire form: version (1 byte),
// challenge, user id and authenticator id (8 bytes each, host order), authenticator type
// (4 bytes, big-endian), timestamp in milliseconds (8 bytes, big-endian) and an HMAC-SHA256 over
// the 37 bytes before it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace host {

constexpr size_t kHardwareAuthTokenSize = 69;
constexpr size_t kHardwareAuthTokenMacOffset = 37;
constexpr uint32_t kAuthenticatorTypePassword = 1;
constexpr uint32_t kAuthenticatorTypeBiometric = 2;

using AuthTokenKey = std::array<uint8_t, 32>;

struct HardwareAuthToken {
  uint8_t version = 0;
  uint64_t challenge = 0;
  uint64_t user_id = 0;
  uint64_t authenticator_id = 0;
  uint32_t authenticator_type = 0;
  uint64_t timestamp_ms = 0;
  std::array<uint8_t, 32> mac{};
};

std::array<uint8_t, kHardwareAuthTokenSize> SerializeHardwareAuthToken(const HardwareAuthToken& token);
// False unless `size` is exactly kHardwareAuthTokenSize.
bool ParseHardwareAuthToken(const uint8_t* data, size_t size, HardwareAuthToken* token);

// Fills the token's mac from its other fields.
void SignHardwareAuthToken(const AuthTokenKey& key, HardwareAuthToken* token);
// True when the 69 bytes carry a mac that `key` made.
bool VerifyHardwareAuthToken(const AuthTokenKey& key, const uint8_t* data, size_t size);
bool VerifyHardwareAuthToken(const AuthTokenKey& key, const std::vector<uint8_t>& bytes);

// The keymaster verification token the client copies into an authentication's token buffer:
// challenge (8 bytes), timestamp (8), security level (4), all little-endian, then its 32-byte
// mac. The mac is the keymaster's: HMAC-SHA256 under the key the keymasters share with the
// co-processor, over "Auth Verification", the challenge, the timestamp and the security level
// (big-endian, 8, 8 and 4 bytes).
using VerificationKey = std::array<uint8_t, 32>;
constexpr size_t kVerificationTokenMacOffset = 20;

std::array<uint8_t, 32> ComputeVerificationMac(const VerificationKey& key, uint64_t challenge,
                                               uint64_t timestamp, uint32_t security_level);
// True when the buffer (at least 52 bytes) carries a mac that `key` made for its fields.
bool VerifyVerificationToken(const VerificationKey& key, const std::vector<uint8_t>& buffer);

}  // namespace host
