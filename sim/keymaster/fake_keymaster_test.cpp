#include "fake_keymaster.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace host {
namespace {

using SecurityLevel = FakeKeymasterDevice::SecurityLevel;
using VerificationToken = FakeKeymasterDevice::VerificationToken;

VerificationToken Verify(FakeKeymasterDevice* keymaster, uint64_t challenge = 0) {
  VerificationToken token;
  FakeKeymasterDevice::ErrorCode error = FakeKeymasterDevice::ErrorCode::UNKNOWN_ERROR;
  EXPECT_TRUE(keymaster
                  ->verifyAuthorization(challenge, {}, {},
                                        [&](FakeKeymasterDevice::ErrorCode e,
                                            const VerificationToken& t) {
                                          error = e;
                                          token = t;
                                        })
                  .isOk());
  EXPECT_EQ(error, FakeKeymasterDevice::ErrorCode::OK);
  return token;
}

// A key with an authentication timeout compares the token's time with the keymaster's: a clock
// that stays at 0 would make every token look fresh.
TEST(FakeKeymasterTest, TokensCarryMillisecondsSinceBoot) {
  android::sp<FakeKeymasterDevice> keymaster =
      new FakeKeymasterDevice(SecurityLevel::TRUSTED_ENVIRONMENT);
  // On its own the instance counts from when it was made, whatever the host's uptime.
  const VerificationToken first = Verify(keymaster.get());
  EXPECT_LT(first.timestamp, 60000u);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const VerificationToken later = Verify(keymaster.get());
  EXPECT_GE(later.timestamp, first.timestamp + 5);
  EXPECT_EQ(std::vector<uint8_t>(later.mac),
            FakeKeymasterDevice::ComputeVerificationMac(keymaster->HmacKey(), later));

  // On a device it keeps the device's uptime.
  std::atomic<uint64_t> uptime_ms{3600000};
  keymaster->SetClockSource([&] { return uptime_ms.load(); });
  EXPECT_EQ(Verify(keymaster.get()).timestamp, 3600000u);
  uptime_ms += 250;
  const VerificationToken on_device = Verify(keymaster.get(), 9);
  EXPECT_EQ(on_device.timestamp, 3600250u);
  EXPECT_EQ(on_device.challenge, 9u);
  EXPECT_EQ(std::vector<uint8_t>(on_device.mac),
            FakeKeymasterDevice::ComputeVerificationMac(keymaster->HmacKey(), on_device));
  EXPECT_EQ(keymaster->NowMs(), 3600250u);

  keymaster->SetClock(42);
  EXPECT_EQ(Verify(keymaster.get()).timestamp, 42u);
  uptime_ms += 1;
  EXPECT_EQ(Verify(keymaster.get()).timestamp, 42u);
}

TEST(FakeKeymasterTest, RecordKeepsTheLatestCalls) {
  android::sp<FakeKeymasterDevice> keymaster =
      new FakeKeymasterDevice(SecurityLevel::TRUSTED_ENVIRONMENT);
  const uint64_t total = FakeKeymasterDevice::kVerifyCallsKept + 10;
  for (uint64_t i = 0; i < total; ++i) Verify(keymaster.get(), i);
  const std::vector<FakeKeymasterDevice::VerifyCall> calls = keymaster->VerifyCalls();
  ASSERT_EQ(calls.size(), FakeKeymasterDevice::kVerifyCallsKept);
  EXPECT_EQ(calls.front().challenge, 10u);
  EXPECT_EQ(calls.back().challenge, total - 1);
  EXPECT_EQ(calls.back().token.challenge, total - 1);
}

}  // namespace
}  // namespace host
