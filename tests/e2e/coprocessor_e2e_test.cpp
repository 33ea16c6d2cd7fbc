// The co-processor client from bring-up to release against the simulated co-processor and
// manager service, used the way the face service uses it: a bring-up per operation, enrollment
// of one face from several synthetic frame sets, authentication with that face and with another
// one until the firmware locks out, the attempt's debug entry, and the release.

#include <android-base/file.h>
#include <android-base/unique_fd.h>
#include <binder/IBinder.h>
#include <gtest/gtest.h>
#include <host/binder.h>
#include <host/log_capture.h>
#include <host/properties.h>
#include <sys/mman.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "coprocessor/nimbra_authenticator.h"
#include "coprocessor/nimbra_authenticator_impl.h"
#include "pelorin_debug.pb.h"
#include "sim/coprocessor/device_tree.h"
#include "sim/coprocessor/hardware_auth_token.h"
#include "sim/coprocessor/simulated_coprocessor.h"
#include "sim/nir_images/nir_calibration.h"
#include "sim/nir_images/nir_images.h"
#include "sim/pelorin_manager/pelorin_manager.h"

namespace {

using android::base::unique_fd;
using nimbra::NimbraAuthenticator;
using nimbra::PelorinResult;

// Frames are drawn straight into shared memory and passed to the real client, with no camera
// involved. Capture() makes the four images, Authenticate() adds a verification token and sends
// them, and the test checks the client's answers against the simulator's own records. The single
// test is one long sequence in which each stage uses what the one before left behind: the
// challenge, the token minted for it, the embedding ids, the profile and finally the count of
// failed attempts. Reordering the stages changes what the later ones should see.
constexpr uint64_t kSecureUserId = 0x1234567890ull;
constexpr uint64_t kOperationId = 0xfeedface01ull;

// A buffer the driver reads through its descriptor, as it reads an ION allocation.
unique_fd SharedBuffer(const std::vector<uint8_t>& bytes) {
  // The name is only a label on an anonymous memory file. The file lives as long as a descriptor
  // or mapping refers to it, and ownership passes to the caller.
  unique_fd fd(memfd_create("ion", MFD_CLOEXEC));
  EXPECT_TRUE(fd.ok());
  EXPECT_TRUE(android::base::WriteFully(fd.get(), bytes.data(), bytes.size()));
  return fd;
}

// Owns its four descriptors and closes them when it goes out of scope, so it has to stay alive
// during the client call that gets the raw numbers.
struct FrameSet {
  unique_fd dot_left, dot_right, flood_left, flood_right;
};

FrameSet Capture(uint32_t identity, float pan, float tilt, uint32_t session) {
  host::NirScene scene;
  scene.identity = identity;
  scene.pan = pan;
  scene.tilt = tilt;
  scene.session = session;
  host::NirImageSet images;
  EXPECT_TRUE(host::RenderNirImageSet(scene, &images));
  // The order must follow the fields of FrameSet. All four have the same type, so a swapped pair
  // would still compile.
  return {SharedBuffer(images.dot_left), SharedBuffer(images.dot_right),
          SharedBuffer(images.flood_left), SharedBuffer(images.flood_right)};
}

// The co-processor's calibration of the rig the frames are drawn through.
unique_fd Calibration() { return SharedBuffer(host::NirRigSosCalibrationBytes(host::DefaultNirStereoRig())); }

class CoprocessorEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::ClearProperties();
    // The client collects debug data only on a debuggable device, and the test reads a debug entry
    // after the first unlock.
    host::SetSystemProperty("ro.debuggable", "1");
    host::binder::ResetServiceManager();
    ASSERT_TRUE(manager_.Start());
    tree_ = host::CoprocessorDeviceTree::Create();
    ASSERT_NE(tree_, nullptr);
    host::SimulatedCoprocessorOptions options = tree_->Options();
    // The simulator asks the manager for its grant through this callback. manager_ is declared
    // before sim_, so it is still there for as long as the callback can run.
    options.access_grant = [this] { return manager_.Grant(); };
    sim_ = std::make_unique<host::SimulatedCoprocessor>(options);

    nimbra::NimbraAuthenticatorOptions client_options;
    client_options.driver_path = tree_->DriverPath();
    client_options.firmware = tree_->LoaderOptions();
    authenticator_ = std::make_unique<nimbra::NimbraAuthenticatorImpl>(sim_->CreateDriverAdapter(),
                                                                       client_options);
  }

  void TearDown() override {
    // Dropping the client before the flush means the notifications are handled after it is gone
    // but while the manager still exists.
    authenticator_.reset();
    host::binder::FlushDeathNotifications();
    host::ClearProperties();
  }

  // What the service does at the start of every operation.
  void BringUp() { ASSERT_TRUE(authenticator_->Initialize(nimbra::PelorinFeatures()).get()); }

  // The pose is fixed, so attempts differ only in identity, profile and session. The timestamp
  // follows from the session: session 40 gives 5040, the value the test later looks for in the
  // signed token.
  PelorinResult Authenticate(uint32_t identity, int8_t profile, uint32_t session) {
    const FrameSet frame = Capture(identity, 3, -2, session);
    NimbraAuthenticator::VerificationToken token;
    token.challenge = kOperationId;
    token.timestamp = 5000 + session;
    token.securityLevel = android::hardware::keymaster::V4_0::SecurityLevel::TRUSTED_ENVIRONMENT;
    // Computed over the fields set above, so the challenge and timestamp must not change after
    // this line.
    const auto mac = sim_->VerificationMac(token.challenge, token.timestamp, 1);
    token.mac = std::vector<uint8_t>(mac.begin(), mac.end());
    return authenticator_->Authenticate(frame.dot_left.get(), frame.dot_right.get(),
                                        frame.flood_left.get(), frame.flood_right.get(), profile,
                                        calibration_.get(), auxiliary_.get(), 16, kOperationId,
                                        token);
  }

  sim::PelorinManager manager_;
  std::unique_ptr<host::CoprocessorDeviceTree> tree_;
  std::unique_ptr<host::SimulatedCoprocessor> sim_;
  std::unique_ptr<NimbraAuthenticator> authenticator_;
  const unique_fd calibration_ = Calibration();
  const unique_fd auxiliary_ = SharedBuffer(std::vector<uint8_t>(4096, 0));
};

// Enrollment and unlocking each start with their own bring-up, with a release between them, so the
// test also shows that the profile survives a release. From the second bring-up on, the session
// stays open through the rejections and the lockout.
TEST_F(CoprocessorEndToEndTest, EnrollAuthenticateLockOutAndRelease) {
  constexpr uint32_t kEnrolledFace = 4242;
  constexpr uint32_t kOtherFace = 777;
  ASSERT_EQ(authenticator_->GetLatestEmbeddingVersion(), 2);

  // Enrollment: the challenge, a token the gatekeeper mints for it, five poses of one face.
  BringUp();
  EXPECT_EQ(authenticator_->Clear(1).status, nimbra::kStatusOk);
  const PelorinResult challenge = authenticator_->GenerateChallenge();
  ASSERT_EQ(challenge.status, nimbra::kStatusOk);
  ASSERT_TRUE(challenge.challenge.has_value());
  // The token is bound to the challenge issued just above, which is why the challenge is checked
  // before it is dereferenced. The same token is used for every step and for the completion.
  const NimbraAuthenticator::Hat hat(
      sim_->MintHardwareAuthToken(kSecureUserId, *challenge.challenge));
  std::vector<int16_t> embeddings;
  uint32_t session = 1;
  for (const auto& [pan, tilt] : {std::pair{0, 0}, {15, 0}, {-15, 0}, {0, 12}, {0, -12}}) {
    const FrameSet frame = Capture(kEnrolledFace, pan, tilt, session++);
    nimbra::PelorinPose pose;
    const PelorinResult step =
        authenticator_->Enroll(frame.dot_left.get(), frame.dot_right.get(), frame.flood_left.get(),
                               frame.flood_right.get(), &pose, calibration_.get(), hat);
    ASSERT_EQ(step.status, nimbra::kStatusOk);
    // The client reports pan mirrored and tilt unchanged: a scene pan of -15 is expected back as
    // 15, a tilt of -12 as -12.
    EXPECT_EQ(pose.pan, -pan);
    EXPECT_EQ(pose.tilt, tilt);
    // Each step yields one embedding id, and the completion needs the full list to turn the steps
    // into a profile.
    embeddings.push_back(pose.embedding_id);
  }
  const PelorinResult enrolled = authenticator_->CompleteEnrollment(embeddings, hat);
  ASSERT_EQ(enrolled.status, nimbra::kStatusOk);
  ASSERT_TRUE(enrolled.profile_id.has_value());
  const int8_t profile = *enrolled.profile_id;
  EXPECT_EQ(profile, 1);
  EXPECT_EQ(enrolled.embedding_version, 2);
  // Compares what the client returned with the simulator's stored profile, so an id altered on the
  // way back would show up. The embedding count of 5 matches the five poses.
  EXPECT_EQ(enrolled.authenticator_id, sim_->GetProfile(profile).authenticator_id);
  EXPECT_EQ(sim_->GetProfile(profile).embedding_count, 5u);
  // Revoked only after the completion, which still presents the token minted for this challenge.
  EXPECT_EQ(authenticator_->RevokeChallenge().status, nimbra::kStatusOk);
  ASSERT_TRUE(authenticator_->Release().get());

  // Unlock with the enrolled face: accepted, with a token the co-processor signed for this
  // operation and user.
  BringUp();
  const PelorinResult accepted = Authenticate(kEnrolledFace, profile, 40);
  ASSERT_EQ(accepted.status, nimbra::kStatusOk);
  EXPECT_EQ(accepted.acquired_info,
            ::android::hardware::biometrics::face::V1_0::FaceAcquiredInfo::GOOD);
  EXPECT_EQ(accepted.profile_ids, (std::vector<int8_t>{profile}));
  ASSERT_TRUE(accepted.auth_token.has_value());
  const std::vector<uint8_t> token(accepted.auth_token->begin(), accepted.auth_token->end());
  EXPECT_TRUE(sim_->VerifyHardwareAuthToken(token));
  host::HardwareAuthToken parsed;
  ASSERT_TRUE(host::ParseHardwareAuthToken(token.data(), token.size(), &parsed));
  // The signed token has to tie the unlock to this operation, the enrolling user and the profile's
  // authenticator id. Its timestamp is the one from the verification token, 5000 + 40.
  EXPECT_EQ(parsed.challenge, kOperationId);
  EXPECT_EQ(parsed.user_id, kSecureUserId);
  EXPECT_EQ(parsed.authenticator_id, *enrolled.authenticator_id);
  EXPECT_EQ(parsed.timestamp_ms, 5040u);

  // Its debug entry: the attempt of this session, with the face the firmware found.
  ASSERT_TRUE(accepted.debug_handle.has_value());
  android::biometrics::face::PelorinDebugEntry entry;
  ASSERT_EQ(authenticator_->GetDebugInfo(*accepted.debug_handle, &entry, true), 0);
  EXPECT_EQ(entry.debug_data().command(), "AUTHENTICATE");
  EXPECT_EQ(entry.debug_data().npl_result(), static_cast<int32_t>(nimbra::kStatusOk));
  EXPECT_EQ(entry.debug_data().num_faces(), 1);
  EXPECT_TRUE(entry.debug_data().has_face());
  EXPECT_EQ(entry.debug_data().nb_embedding_version(), 2u);
  // The same 16 that Authenticate() passes next to the auxiliary buffer, so the two have to change
  // together.
  EXPECT_EQ(entry.debug_data().nb_input_time_ms(), 16u);
  // The input images would be in this part of the entry, and none are expected here.
  EXPECT_FALSE(entry.has_privacy_sensitive_data());
  EXPECT_EQ(authenticator_->GetDebugInfo(*accepted.debug_handle, &entry, false), 3);

  // Another face: rejected until the firmware locks the profile out.
  PelorinResult rejected;
  int attempts = 0;
  // Runs until a rejection carries a lockout duration; the limit of 10 ends the loop if none ever
  // does. The fifth attempt, session 54, is expected to be that one, and the accepted unlock
  // before it does not count.
  do {
    rejected = Authenticate(kOtherFace, profile, 50 + attempts);
    ++attempts;
    // The attempt that triggers the lockout is itself still reported as rejected; only its lockout
    // duration sets it apart.
    ASSERT_EQ(rejected.status, nimbra::kStatusRejected);
    // A rejected result still holds token bytes, so their presence proves nothing. What matters is
    // that they do not verify.
    EXPECT_FALSE(sim_->VerifyHardwareAuthToken(
        std::vector<uint8_t>(rejected.auth_token->begin(), rejected.auth_token->end())));
  } while (!rejected.lockout_duration.has_value() && attempts < 10);
  EXPECT_EQ(attempts, 5);
  EXPECT_EQ(rejected.lockout_duration, 30u);

  // Locked out: even the enrolled face is turned away, with the time left.
  const PelorinResult locked = Authenticate(kEnrolledFace, profile, 60);
  EXPECT_EQ(locked.status, nimbra::kStatusLockedOut);
  EXPECT_EQ(locked.lockout_duration, 30u);
  // The lockout can also be read without another attempt, and gives the same 30.
  const PelorinResult info = authenticator_->GetUserInfo(profile);
  EXPECT_EQ(info.lockout_duration, 30u);

  // Release gives everything back.
  ASSERT_TRUE(authenticator_->Release().get());
  // The release is checked from three sides: the manager has no owner, the simulator runs no
  // firmware, and the client refuses further commands until it is initialized again.
  EXPECT_EQ(manager_.Owner(), nullptr);
  EXPECT_FALSE(sim_->RunningFirmware().has_value());
  EXPECT_EQ(authenticator_->GenerateChallenge().status, nimbra::kStatusNotConfigured);
}

}  // namespace
