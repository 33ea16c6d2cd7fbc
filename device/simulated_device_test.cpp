/*
 * Checks two properties of a booted device: its three token sources stamp their tokens from one
 * clock that starts at kUptimeAtBoot, and the co-processor's seed is new at each boot unless the
 * options fix it. The token test brackets one round of Mint between two readings of UptimeMs, lets
 * the clock advance and mints again. Each device is destroyed before the next one boots, because
 * properties and binder registrations belong to the whole process.
 */
#include "device/simulated_device.h"

#include <android/hardware/keymaster/4.0/IKeymasterDevice.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace host {
namespace device {
namespace {

using android::hardware::keymaster::V4_0::ErrorCode;
using android::hardware::keymaster::V4_0::IKeymasterDevice;
using android::hardware::keymaster::V4_0::VerificationToken;

// One hour is 3,600,000 ms. UptimeMs cannot read lower, since the time elapsed since boot is added
// to it.
constexpr uint64_t kUptimeAtBootMs =
    std::chrono::duration_cast<std::chrono::milliseconds>(SimulatedDevice::kUptimeAtBoot).count();

// A failed boot is reported here but the null pointer is still returned, because EXPECT does not
// end the test; callers need their own ASSERT_NE before they use the device.
std::unique_ptr<SimulatedDevice> BootDevice(const DeviceOptions& options = DeviceOptions()) {
  std::string error;
  std::unique_ptr<SimulatedDevice> device = SimulatedDevice::Boot(options, &error);
  EXPECT_NE(device, nullptr) << error;
  return device;
}

// The times of the keymaster's verification token, the gatekeeper's credential token and the
// co-processor's minted token, as their consumers see them.
struct TokenTimes {
  uint64_t keymaster = 0;
  uint64_t gatekeeper = 0;
  uint64_t coprocessor = 0;
};

// A source that fails leaves its time at 0, which the caller's lower bound of at least 3,600,000
// then rejects as well.
TokenTimes Mint(SimulatedDevice* device) {
  TokenTimes times;
  android::sp<IKeymasterDevice> keymaster = IKeymasterDevice::getService("default");
  EXPECT_NE(keymaster, nullptr);
  if (keymaster == nullptr) return times;
  ErrorCode error = ErrorCode::UNKNOWN_ERROR;
  EXPECT_TRUE(keymaster
                  ->verifyAuthorization(0, {}, {},
                                        [&](ErrorCode e, const VerificationToken& token) {
                                          error = e;
                                          times.keymaster = token.timestamp;
                                        })
                  .isOk());
  EXPECT_EQ(error, ErrorCode::OK);
  const auto password = SimulatedGatekeeper::Parse(device->gatekeeper().MintPasswordToken(7, 1));
  EXPECT_TRUE(password.has_value());
  if (password.has_value()) times.gatekeeper = password->timestamp_ms;
  const auto minted = SimulatedGatekeeper::Parse(device->coprocessor().MintHardwareAuthToken(7, 1));
  EXPECT_TRUE(minted.has_value());
  if (minted.has_value()) times.coprocessor = minted->timestamp_ms;
  return times;
}

// Tokens carry the device's milliseconds since boot, as on the phone: an authentication timeout
// measured against them would take any token stamped 0 as fresh.
TEST(SimulatedDeviceTest, TokensCarryMillisecondsSinceBoot) {
  std::unique_ptr<SimulatedDevice> device = BootDevice();
  ASSERT_NE(device, nullptr);
  const uint64_t before = device->UptimeMs();
  EXPECT_GE(before, kUptimeAtBootMs);
  const TokenTimes first = Mint(device.get());
  const uint64_t after = device->UptimeMs();
  for (const uint64_t time : {first.keymaster, first.gatekeeper, first.coprocessor}) {
    EXPECT_GE(time, before);
    EXPECT_LE(time, after);
  }

  // The clock moves on.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Times are whole milliseconds, so a token minted at once could still equal `after`. With
  // `after` at 3,600,010 the loop runs until the clock reads 3,600,013. The deadline keeps a clock
  // that stands still from hanging the test; the strict comparisons below then fail instead.
  while (device->UptimeMs() <= after + 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const TokenTimes later = Mint(device.get());
  EXPECT_GT(later.keymaster, after);
  EXPECT_GT(later.gatekeeper, after);
  EXPECT_GT(later.coprocessor, after);
}

TEST(SimulatedDeviceTest, EveryBootDrawsItsOwnCoprocessorSeedUnlessOneIsGiven) {
  uint64_t seeds[2] = {};
  for (uint64_t& seed : seeds) {
    std::unique_ptr<SimulatedDevice> device = BootDevice();
    ASSERT_NE(device, nullptr);
    seed = device->coprocessor().Seed();
  }
  EXPECT_NE(seeds[0], seeds[1]);

  DeviceOptions options;
  options.coprocessor_seed = 0x5eed;
  std::unique_ptr<SimulatedDevice> device = BootDevice(options);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->coprocessor().Seed(), 0x5eedu);
}

}  // namespace
}  // namespace device
}  // namespace host
