#include "sim/coprocessor/hardware_auth_token.h"

#include "sim/coprocessor/start_record.h"

#include <android-base/logging.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

namespace host {

namespace {

void StoreBig(uint64_t value, int bytes, uint8_t* p) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
}
uint64_t LoadBig(const uint8_t* p, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | p[i];
  return value;
}

std::array<uint8_t, 32> ComputeMac(const AuthTokenKey& key, const uint8_t* data) {
  std::array<uint8_t, 32> mac{};
  size_t mac_size = 0;
  // HMAC-SHA256 cannot fail for these fixed sizes unless the crypto library is broken.
  CHECK(EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(), data,
                  kHardwareAuthTokenMacOffset, mac.data(), mac.size(), &mac_size) != nullptr);
  CHECK_EQ(mac_size, mac.size());
  return mac;
}

}  // namespace

std::array<uint8_t, kHardwareAuthTokenSize> SerializeHardwareAuthToken(const HardwareAuthToken& token) {
  std::array<uint8_t, kHardwareAuthTokenSize> bytes{};
  bytes[0] = token.version;
  StoreLittleEndian<uint64_t>(token.challenge, &bytes[1]);
  StoreLittleEndian<uint64_t>(token.user_id, &bytes[9]);
  StoreLittleEndian<uint64_t>(token.authenticator_id, &bytes[17]);
  StoreBig(token.authenticator_type, 4, &bytes[25]);
  StoreBig(token.timestamp_ms, 8, &bytes[29]);
  std::memcpy(&bytes[kHardwareAuthTokenMacOffset], token.mac.data(), token.mac.size());
  return bytes;
}

bool ParseHardwareAuthToken(const uint8_t* data, size_t size, HardwareAuthToken* token) {
  if (data == nullptr || size != kHardwareAuthTokenSize || token == nullptr) return false;
  token->version = data[0];
  token->challenge = LoadLittleEndian<uint64_t>(&data[1]);
  token->user_id = LoadLittleEndian<uint64_t>(&data[9]);
  token->authenticator_id = LoadLittleEndian<uint64_t>(&data[17]);
  token->authenticator_type = static_cast<uint32_t>(LoadBig(&data[25], 4));
  token->timestamp_ms = LoadBig(&data[29], 8);
  std::memcpy(token->mac.data(), &data[kHardwareAuthTokenMacOffset], token->mac.size());
  return true;
}

void SignHardwareAuthToken(const AuthTokenKey& key, HardwareAuthToken* token) {
  const auto bytes = SerializeHardwareAuthToken(*token);
  token->mac = ComputeMac(key, bytes.data());
}

bool VerifyHardwareAuthToken(const AuthTokenKey& key, const uint8_t* data, size_t size) {
  if (data == nullptr || size != kHardwareAuthTokenSize) return false;
  const auto mac = ComputeMac(key, data);
  return CRYPTO_memcmp(mac.data(), data + kHardwareAuthTokenMacOffset, mac.size()) == 0;
}

bool VerifyHardwareAuthToken(const AuthTokenKey& key, const std::vector<uint8_t>& bytes) {
  return VerifyHardwareAuthToken(key, bytes.data(), bytes.size());
}

std::array<uint8_t, 32> ComputeVerificationMac(const VerificationKey& key, uint64_t challenge,
                                               uint64_t timestamp, uint32_t security_level) {
  static constexpr char kLabel[] = "Auth Verification";
  constexpr size_t kLabelSize = sizeof(kLabel) - 1;
  uint8_t data[kLabelSize + 20];
  std::memcpy(data, kLabel, kLabelSize);
  StoreBig(challenge, 8, data + kLabelSize);
  StoreBig(timestamp, 8, data + kLabelSize + 8);
  StoreBig(security_level, 4, data + kLabelSize + 16);
  std::array<uint8_t, 32> mac{};
  size_t mac_size = 0;
  CHECK(EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(), data,
                  sizeof(data), mac.data(), mac.size(), &mac_size) != nullptr);
  CHECK_EQ(mac_size, mac.size());
  return mac;
}

bool VerifyVerificationToken(const VerificationKey& key, const std::vector<uint8_t>& buffer) {
  if (buffer.size() < kVerificationTokenMacOffset + 32) return false;
  const auto mac = ComputeVerificationMac(key, LoadLittleEndian<uint64_t>(&buffer[0]),
                                          LoadLittleEndian<uint64_t>(&buffer[8]),
                                          LoadLittleEndian<uint32_t>(&buffer[16]));
  return CRYPTO_memcmp(mac.data(), buffer.data() + kVerificationTokenMacOffset, mac.size()) == 0;
}

}  // namespace host
