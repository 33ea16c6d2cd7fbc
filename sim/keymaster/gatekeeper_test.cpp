#include "gatekeeper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace host {
namespace {

constexpr uint64_t kUser = 0x5EC0DE0001ull;
constexpr uint64_t kOperation = 0xfeedface01ull;

std::vector<uint8_t> Sign(const AuthTokenKey& key, HardwareAuthToken token) {
  SignHardwareAuthToken(key, &token);
  const auto bytes = SerializeHardwareAuthToken(token);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

HardwareAuthToken UnlockFields() {
  HardwareAuthToken token;
  token.challenge = kOperation;
  token.user_id = kUser;
  token.authenticator_id = 77;
  token.authenticator_type = kAuthenticatorTypeBiometric;
  token.timestamp_ms = 1234;
  return token;
}

TEST(SimulatedGatekeeperTest, PasswordTokenIsSignedWithTheCoprocessorKey) {
  SimulatedGatekeeper gatekeeper;
  gatekeeper.SetClock(5000);
  const std::vector<uint8_t> token = gatekeeper.MintPasswordToken(kUser, 0xc0ffee);
  ASSERT_EQ(token.size(), kHardwareAuthTokenSize);
  EXPECT_TRUE(VerifyHardwareAuthToken(DefaultAuthTokenKey(), token));
  const auto parsed = SimulatedGatekeeper::Parse(token);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->version, 0);
  EXPECT_EQ(parsed->challenge, 0xc0ffeeu);
  EXPECT_EQ(parsed->user_id, kUser);
  EXPECT_EQ(parsed->authenticator_id, 0u);
  EXPECT_EQ(parsed->authenticator_type, kAuthenticatorTypePassword);
  EXPECT_EQ(parsed->timestamp_ms, 5000u);

  // The key is the one the keymaster instances are given.
  const AuthTokenKey key = DefaultAuthTokenKey();
  EXPECT_EQ(gatekeeper.HmacKey(), std::vector<uint8_t>(key.begin(), key.end()));

  AuthTokenKey other = DefaultAuthTokenKey();
  other[0] ^= 1;
  const std::vector<uint8_t> foreign = SimulatedGatekeeper(other).MintPasswordToken(kUser, 1);
  EXPECT_TRUE(VerifyHardwareAuthToken(other, foreign));
  EXPECT_FALSE(VerifyHardwareAuthToken(DefaultAuthTokenKey(), foreign));
}

TEST(SimulatedGatekeeperTest, PasswordTokenCarriesMillisecondsSinceBoot) {
  SimulatedGatekeeper gatekeeper;
  const auto first = SimulatedGatekeeper::Parse(gatekeeper.MintPasswordToken(kUser, 1));
  ASSERT_TRUE(first.has_value());
  EXPECT_LT(first->timestamp_ms, 60000u);  // from when it was made, not the host's uptime
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto later = SimulatedGatekeeper::Parse(gatekeeper.MintPasswordToken(kUser, 1));
  ASSERT_TRUE(later.has_value());
  EXPECT_GE(later->timestamp_ms, first->timestamp_ms + 5);

  std::atomic<uint64_t> uptime_ms{3600000};
  gatekeeper.SetClockSource([&] { return uptime_ms.load(); });
  uptime_ms += 17;
  const std::vector<uint8_t> token = gatekeeper.MintPasswordToken(kUser, 2);
  EXPECT_TRUE(VerifyHardwareAuthToken(DefaultAuthTokenKey(), token));
  EXPECT_EQ(SimulatedGatekeeper::Parse(token)->timestamp_ms, 3600017u);
}

TEST(SimulatedGatekeeperTest, UnlockTokenCheck) {
  using Check = SimulatedGatekeeper::TokenCheck;
  AuthTokenKey other_key = DefaultAuthTokenKey();
  other_key[31] ^= 0x80;

  std::vector<uint8_t> tampered = Sign(DefaultAuthTokenKey(), UnlockFields());
  tampered[20] ^= 1;  // the authenticator id, after signing
  std::vector<uint8_t> short_token = Sign(DefaultAuthTokenKey(), UnlockFields());
  short_token.pop_back();
  HardwareAuthToken version = UnlockFields();
  version.version = 1;
  HardwareAuthToken password = UnlockFields();
  password.authenticator_type = kAuthenticatorTypePassword;
  HardwareAuthToken other_operation = UnlockFields();
  other_operation.challenge = kOperation + 1;
  HardwareAuthToken other_user = UnlockFields();
  other_user.user_id = kUser + 1;

  const struct {
    const char* name;
    std::vector<uint8_t> token;
    Check expected;
  } kCases[] = {
      {"signed by the co-processor", Sign(DefaultAuthTokenKey(), UnlockFields()), Check::kValid},
      {"empty", {}, Check::kMalformed},
      {"68 bytes", short_token, Check::kMalformed},
      {"all zero", std::vector<uint8_t>(kHardwareAuthTokenSize, 0), Check::kBadMac},
      {"changed after signing", tampered, Check::kBadMac},
      {"another key", Sign(other_key, UnlockFields()), Check::kBadMac},
      {"version 1", Sign(DefaultAuthTokenKey(), version), Check::kUnknownVersion},
      {"password token", Sign(DefaultAuthTokenKey(), password), Check::kNotBiometric},
      {"another operation", Sign(DefaultAuthTokenKey(), other_operation), Check::kWrongChallenge},
      {"another user", Sign(DefaultAuthTokenKey(), other_user), Check::kWrongUser},
  };
  const SimulatedGatekeeper gatekeeper;
  for (const auto& c : kCases) {
    EXPECT_EQ(gatekeeper.CheckUnlockToken(c.token, kOperation, kUser), c.expected)
        << c.name << ": " << SimulatedGatekeeper::Describe(gatekeeper.CheckUnlockToken(c.token, kOperation, kUser));
  }
  // A gatekeeper with another key refuses what the co-processor signed.
  EXPECT_EQ(SimulatedGatekeeper(other_key).CheckUnlockToken(Sign(DefaultAuthTokenKey(), UnlockFields()),
                                                            kOperation, kUser),
            Check::kBadMac);
}

}  // namespace
}  // namespace host
