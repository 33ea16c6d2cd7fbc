// The face service when its peers fail: the co-processor manager, the co-processor, the camera,
// the TrustZone application, the thermal and statistics services.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "tests/support/face_device_fixture.h"

namespace host {
namespace device {
namespace {

class PeerFaultsTest : public FaceDeviceFixture {};

TEST_F(PeerFaultsTest, ManagerDeathEndsTheUnlockAndTheNextOneRecovers) {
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

TEST_F(PeerFaultsTest, ACameraDisconnectEndsTheUnlock) {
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

}  // namespace
}  // namespace device
}  // namespace host
