// The face service on the simulated device, as the framework uses it: the real service, engine,
// co-processor client and camera, on the simulated co-processor, manager, camera rig, TrustZone,
// keymaster and gatekeeper. Unlocks count only when the gatekeeper's key verifies their token.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/face_device_fixture.h"

namespace host {
namespace device {
namespace {

using android::sp;
using android::hardware::hidl_vec;
using android::hardware::biometrics::face::V1_0::FaceAcquiredInfo;
using android::hardware::biometrics::face::V1_0::FaceError;
using android::hardware::biometrics::face::V1_0::Feature;
using android::hardware::biometrics::face::V1_0::IBiometricsFace;
using android::hardware::biometrics::face::V1_0::OptionalBool;
using android::hardware::biometrics::face::V1_0::OptionalUint64;
using android::hardware::biometrics::face::V1_0::Status;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Calls the service through face_ as a client would and judges most operations by the callback
// event that ended them, which Enroll, Authenticate and WaitEnd return. A finished unlock is not
// yet a success: a stranger's attempt also ends as kAuthenticated, but with face id 0 and an empty
// token. An authenticator id of 0 goes with having no enrolled face. Events pile up in callback_,
// so tests clear it before waiting for the outcome of a direct call that an older event could be
// mistaken for.
class FaceServiceE2eTest : public FaceDeviceFixture {};

TEST_F(FaceServiceE2eTest, EnrollsThroughTheCameraAndUnlocksOnlyTheOwner) {
  const Event enrolled = Enroll(kOwner, CredentialToken());
  ASSERT_EQ(enrolled.kind, Kind::kEnrollResult);
  EXPECT_NE(AuthenticatorId(), 0u);

  const uint64_t operation_id = 0x1234;
  const uint64_t before = device_->UptimeMs();
  const Event unlock = Authenticate(kOwner, operation_id);
  const uint64_t after = device_->UptimeMs();
  ASSERT_EQ(unlock.kind, Kind::kAuthenticated);
  EXPECT_EQ(unlock.face_id, 1u);
  EXPECT_EQ(unlock.user_id, 0);
  EXPECT_EQ(device_->gatekeeper().CheckUnlockToken(unlock.token, operation_id, kSecureUserId),
            SimulatedGatekeeper::TokenCheck::kValid);
  // Stamped with the time the keymaster vouched for during the authentication: milliseconds
  // since the device booted.
  const auto fields = SimulatedGatekeeper::Parse(unlock.token);
  ASSERT_TRUE(fields.has_value());
  EXPECT_GE(fields->timestamp_ms, before);
  EXPECT_LE(fields->timestamp_ms, after);
  // A token for another operation does not unlock it.
  EXPECT_FALSE(device_->gatekeeper().IsValidUnlockToken(unlock.token, operation_id + 1,
                                                        kSecureUserId));

  const Event stranger = Authenticate(kStranger, 0x1235);
  ASSERT_EQ(stranger.kind, Kind::kAuthenticated);
  EXPECT_EQ(stranger.face_id, 0u);
  EXPECT_THAT(stranger.token, IsEmpty());
}

TEST_F(FaceServiceE2eTest, EnrollmentNeedsAValidCredentialToken) {
  // One token is empty and two have 69 bytes with different filling, so the refusal cannot rest on
  // a missing token alone.
  for (const std::vector<uint8_t>& token :
       {std::vector<uint8_t>(), std::vector<uint8_t>(69, 0), std::vector<uint8_t>(69, 0xa5)}) {
    SCOPED_TRACE(token.size());
    const Event end = Enroll(kOwner, token);
    EXPECT_EQ(end.kind, Kind::kError);
    EXPECT_EQ(end.error, FaceError::UNABLE_TO_PROCESS);
  }
  EXPECT_EQ(AuthenticatorId(), 0u);
  // A token of an earlier challenge is refused too.
  const std::vector<uint8_t> stale = CredentialToken();
  const Event fresh = Enroll(kOwner, CredentialToken());
  ASSERT_EQ(fresh.kind, Kind::kEnrollResult);
  // The value starts as false, so the true checked below can come only from the getFeature
  // callback.
  OptionalBool attention{};
  // The default is the status the test does not want: if the call itself failed, withDefault would
  // yield OK and the expectation would fail. Where OK is wanted, the default is INTERNAL_ERROR for
  // the same reason.
  EXPECT_EQ(face_->setFeature(Feature::REQUIRE_ATTENTION, false, hidl_vec<uint8_t>(stale), 1)
                .withDefault(Status::OK),
            Status::INTERNAL_ERROR);
  // The callback runs before getFeature returns, so the local captured by reference is filled when
  // it is read below.
  EXPECT_TRUE(face_->getFeature(Feature::REQUIRE_ATTENTION, 1,
                                [&](const OptionalBool& r) { attention = r; })
                  .isOk());
  EXPECT_EQ(attention.status, Status::OK);
  EXPECT_TRUE(attention.value);  // enrolled with attention required, and left so
}

TEST_F(FaceServiceE2eTest, ARestartKeepsTheEnrollment) {
  ASSERT_EQ(Enroll(kOwner, CredentialToken()).kind, Kind::kEnrollResult);
  const uint64_t authenticator_id = AuthenticatorId();
  RestartService();
  EXPECT_EQ(AuthenticatorId(), authenticator_id);
  ASSERT_EQ(face_->enumerate().withDefault(Status::INTERNAL_ERROR), Status::OK);
  const Event listed = WaitEnd();
  EXPECT_THAT(listed.face_ids, ElementsAre(1u));
  EXPECT_TRUE(Unlocks(kOwner, 77));

  // Removed, the face stays removed across a restart.
  callback_->Clear();
  // The enrolled face has id 1, yet 0 removes it: here 0 stands for every face, not for one with
  // that id.
  ASSERT_EQ(face_->remove(0).withDefault(Status::INTERNAL_ERROR), Status::OK);
  EXPECT_EQ(WaitEnd().kind, Kind::kRemoved);
  RestartService();
  EXPECT_EQ(AuthenticatorId(), 0u);
  EXPECT_EQ(Authenticate(kOwner, 78).error, FaceError::UNABLE_TO_PROCESS);
}

TEST_F(FaceServiceE2eTest, StrangersLockTheOwnerOutUntilAReset) {
  ASSERT_EQ(Enroll(kOwner, CredentialToken()).kind, Kind::kEnrollResult);
  Event end;
  int attempts = 0;
  // A rejected stranger still ends as kAuthenticated, so the loop runs until another kind of event
  // arrives, here the lockout error. If none comes, the limit of 10 ends the loop and the check of
  // the kind fails.
  do {
    end = Authenticate(kStranger, 100 + attempts);
    ++attempts;
  } while (end.kind == Kind::kAuthenticated && attempts < 10);
  ASSERT_EQ(end.kind, Kind::kError);
  EXPECT_EQ(end.error, FaceError::LOCKOUT);
  Event lockout;
  ASSERT_TRUE(callback_->WaitForKind(Kind::kLockoutChanged, &lockout));
  EXPECT_EQ(lockout.duration, 30000u);
  // The co-processor refuses the owner while locked out.
  EXPECT_EQ(Authenticate(kOwner, 200).error, FaceError::LOCKOUT);

  // A garbage token does not reset; nothing reaches the client.
  callback_->Clear();
  // isOk tells that the call was delivered, not that the token was accepted, so the refusal is
  // judged by the lack of a kLockoutChanged event.
  ASSERT_TRUE(face_->resetLockout(hidl_vec<uint8_t>(std::vector<uint8_t>(69, 7))).isOk());
  ASSERT_TRUE(face_->cancel().isOk());  // its CANCELED report follows the reset body
  ASSERT_TRUE(callback_->WaitForKind(Kind::kError));
  EXPECT_EQ(callback_->Count(Kind::kLockoutChanged), 0u);

  ASSERT_TRUE(face_->resetLockout(hidl_vec<uint8_t>(CredentialToken())).isOk());
  // The events were cleared after the one with 30000, so this wait cannot match it; a duration of
  // 0 reports the end of the lockout.
  ASSERT_TRUE(callback_->WaitForKind(Kind::kLockoutChanged, &lockout, 0, kLongWait));
  EXPECT_EQ(lockout.duration, 0u);
  EXPECT_TRUE(Unlocks(kOwner, 201));
}

// A keymaster that never answers fails the attempt at its bound, and the operation holds
// nothing past it: the main pool serves the next call and the camera is closed.
TEST_F(FaceServiceE2eTest, AKeymasterThatNeverAnswersHoldsNothingPastTheBound) {
  EnrollOwner();
  std::promise<void> answer;
  FakeKeymasterDevice::VerifyScript hang;
  hang.hold = answer.get_future().share();
  device_->keymaster().ScriptVerifyAuthorization(hang);
  const Event end = Authenticate(kOwner, 0x77);
  EXPECT_EQ(end.kind, Kind::kError);
  EXPECT_EQ(end.error, FaceError::UNABLE_TO_PROCESS);
  EXPECT_EQ(face_->setActiveUser(1, service_->UserStorePath(1)).withDefault(
                Status::INTERNAL_ERROR),
            Status::OK);
  EXPECT_FALSE(device_->camera_rig().IsOpen());
  answer.set_value();  // the late answer is dropped
  ASSERT_EQ(face_->setActiveUser(0, service_->UserStorePath(0)).withDefault(
                Status::INTERNAL_ERROR),
            Status::OK);
  EXPECT_TRUE(Unlocks(kOwner, 0x78));
}

TEST_F(FaceServiceE2eTest, ThermalThrottlingRefusesEnrollment) {
  android::hardware::thermal::V2_0::Temperature skin;
  skin.type = android::hardware::thermal::V2_0::TemperatureType::SKIN;
  skin.name = "skin";
  skin.value = 48.0f;
  skin.throttlingStatus = android::hardware::thermal::V2_0::ThrottlingSeverity::CRITICAL;
  service_->thermal().SetTemperature(skin);
  service_->thermal().NotifyThrottling(skin);
  // Without this wait the enrollment could start before the service has handled the notification.
  service_->thermal().WaitForNotifications();
  const Event end = Enroll(kOwner, CredentialToken());
  EXPECT_EQ(end.kind, Kind::kError);
  EXPECT_EQ(end.error, FaceError::VENDOR);
  EXPECT_EQ(end.vendor_code, 3);

  // The temperature stays at 48.0 and only the severity changes, so the refusal has to follow the
  // severity, not the value.
  skin.throttlingStatus = android::hardware::thermal::V2_0::ThrottlingSeverity::LIGHT;
  service_->thermal().SetTemperature(skin);
  service_->thermal().NotifyThrottling(skin);
  service_->thermal().WaitForNotifications();
  EXPECT_EQ(Enroll(kOwner, CredentialToken()).kind, Kind::kEnrollResult);
}

}  // namespace
}  // namespace device
}  // namespace host
