#include <keymasterV4_0/Keymaster.h>

#include "sim/keymaster/fake_keymaster.h"

#include <gtest/gtest.h>
#include <host/hidl.h>

#include <algorithm>
#include <vector>

namespace android {
namespace hardware {
namespace keymaster {
namespace V4_0 {
namespace {

// The registry is shared by the whole process, so it is reset on both sides of a test: services
// left over from another test would show up in the enumeration.
class KeymasterSupportTest : public ::testing::Test {
 protected:
  void SetUp() override { host::hidl::Reset(); }
  void TearDown() override { host::hidl::Reset(); }
};

TEST_F(KeymasterSupportTest, EnumeratesLiveInstancesWithTheirVersionInOrderOfName) {
  sp<host::FakeKeymasterDevice> strongbox =
      new host::FakeKeymasterDevice(SecurityLevel::STRONGBOX, "sb-km", "chip");
  sp<host::FakeKeymasterDevice> tee =
      new host::FakeKeymasterDevice(SecurityLevel::TRUSTED_ENVIRONMENT, "tee-km", "tee");
  sp<host::FakeKeymasterDevice> gone =
      new host::FakeKeymasterDevice(SecurityLevel::SOFTWARE, "sw-km", "soft");
  // Registered out of name order, so a result in registration order would fail: default must come
  // before strongbox.
  ASSERT_EQ(strongbox->registerAsService("strongbox"), OK);
  ASSERT_EQ(tee->registerAsService("default"), OK);
  ASSERT_EQ(gone->registerAsService("software"), OK);
  // A killed service must be left out, which leaves two of the three.
  ASSERT_TRUE(host::hidl::KillService(IKeymasterDevice::descriptor, "software"));

  support::Keymaster::KeymasterSet devices = support::Keymaster::enumerateAvailableDevices();

  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0]->instanceName(), "default");
  EXPECT_EQ(devices[0]->descriptor(), IKeymasterDevice::descriptor);
  EXPECT_EQ(devices[0]->halVersion().securityLevel, SecurityLevel::TRUSTED_ENVIRONMENT);
  EXPECT_EQ(devices[0]->halVersion().keymasterName, "tee-km");
  EXPECT_EQ(devices[0]->halVersion().authorName, "tee");
  EXPECT_EQ(devices[0]->halVersion().majorVersion, 4);
  EXPECT_EQ(devices[1]->instanceName(), "strongbox");
  EXPECT_EQ(devices[1]->halVersion().securityLevel, SecurityLevel::STRONGBOX);
}

// Sets only the first nonce byte, enough to tell two nonces apart.
HmacSharingParameters Params(std::vector<uint8_t> seed, uint8_t first_nonce_byte) {
  HmacSharingParameters params;
  params.seed = seed;
  params.nonce[0] = first_nonce_byte;
  return params;
}

TEST(HmacSharingParametersTest, OrdersBySeedThenNonce) {
  struct Case {
    const char* name;
    HmacSharingParameters a, b;
    bool a_before_b;
  };
  const std::vector<uint8_t> low(32, 0x01), high(32, 0x02);
  // Where the seeds differ, the nonces point the other way: in the first case 9 against 0 would
  // give false if the nonce decided.
  const Case kCases[] = {
      {"empty seed first", Params({}, 9), Params(low, 0), true},
      {"seed decides before nonce", Params(high, 0), Params(low, 9), false},
      {"equal seeds: nonce decides", Params(low, 1), Params(low, 2), true},
      {"equal parameters", Params(low, 1), Params(low, 1), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a < c.b, c.a_before_b);
  }
}

TEST(ErrorCodeTest, TextIsTheNameOrTheNumber) {
  EXPECT_EQ(toString(ErrorCode::OK), "OK");
  // The raw numbers pin the enumerator values; -42 lies between these two named codes but has no
  // name, so its digits come back.
  EXPECT_EQ(toString(static_cast<ErrorCode>(-38)), "INVALID_ARGUMENT");
  EXPECT_EQ(toString(static_cast<ErrorCode>(-44)), "IMPORT_PARAMETER_MISMATCH");
  EXPECT_EQ(toString(static_cast<ErrorCode>(-42)), "-42");
}

}  // namespace
}  // namespace V4_0
}  // namespace keymaster
}  // namespace hardware
}  // namespace android
