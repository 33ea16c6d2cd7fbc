#pragma once

// A test fixture for the face service on the simulated device, driven as the framework drives
// it: boot the device, start the service with its data under a directory that outlives
// restarts, register a callback, set the active user, then enroll and unlock through the
// camera rig. The end-to-end tests and the fault suite share it.

#include <android-base/file.h>
#include <android-base/unique_fd.h>
#include <cutils/native_handle.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <host/face_callback_recorder.h>
#include <host/hidl.h>
#include <host/temp_dir.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/face_scenes.h"
#include "device/face_service.h"
#include "device/simulated_device.h"

namespace host {
namespace device {

class FaceDeviceFixture : public ::testing::Test {
 protected:
  using Kind = FaceCallbackRecorder::Kind;
  using Event = FaceCallbackRecorder::Event;
  using FaceError = android::hardware::biometrics::face::V1_0::FaceError;
  using Status = android::hardware::biometrics::face::V1_0::Status;
  using OptionalUint64 = android::hardware::biometrics::face::V1_0::OptionalUint64;

  static constexpr uint64_t kSecureUserId = 0x5eed0042;
  static constexpr uint32_t kOwner = 11;
  static constexpr uint32_t kStranger = 12;
  // A bound that only a hang reaches, also under the sanitizers on a loaded machine.
  static constexpr std::chrono::seconds kLongWait{120};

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

  // Starts the service and makes user 0 active, as the framework does after the service comes
  // up. `options` wraps the service's peers.
  void StartService(FaceServiceOptions options = FaceServiceOptions()) {
    std::string error;
    service_ = FaceService::Start(device_.get(), data_.path(), &error, std::move(options));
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

  // The service's process ends and the framework starts it again on the same data.
  void RestartService(FaceServiceOptions options = FaceServiceOptions()) {
    face_.clear();
    service_.reset();
    StartService(std::move(options));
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

  // Enrolls `person` turning their head in front of the camera; the operation's last callback.
  Event Enroll(uint32_t person, const std::vector<uint8_t>& token) {
    HeadTurn head(device_->camera_rig(), person);
    callback_->Clear();
    EXPECT_EQ(face_->enroll(android::hardware::hidl_vec<uint8_t>(token), 60, {})
                  .withDefault(Status::INTERNAL_ERROR),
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

  // True when `person` unlocks operation `operation_id` with a token the gatekeeper accepts.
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

  // The faces the service lists for the active user.
  std::vector<uint32_t> EnrolledFaces() {
    callback_->Clear();
    EXPECT_EQ(face_->enumerate().withDefault(Status::INTERNAL_ERROR), Status::OK);
    const Event listed = WaitEnd();
    EXPECT_EQ(listed.kind, Kind::kEnumerate);
    return listed.face_ids;
  }

  // Enrolls the owner and remembers its authenticator id, which must survive what follows.
  void EnrollOwner() {
    ASSERT_EQ(Enroll(kOwner, CredentialToken()).kind, Kind::kEnrollResult);
    owner_authenticator_id_ = AuthenticatorId();
    ASSERT_NE(owner_authenticator_id_, 0u);
  }

  // The debug command with a handle of `fds`; false when the call did not go through.
  bool Debug(const std::vector<int>& fds, const std::vector<std::string>& options = {}) {
    native_handle_t* native = native_handle_create(static_cast<int>(fds.size()), 0);
    if (native == nullptr) return false;
    std::copy(fds.begin(), fds.end(), native->data);
    std::vector<android::hardware::hidl_string> texts(options.begin(), options.end());
    const bool through = face_->debug(android::hardware::hidl_handle(native),
                                      android::hardware::hidl_vec<android::hardware::hidl_string>(
                                          texts))
                             .isOk();
    native_handle_delete(native);
    return through;
  }

  // The text a one-descriptor dump writes (it needs no consent and consumes nothing).
  std::string TextDump() {
    const std::string path = dumps_.File("dump.txt");
    android::base::unique_fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_TRUE(fd.ok());
    EXPECT_TRUE(Debug({fd.get()}));
    std::string text;
    EXPECT_TRUE(android::base::ReadFileToString(path, &text)) << path;
    return text;
  }

  // Polls `condition` until it holds, for a peer's state that offers no wait of its own; false
  // when it does not hold within kLongWait.
  template <typename Condition>
  static bool PollUntil(const Condition& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kLongWait;
    while (!condition()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  // Unlock entries in the text of a dump.
  static size_t UnlockEntries(const std::string& text) {
    static constexpr char kUnlock[] = "is_enrollment: false";
    size_t count = 0;
    for (size_t at = text.find(kUnlock); at != std::string::npos;
         at = text.find(kUnlock, at + 1)) {
      ++count;
    }
    return count;
  }

  // A text dump once it holds `count` unlock entries: an unlock's entries are stored on the
  // service's worker pool, after its callback may have arrived.
  std::string TextDumpWithUnlocks(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kLongWait;
    std::string text = TextDump();
    while (UnlockEntries(text) < count && std::chrono::steady_clock::now() < deadline) {
      text = TextDump();
    }
    EXPECT_GE(UnlockEntries(text), count);
    return text;
  }

  TemporaryDirectory data_{"face_device_data"};
  TemporaryDirectory dumps_{"face_device_dumps"};
  uint64_t owner_authenticator_id_ = 0;  // set by EnrollOwner
  std::unique_ptr<SimulatedDevice> device_;
  std::unique_ptr<FaceService> service_;
  android::sp<android::hardware::biometrics::face::V1_0::IBiometricsFace> face_;
  android::sp<FaceCallbackRecorder> callback_;
};

}  // namespace device
}  // namespace host
