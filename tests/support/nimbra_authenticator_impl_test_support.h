#pragma once

// The authenticator's test bench: a simulated co-processor behind a temporary device tree, the
// simulated manager service on the host binder, and clients pointed at both.

#include <android-base/file.h>
#include <binder/IBinder.h>
#include <gtest/gtest.h>
#include <host/descriptors.h>
#include <host/binder.h>
#include <host/nimbra_vopel.h>
#include <host/properties.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "coprocessor/nimbra_authenticator_impl.h"
#include "sim/coprocessor/test_support.h"
#include "sim/pelorin_manager/pelorin_manager.h"

namespace nimbra {
namespace testing {

using namespace std::chrono_literals;

// Keeps the raw bytes of every start record the client sends, then passes the request on.
class RecordingAdapter : public NimbraDriverAdapter {
 public:
  struct Log {
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> starts;
  };

  RecordingAdapter(std::unique_ptr<NimbraDriverAdapter> inner, std::shared_ptr<Log> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}

  int CallIoctl(int fd, unsigned long request) override { return inner_->CallIoctl(fd, request); }
  int CallIoctl(int fd, unsigned long request, unsigned long arg) override {
    if (request == PELORIN_IOC_START && arg != 0) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(arg);
      std::lock_guard<std::mutex> lock(log_->mutex);
      log_->starts.emplace_back(bytes, bytes + sizeof(pelorin_start_data));
    }
    return inner_->CallIoctl(fd, request, arg);
  }

 private:
  const std::unique_ptr<NimbraDriverAdapter> inner_;
  const std::shared_ptr<Log> log_;
};

class AuthenticatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::ClearProperties();
    host::SetSystemProperty("ro.debuggable", "1");
    host::binder::ResetServiceManager();
    host::nimbra_vopel::SetFunctionsUnavailable(false);
    ASSERT_TRUE(manager_.Start());
    tree_ = host::CoprocessorDeviceTree::Create();
    ASSERT_NE(tree_, nullptr);
    host::SimulatedCoprocessorOptions options = tree_->Options();
    options.access_grant = [this] { return manager_.Grant(); };
    CustomizeSimulation(&options);
    sim_ = std::make_unique<host::SimulatedCoprocessor>(options);
  }

  void TearDown() override {
    client_.reset();
    host::binder::FlushDeathNotifications();
    host::nimbra_vopel::SetFunctionsUnavailable(false);
    host::ClearProperties();
  }

  virtual void CustomizeSimulation(host::SimulatedCoprocessorOptions*) {}

  NimbraAuthenticatorOptions ClientOptions(std::chrono::milliseconds acquire_timeout = 10s) const {
    NimbraAuthenticatorOptions options;
    options.driver_path = tree_->DriverPath();
    options.firmware = tree_->LoaderOptions();
    options.acquire_timeout = acquire_timeout;
    return options;
  }

  std::unique_ptr<NimbraAuthenticatorImpl> MakeClient(
      std::chrono::milliseconds acquire_timeout = 10s) {
    return std::make_unique<NimbraAuthenticatorImpl>(
        std::make_unique<RecordingAdapter>(sim_->CreateDriverAdapter(), starts_),
        ClientOptions(acquire_timeout));
  }

  // The fixture's client, brought up with the latest embedding version (or `embedding_version`).
  void BringUp(PelorinFeatures features = PelorinFeatures(), int embedding_version = -1) {
    client_ = MakeClient();
    std::future<bool> up = embedding_version < 0 ? client_->Initialize(features)
                                                 : client_->Initialize(features, embedding_version);
    ASSERT_TRUE(up.get());
  }

  // The acquire and release calls the manager saw in its run `run`.
  size_t CallsInRun(sim::PelorinManager::Method method, uint32_t run) const {
    size_t count = 0;
    for (const auto& call : manager_.Calls()) count += call.method == method && call.run == run;
    return count;
  }

  std::vector<std::vector<uint8_t>> Starts() {
    std::lock_guard<std::mutex> lock(starts_->mutex);
    return starts_->starts;
  }

  NimbraAuthenticator::Hat Hat(uint64_t user_id = kUserId) const {
    return NimbraAuthenticator::Hat(sim_->MintHardwareAuthToken(user_id));
  }

  // The verification token the service would pass: the keymaster's time and its mac under the
  // key the keymaster shares with the co-processor.
 public:
  NimbraAuthenticator::VerificationToken Token(uint64_t challenge) const {
    NimbraAuthenticator::VerificationToken token;
    token.challenge = challenge;
    token.timestamp = kTimestamp;
    token.securityLevel = android::hardware::keymaster::V4_0::SecurityLevel::TRUSTED_ENVIRONMENT;
    const auto mac = sim_->VerificationMac(challenge, kTimestamp, 1);
    token.mac = std::vector<uint8_t>(mac.begin(), mac.end());
    return token;
  }

 protected:
  PelorinResult EnrollFrame(const host::testing::Frame& frame, PelorinPose* pose,
                            const NimbraAuthenticator::Hat& hat) {
    return client_->Enroll(frame.dot_left.get(), frame.dot_right.get(), frame.flood_left.get(),
                           frame.flood_right.get(), pose, frame.calibration.get(), hat);
  }

  PelorinResult AuthenticateFrame(const host::testing::Frame& frame, int8_t profile_id,
                                  uint64_t challenge = kChallenge, int auxiliary = -1) {
    return client_->Authenticate(frame.dot_left.get(), frame.dot_right.get(),
                                 frame.flood_left.get(), frame.flood_right.get(), profile_id,
                                 frame.calibration.get(), auxiliary, 0, challenge,
                                 Token(challenge));
  }

  // Enrolls `identity` from three poses through the client; returns the profile id.
  int8_t EnrollFace(uint32_t identity) {
    const PelorinResult challenge = client_->GenerateChallenge();
    EXPECT_EQ(challenge.status, kStatusOk);
    const NimbraAuthenticator::Hat hat = Hat();
    std::vector<int16_t> ids;
    for (int pan : {0, 10, -10}) {
      PelorinPose pose;
      const PelorinResult r =
          EnrollFrame(host::testing::MakeFrame(host::testing::Face(identity, pan)), &pose, hat);
      EXPECT_EQ(r.status, kStatusOk);
      ids.push_back(pose.embedding_id);
    }
    const PelorinResult done = client_->CompleteEnrollment(ids, hat);
    EXPECT_EQ(done.status, kStatusOk);
    return done.profile_id.value_or(0);
  }

  static constexpr uint64_t kUserId = 0x5EC0DE0001ull;
  static constexpr uint64_t kTimestamp = 123456789ull;
  static constexpr uint64_t kChallenge = 0xAB0BAull;

  sim::PelorinManager manager_;
  std::unique_ptr<host::CoprocessorDeviceTree> tree_;
  std::unique_ptr<host::SimulatedCoprocessor> sim_;
  std::shared_ptr<RecordingAdapter::Log> starts_ = std::make_shared<RecordingAdapter::Log>();
  // Destroyed before the manager and the simulation it talks to.
  std::unique_ptr<NimbraAuthenticatorImpl> client_;
};

}  // namespace testing
}  // namespace nimbra
