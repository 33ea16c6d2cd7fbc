#include "biometrics/face/encrypt/keymaster.h"

#include "sim/keymaster/fake_keymaster.h"

#include <android-base/logging.h>
#include <gtest/gtest.h>
#include <host/hidl.h>
#include <host/log_capture.h>

#include <string>
#include <vector>

namespace android {
namespace biometrics {
namespace face {
namespace {

using ::android::hardware::hidl_vec;
using ::android::hardware::keymaster::V4_0::Algorithm;
using ::android::hardware::keymaster::V4_0::ErrorCode;
using ::android::hardware::keymaster::V4_0::HardwareAuthenticatorType;
using ::android::hardware::keymaster::V4_0::HardwareAuthToken;
using ::android::hardware::keymaster::V4_0::IKeymasterDevice;
using ::android::hardware::keymaster::V4_0::KeyParameter;
using ::android::hardware::keymaster::V4_0::SecurityLevel;
using ::android::hardware::keymaster::V4_0::Tag;
using ::android::hardware::keymaster::V4_0::VerificationToken;
using ::host::FakeKeymasterDevice;

// ClientErrors filters on this tag, so lines logged under other tags don't disturb the
// comparisons.
constexpr char kDefaultTag[] = "keymaster_test";

class KeymasterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fake left registered from before would take part in the client's lookup and could change
    // which device it picks.
    host::hidl::Reset();
    // The default tag is process-wide, so it has to be in place before a client logs anything that
    // ClientErrors should find.
    android::base::SetDefaultTag(kDefaultTag);
  }
  void TearDown() override { host::hidl::Reset(); }

  // Returns a strong reference, through which the test scripts the fake and reads its recorded
  // calls. A failed registration is reported with EXPECT, because ASSERT can't be used in a
  // function that returns a value.
  sp<FakeKeymasterDevice> AddDevice(SecurityLevel level, const std::string& instance) {
    sp<FakeKeymasterDevice> device = new FakeKeymasterDevice(level, "km-" + instance);
    EXPECT_EQ(device->registerAsService(instance), OK);
    return device;
  }

  // The engine's call: challenge 0, no parameters, an all-zero auth token.
  static VerifyAuthorizationResult VerifyAsEngine(Keymaster& keymaster) {
    return keymaster.VerifyAuthorization(0, hidl_vec<KeyParameter>(), HardwareAuthToken());
  }

  // Error lines of the client: it logs under the process's default tag.
  static std::vector<std::string> ClientErrors(const host::ScopedLogCapture& capture) {
    std::vector<std::string> lines;
    for (const host::LogRecord& record : capture.Records()) {
      // Only ERROR itself matches; a warning or an informational line from the client would not
      // show up in these checks.
      if (record.tag == kDefaultTag && record.severity == android::base::ERROR) {
        lines.push_back(record.text);
      }
    }
    return lines;
  }
};

// One row of the selection table. Devices are registered in the order listed, and the position
// counts from 0: with StrongBox first and the TEE second, a value of 1 means the TEE must get the
// call.
struct ChoiceCase {
  const char* name;
  std::vector<std::pair<SecurityLevel, std::string>> devices;  // level, instance
  size_t chosen;                                               // index into `devices`
};

TEST_F(KeymasterTest, UsesTheFirstInstanceThatIsNotStrongBox) {
  // The second row registers StrongBox as "default", so a client that chose by instance name
  // instead of security level would fail it.
  const ChoiceCase kCases[] = {
      {"tee listed before strongbox",
       {{SecurityLevel::TRUSTED_ENVIRONMENT, "default"}, {SecurityLevel::STRONGBOX, "strongbox"}},
       0},
      {"strongbox listed before tee",
       {{SecurityLevel::STRONGBOX, "default"}, {SecurityLevel::TRUSTED_ENVIRONMENT, "tee"}},
       1},
      {"software behind strongbox",
       {{SecurityLevel::STRONGBOX, "a"}, {SecurityLevel::SOFTWARE, "b"}},
       1},
      {"two tee instances",
       {{SecurityLevel::TRUSTED_ENVIRONMENT, "a"}, {SecurityLevel::TRUSTED_ENVIRONMENT, "b"}},
       0},
  };
  for (const ChoiceCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole table, so the devices of the previous row have to be removed
    // here.
    host::hidl::Reset();
    std::vector<sp<FakeKeymasterDevice>> devices;
    for (const auto& [level, instance] : c.devices) devices.push_back(AddDevice(level, instance));

    host::ScopedLogCapture capture;
    Keymaster keymaster;
    VerifyAuthorizationResult result = VerifyAsEngine(keymaster);

    // Must be ASSERT: token() on a failure value aborts the process, which would take the
    // remaining tests with it.
    ASSERT_TRUE(result.IsOk());
    EXPECT_EQ(result.token().securityLevel, devices[c.chosen]->security_level());
    // With two TEE instances the security level is the same for both, so only the call counts tell
    // them apart: 1 for the first, 0 for the second.
    for (size_t i = 0; i < devices.size(); ++i) {
      EXPECT_EQ(devices[i]->VerifyCalls().size(), i == c.chosen ? 1u : 0u) << "device " << i;
    }
    EXPECT_TRUE(ClientErrors(capture).empty());
  }
}

TEST_F(KeymasterTest, WithoutAUsableInstanceLogsBothMessagesAndFails) {
  struct Case {
    const char* name;
    bool with_strongbox;
  };
  for (const Case& c : {Case{"only strongbox", true}, Case{"no keymaster at all", false}}) {
    SCOPED_TRACE(c.name);
    host::hidl::Reset();
    sp<FakeKeymasterDevice> strongbox;
    if (c.with_strongbox) strongbox = AddDevice(SecurityLevel::STRONGBOX, "strongbox");

    // Capture starts before the client is constructed, since the connection error is logged by the
    // constructor.
    host::ScopedLogCapture capture;
    Keymaster keymaster;
    EXPECT_EQ(ClientErrors(capture),
              std::vector<std::string>{"Unable to connect to Keymaster HAL"});
    // Dropping the constructor's line lets the next comparison demand exactly one message from the
    // call itself.
    capture.Clear();

    EXPECT_FALSE(VerifyAsEngine(keymaster).IsOk());
    EXPECT_EQ(ClientErrors(capture), std::vector<std::string>{"Not connected to Keymaster HAL"});
    // Null in the row without any keymaster. In the other row the StrongBox must stay untouched,
    // not serve as a fallback.
    if (strongbox != nullptr) {
      EXPECT_TRUE(strongbox->VerifyCalls().empty());
    }
  }
}

TEST_F(KeymasterTest, FailedAnswersGiveTheFailureValueWithoutMessages) {
  enum class Fault { kErrorCode, kTransport, kDiedAfterLookup };
  struct Case {
    const char* name;
    Fault fault;
  };
  const Case kCases[] = {
      {"keymaster answers an error code", Fault::kErrorCode},
      {"transport failure", Fault::kTransport},
      {"keymaster died after it was found", Fault::kDiedAfterLookup},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    host::hidl::Reset();
    sp<FakeKeymasterDevice> tee = AddDevice(SecurityLevel::TRUSTED_ENVIRONMENT, "default");
    FakeKeymasterDevice::VerifyScript script;
    if (c.fault == Fault::kErrorCode) {
      script.error = ErrorCode::VERIFICATION_FAILED;
      // A token alongside an error must not be taken for a valid one.
      script.token = VerificationToken();
      script.token->mac = hidl_vec<uint8_t>(32);
    }
    // For a keymaster that dies, neither this nor the error is set, so the script adds no fault of
    // its own.
    script.transport_failure = c.fault == Fault::kTransport;
    tee->ScriptVerifyAuthorization(script);

    host::ScopedLogCapture capture;
    Keymaster keymaster;
    // Killed only after the constructor has found it. Killed earlier, it would be a missing
    // device, which logs messages and is covered by the test above.
    if (c.fault == Fault::kDiedAfterLookup) {
      ASSERT_TRUE(host::hidl::KillService(IKeymasterDevice::descriptor, "default"));
    }
    VerifyAuthorizationResult result = VerifyAsEngine(keymaster);

    EXPECT_FALSE(result.IsOk());
    EXPECT_TRUE(ClientErrors(capture).empty());
    // A dead keymaster records nothing. The other two faults record one call, which proves that
    // the failure came from the answer and not from a call that was never made.
    EXPECT_EQ(tee->VerifyCalls().size(), c.fault == Fault::kDiedAfterLookup ? 0u : 1u);
  }
}

TEST_F(KeymasterTest, SuccessCarriesTheKeymastersTokenForTheEnginesCall) {
  sp<FakeKeymasterDevice> tee = AddDevice(SecurityLevel::TRUSTED_ENVIRONMENT, "default");
  // A fixed clock makes the timestamp in the token predictable, so it can be compared exactly
  // below.
  tee->SetClock(5000);

  Keymaster keymaster;
  VerifyAuthorizationResult result = VerifyAsEngine(keymaster);

  ASSERT_TRUE(result.IsOk());
  std::vector<FakeKeymasterDevice::VerifyCall> calls = tee->VerifyCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].challenge, 0u);
  EXPECT_TRUE(calls[0].parameters.empty());
  EXPECT_EQ(calls[0].auth_token, HardwareAuthToken());
  // These two checks spell out what the default token must contain, so the test doesn't rest on
  // the default alone.
  EXPECT_EQ(calls[0].auth_token.authenticatorType, HardwareAuthenticatorType::NONE);
  EXPECT_TRUE(calls[0].auth_token.mac.empty());

  VerificationToken token = result.token();
  EXPECT_EQ(token, calls[0].token);
  EXPECT_EQ(token.challenge, 0u);
  EXPECT_EQ(token.timestamp, 5000u);
  EXPECT_EQ(token.securityLevel, SecurityLevel::TRUSTED_ENVIRONMENT);
  // The expected MAC is recomputed from the fake's key and the returned token, so no constant has
  // to be kept in step with the other fields.
  EXPECT_EQ(std::vector<uint8_t>(token.mac),
            FakeKeymasterDevice::ComputeVerificationMac(tee->HmacKey(), token));
  EXPECT_EQ(token.mac.size(), 32u);
}

TEST_F(KeymasterTest, PassesItsArgumentsUnchangedAndReturnsTheTokenAsAnswered) {
  sp<FakeKeymasterDevice> tee = AddDevice(SecurityLevel::TRUSTED_ENVIRONMENT, "default");
  VerificationToken scripted;
  // Eight different bytes make a narrowed value visible: cut to 32 bits, this would arrive as
  // 0x55667788.
  scripted.challenge = 0x1122334455667788u;
  scripted.timestamp = 987654321u;
  scripted.securityLevel = SecurityLevel::TRUSTED_ENVIRONMENT;
  KeyParameter verified;
  verified.tag = Tag::ALGORITHM;
  verified.f.algorithm = Algorithm::HMAC;
  scripted.parametersVerified = hidl_vec<KeyParameter>{verified};
  // Four bytes instead of the 32 seen above: the client has to hand the MAC back as it came,
  // whatever its length.
  scripted.mac = hidl_vec<uint8_t>{1, 2, 3, 4};
  FakeKeymasterDevice::VerifyScript script;
  script.token = scripted;
  tee->ScriptVerifyAuthorization(script);

  KeyParameter parameter;
  // This parameter carries its value in the blob, while the one in the scripted token uses the
  // union, so both forms are compared.
  parameter.tag = Tag::ATTESTATION_CHALLENGE;
  parameter.blob = hidl_vec<uint8_t>{'a', 'b'};
  HardwareAuthToken auth_token;
  // Each numeric field gets a different value, so two swapped fields would fail the comparison.
  auth_token.challenge = 7;
  auth_token.userId = 10;
  auth_token.authenticatorId = 11;
  auth_token.authenticatorType = HardwareAuthenticatorType::PASSWORD;
  auth_token.timestamp = 12;
  auth_token.mac = std::vector<uint8_t>(32, 0xab);

  Keymaster keymaster;
  VerifyAuthorizationResult result = keymaster.VerifyAuthorization(
      0x1122334455667788u, hidl_vec<KeyParameter>{parameter}, auth_token);

  ASSERT_TRUE(result.IsOk());
  EXPECT_EQ(result.token(), scripted);
  std::vector<FakeKeymasterDevice::VerifyCall> calls = tee->VerifyCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].challenge, 0x1122334455667788u);
  EXPECT_EQ(calls[0].parameters, std::vector<KeyParameter>{parameter});
  EXPECT_EQ(calls[0].auth_token, auth_token);
}

TEST(VerifyAuthorizationResultTest, TokenOfTheFailureValueIsFatal) {
  // In this style the child process runs the test binary anew instead of continuing from a bare
  // fork, which is more reliable when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  VerifyAuthorizationResult failure;
  EXPECT_FALSE(failure.IsOk());
  // The text is a regular expression matched against the child's error output, hence the escaped
  // parentheses.
  EXPECT_DEATH(failure.token(), "Check failed: IsOk\\(\\)");
}

}  // namespace
}  // namespace face
}  // namespace biometrics
}  // namespace android
