#include "sim/coprocessor/hardware_auth_token.h"

#include "sim/keymaster/fake_keymaster.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <cstring>
#include <tuple>
#include <vector>

namespace host {
namespace {

HardwareAuthToken SampleToken() {
  HardwareAuthToken token;
  token.challenge = 0x0102030405060708ull;
  token.user_id = 0x1112131415161718ull;
  token.authenticator_id = 0x2122232425262728ull;
  token.authenticator_type = kAuthenticatorTypeBiometric;
  token.timestamp_ms = 0x3132333435363738ull;
  return token;
}

TEST(HardwareAuthTokenTest, WireLayoutIsHostOrderThenBigEndian) {
  const auto bytes = SerializeHardwareAuthToken(SampleToken());
  const std::vector<uint8_t> head(bytes.begin(), bytes.begin() + 37);
  const std::vector<uint8_t> expected = {
      0x00,                                            // version
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // challenge
      0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,  // user id
      0x28, 0x27, 0x26, 0x25, 0x24, 0x23, 0x22, 0x21,  // authenticator id
      0x00, 0x00, 0x00, 0x02,                          // authenticator type, big-endian
      0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38,  // timestamp, big-endian
  };
  EXPECT_EQ(head, expected);

  HardwareAuthToken parsed;
  ASSERT_TRUE(ParseHardwareAuthToken(bytes.data(), bytes.size(), &parsed));
  EXPECT_EQ(parsed.challenge, 0x0102030405060708ull);
  EXPECT_EQ(parsed.user_id, 0x1112131415161718ull);
  EXPECT_EQ(parsed.authenticator_id, 0x2122232425262728ull);
  EXPECT_EQ(parsed.authenticator_type, kAuthenticatorTypeBiometric);
  EXPECT_EQ(parsed.timestamp_ms, 0x3132333435363738ull);
}

TEST(HardwareAuthTokenTest, MacIsHmacSha256OverTheFirst37Bytes) {
  AuthTokenKey key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i + 1);
  HardwareAuthToken token = SampleToken();
  SignHardwareAuthToken(key, &token);
  const auto bytes = SerializeHardwareAuthToken(token);

  unsigned char mac[32];
  unsigned int mac_size = 0;
  ASSERT_NE(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes.data(), 37, mac, &mac_size),
            nullptr);
  ASSERT_EQ(mac_size, 32u);
  EXPECT_EQ(0, std::memcmp(mac, bytes.data() + 37, 32));
  EXPECT_TRUE(VerifyHardwareAuthToken(key, bytes.data(), bytes.size()));

  AuthTokenKey other = key;
  other[0] ^= 1;
  EXPECT_FALSE(VerifyHardwareAuthToken(other, bytes.data(), bytes.size()));
  for (size_t i : {0, 1, 25, 36, 37, 68}) {
    auto forged = bytes;
    forged[i] ^= 0x40;
    EXPECT_FALSE(VerifyHardwareAuthToken(key, forged.data(), forged.size())) << "byte " << i;
  }
}

TEST(HardwareAuthTokenTest, RefusesOtherSizes) {
  AuthTokenKey key{};
  std::vector<uint8_t> bytes(70, 0);
  HardwareAuthToken parsed;
  for (size_t size : {0, 37, 68, 70}) {
    EXPECT_FALSE(ParseHardwareAuthToken(bytes.data(), size, &parsed)) << size;
    EXPECT_FALSE(VerifyHardwareAuthToken(key, bytes.data(), size)) << size;
  }
  EXPECT_FALSE(ParseHardwareAuthToken(nullptr, 69, &parsed));
  EXPECT_FALSE(VerifyHardwareAuthToken(key, nullptr, 69));
}

// The co-processor checks what a keymaster that shares its key signs.
TEST(VerificationTokenTest, MacsAgreeWithTheSimulatedKeymasters) {
  VerificationKey key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 13 + 1);
  const std::vector<uint8_t> key_bytes(key.begin(), key.end());
  for (const auto& [challenge, timestamp, level] :
       {std::tuple<uint64_t, uint64_t, uint32_t>{0, 0, 0}, {0, 123456789, 1}, {0xFEDCBA9876543210ull, 1, 2}}) {
    FakeKeymasterDevice::VerificationToken token;
    token.challenge = challenge;
    token.timestamp = timestamp;
    token.securityLevel = static_cast<FakeKeymasterDevice::SecurityLevel>(level);
    const std::vector<uint8_t> keymaster = FakeKeymasterDevice::ComputeVerificationMac(key_bytes, token);
    const auto ours = ComputeVerificationMac(key, challenge, timestamp, level);
    EXPECT_EQ(keymaster, std::vector<uint8_t>(ours.begin(), ours.end()));

    // As the client lays the token out in the buffer.
    std::vector<uint8_t> buffer(69, 0);
    std::memcpy(&buffer[0], &challenge, 8);
    std::memcpy(&buffer[8], &timestamp, 8);
    std::memcpy(&buffer[16], &level, 4);
    std::memcpy(&buffer[20], keymaster.data(), 32);
    EXPECT_TRUE(VerifyVerificationToken(key, buffer));
    buffer[19] ^= 0x80;
    EXPECT_FALSE(VerifyVerificationToken(key, buffer));
  }
  EXPECT_FALSE(VerifyVerificationToken(key, std::vector<uint8_t>(51, 0)));
}

}  // namespace
}  // namespace host
