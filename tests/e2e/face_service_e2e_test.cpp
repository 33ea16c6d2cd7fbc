// The face service on the simulated device, as the framework uses it: the real service, engine,
// co-processor client and camera, on the simulated co-processor, manager, camera rig, TrustZone,
// keymaster and gatekeeper. Unlocks count only when the gatekeeper's key verifies their token.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <host/face_callback_recorder.h>
#include <host/temp_dir.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/device/face_scenes.h"
#include "platform/device/face_service.h"
#include "platform/device/simulated_device.h"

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
using Kind = FaceCallbackRecorder::Kind;
using Event = FaceCallbackRecorder::Event;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr uint64_t kSecureUserId = 0x5eed0042;
constexpr uint32_t kOwner = 11;
constexpr uint32_t kStranger = 12;
constexpr std::chrono::seconds kLongWait{30};

class FaceServiceE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    device_ = SimulatedDevice::Boot(DeviceOptions(), &error);
    ASSERT_NE(device_, nullptr) << error;
    StartService();
  }

  void TearDown() override {
    face_.clear();
    service_.reset();
    device_.reset();
  }

  void StartService() {
    std::string error;
    service_ = FaceService::Start(device_.get(), data_.path(), &error);
    ASSERT_NE(service_, nullptr) << error;
    face_ = service_->Client();
    ASSERT_NE(face_, nullptr);
    callback_ = new FaceCallbackRecorder();
    ASSERT_TRUE(face_->setCallback(callback_, [](const OptionalUint64&) {}).isOk());
    const Status status = face_->setActiveUser(0, service_->UserStorePath(0)).withDefault(
        Status::INTERNAL_ERROR);
    ASSERT_EQ(status, Status::OK);
    ASSERT_TRUE(callback_->WaitForKind(Kind::kLockoutChanged));
    callback_->Clear();
  }

  void RestartService() {
    face_.clear();
    service_.reset();
    StartService();
  }

  std::vector<uint8_t> CredentialToken() {
    OptionalUint64 challenge{};
    EXPECT_TRUE(face_->generateChallenge(600, [&](const OptionalUint64& r) { challenge = r; })
                    .isOk());
    EXPECT_EQ(challenge.status, Status::OK);
    return device_->gatekeeper().MintPasswordToken(kSecureUserId, challenge.value);
  }

  // The first callback that ends an operation (an error, or its final result).
  Event WaitEnd(bool enrollment = false) {
    for (size_t i = 0;; ++i) {
      Event event;
      if (!callback_->WaitForEvent(i, &event, kLongWait)) {
        ADD_FAILURE() << "the operation did not end";
        return Event();
      }
      if (event.kind == Kind::kError || event.kind == Kind::kAuthenticated ||
          event.kind == Kind::kRemoved || event.kind == Kind::kEnumerate ||
          (enrollment && event.kind == Kind::kEnrollResult && event.remaining == 0)) {
        return event;
      }
    }
  }

  Event Enroll(uint32_t person, const std::vector<uint8_t>& token) {
    HeadTurn head(device_->camera_rig(), person);
    callback_->Clear();
    EXPECT_EQ(face_->enroll(hidl_vec<uint8_t>(token), 60, {}).withDefault(Status::INTERNAL_ERROR),
              Status::OK);
    Event end = WaitEnd(/*enrollment=*/true);
    EXPECT_TRUE(face_->revokeChallenge().isOk());
    return end;
  }

  Event Authenticate(uint32_t person, uint64_t operation_id) {
    ShowPerson(device_->camera_rig(), person, 2);
    callback_->Clear();
    EXPECT_EQ(face_->authenticate(operation_id).withDefault(Status::INTERNAL_ERROR), Status::OK);
    return WaitEnd();
  }

  bool Unlocks(uint32_t person, uint64_t operation_id) {
    const Event end = Authenticate(person, operation_id);
    return end.kind == Kind::kAuthenticated && end.face_id == 1 &&
           device_->gatekeeper().IsValidUnlockToken(end.token, operation_id, kSecureUserId);
  }

  uint64_t AuthenticatorId() {
    uint64_t id = 0;
    EXPECT_TRUE(face_->getAuthenticatorId([&](const OptionalUint64& r) { id = r.value; }).isOk());
    return id;
  }

  TemporaryDirectory data_{"face_e2e_data"};
  std::unique_ptr<SimulatedDevice> device_;
  std::unique_ptr<FaceService> service_;
  sp<IBiometricsFace> face_;
  sp<FaceCallbackRecorder> callback_;
};

TEST_F(FaceServiceE2eTest, EnrollsThroughTheCameraAndUnlocksOnlyTheOwner) {
  const Event enrolled = Enroll(kOwner, CredentialToken());
  ASSERT_EQ(enrolled.kind, Kind::kEnrollResult);
  EXPECT_NE(AuthenticatorId(), 0u);

  const uint64_t operation_id = 0x1234;
  const Event unlock = Authenticate(kOwner, operation_id);
  ASSERT_EQ(unlock.kind, Kind::kAuthenticated);
  EXPECT_EQ(unlock.face_id, 1u);
  EXPECT_EQ(unlock.user_id, 0);
  EXPECT_EQ(device_->gatekeeper().CheckUnlockToken(unlock.token, operation_id, kSecureUserId),
            SimulatedGatekeeper::TokenCheck::kValid);
  // A token for another operation does not unlock it.
  EXPECT_FALSE(device_->gatekeeper().IsValidUnlockToken(unlock.token, operation_id + 1,
                                                        kSecureUserId));

  const Event stranger = Authenticate(kStranger, 0x1235);
  ASSERT_EQ(stranger.kind, Kind::kAuthenticated);
  EXPECT_EQ(stranger.face_id, 0u);
  EXPECT_THAT(stranger.token, IsEmpty());
}

TEST_F(FaceServiceE2eTest, EnrollmentNeedsAValidCredentialToken) {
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
  OptionalBool attention{};
  EXPECT_EQ(face_->setFeature(Feature::REQUIRE_ATTENTION, false, hidl_vec<uint8_t>(stale), 1)
                .withDefault(Status::OK),
            Status::INTERNAL_ERROR);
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
  ASSERT_TRUE(face_->resetLockout(hidl_vec<uint8_t>(std::vector<uint8_t>(69, 7))).isOk());
  ASSERT_TRUE(face_->cancel().isOk());  // its CANCELED report follows the reset body
  ASSERT_TRUE(callback_->WaitForKind(Kind::kError));
  EXPECT_EQ(callback_->Count(Kind::kLockoutChanged), 0u);

  ASSERT_TRUE(face_->resetLockout(hidl_vec<uint8_t>(CredentialToken())).isOk());
  ASSERT_TRUE(callback_->WaitForKind(Kind::kLockoutChanged, &lockout, 0, kLongWait));
  EXPECT_EQ(lockout.duration, 0u);
  EXPECT_TRUE(Unlocks(kOwner, 201));
}

TEST_F(FaceServiceE2eTest, ManagerDeathEndsTheUnlockAndTheNextOneRecovers) {
  ASSERT_EQ(Enroll(kOwner, CredentialToken()).kind, Kind::kEnrollResult);
  // The camera holds the unlock before its first frame while the manager dies.
  device_->camera_rig().SetDelivering(false);
  ShowPerson(device_->camera_rig(), kOwner, 2);
  callback_->Clear();
  ASSERT_EQ(face_->authenticate(300).withDefault(Status::INTERNAL_ERROR), Status::OK);
  ASSERT_TRUE(callback_->WaitForKind(Kind::kAcquired));  // START
  device_->manager().Kill();
  device_->camera_rig().SetDelivering(true);
  const Event end = WaitEnd();
  EXPECT_EQ(end.kind, Kind::kError);
  EXPECT_THAT(end.error, ::testing::AnyOf(FaceError::HW_UNAVAILABLE, FaceError::UNABLE_TO_PROCESS));
  ASSERT_TRUE(device_->manager().Restart());
  EXPECT_TRUE(Unlocks(kOwner, 301));
}

TEST_F(FaceServiceE2eTest, ACameraDisconnectEndsTheUnlock) {
  ASSERT_EQ(Enroll(kOwner, CredentialToken()).kind, Kind::kEnrollResult);
  device_->camera_rig().SetDelivering(false);
  callback_->Clear();
  ASSERT_EQ(face_->authenticate(400).withDefault(Status::INTERNAL_ERROR), Status::OK);
  ASSERT_TRUE(callback_->WaitForKind(Kind::kAcquired));
  while (!device_->camera_rig().IsOpen()) std::this_thread::yield();
  device_->camera_rig().Disconnect();
  const Event end = WaitEnd();
  EXPECT_EQ(end.kind, Kind::kError);
  EXPECT_EQ(end.error, FaceError::UNABLE_TO_PROCESS);
  device_->camera_rig().SetDelivering(true);
  EXPECT_TRUE(Unlocks(kOwner, 401));
}

TEST_F(FaceServiceE2eTest, ThermalThrottlingRefusesEnrollment) {
  android::hardware::thermal::V2_0::Temperature skin;
  skin.type = android::hardware::thermal::V2_0::TemperatureType::SKIN;
  skin.name = "skin";
  skin.value = 48.0f;
  skin.throttlingStatus = android::hardware::thermal::V2_0::ThrottlingSeverity::CRITICAL;
  service_->thermal().SetTemperature(skin);
  service_->thermal().NotifyThrottling(skin);
  service_->thermal().WaitForNotifications();
  const Event end = Enroll(kOwner, CredentialToken());
  EXPECT_EQ(end.kind, Kind::kError);
  EXPECT_EQ(end.error, FaceError::VENDOR);
  EXPECT_EQ(end.vendor_code, 3);

  skin.throttlingStatus = android::hardware::thermal::V2_0::ThrottlingSeverity::LIGHT;
  service_->thermal().SetTemperature(skin);
  service_->thermal().NotifyThrottling(skin);
  service_->thermal().WaitForNotifications();
  EXPECT_EQ(Enroll(kOwner, CredentialToken()).kind, Kind::kEnrollResult);
}

}  // namespace
}  // namespace device
}  // namespace host
