// The camera capture on the simulated rig feeding the co-processor client, the way the service
// does it: an enrollment of the face in front of the rig from frames of the logical camera at 30
// frames per second, then unlocks at 60 with that face (accepted), another face and nobody
// (not accepted). The co-processor reads every image through the descriptor the frame gives.

#include <android-base/file.h>
#include <android-base/unique_fd.h>
#include <gtest/gtest.h>
#include <host/binder.h>
#include <host/properties.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "biometrics/face/debug/debug.h"
#include "biometrics/face/hardware/logical_camera.h"
#include "coprocessor/nimbra_authenticator.h"
#include "coprocessor/nimbra_authenticator_impl.h"
#include "sim/camera/camera_rig.h"
#include "sim/coprocessor/device_tree.h"
#include "sim/coprocessor/simulated_coprocessor.h"
#include "sim/nir_images/nir_calibration.h"
#include "sim/nir_images/nir_images.h"
#include "sim/pelorin_manager/pelorin_manager.h"

namespace {

using android::base::unique_fd;
using android::biometrics::face::CameraFramerate;
using android::biometrics::face::Debug;
using android::biometrics::face::LogicalCamera;
using android::biometrics::face::NirFrame;
using nimbra::NimbraAuthenticator;
using nimbra::PelorinResult;

// The fixture joins a simulated camera rig, a manager service and a simulated co-processor behind
// the real client. Face() puts a scene in front of the rig, CaptureScene() pulls frames until one
// shows that scene, and the frame's four descriptors then go to Enroll() or, through the
// Authenticate() helper, to the client. The scene is shared state in scene_, so Face() has to run
// before CaptureScene(). The test also initializes the client and opens the camera before it
// captures anything.
constexpr uint64_t kSecureUserId = 0x2468ull;
constexpr uint64_t kOperationId = 0xabcdef01ull;

// The bytes go into an anonymous memory file, for which "ion" is only a label. Writing leaves the
// file offset at the end, so a reader has to map the file or read at an explicit offset. The
// caller owns the descriptor.
unique_fd SharedBuffer(const std::vector<uint8_t>& bytes) {
  unique_fd fd(memfd_create("ion", MFD_CLOEXEC));
  EXPECT_TRUE(fd.ok());
  EXPECT_TRUE(android::base::WriteFully(fd.get(), bytes.data(), bytes.size()));
  return fd;
}

// The co-processor's calibration of the rig the camera's scene is drawn through.
unique_fd Calibration() {
  return SharedBuffer(host::NirRigSosCalibrationBytes(host::DefaultNirStereoRig()));
}

// Plain descriptor numbers with no ownership: nothing here closes them, and -1 means not fetched.
struct Fds {
  int dot_left = -1, dot_right = -1, flood_left = -1, flood_right = -1;
};

// The checks are EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
// Both callers keep the frame in scope until the client call that uses the descriptors has
// returned.
Fds FrameFds(const NirFrame& frame) {
  Fds fds;
  EXPECT_TRUE(frame.dot_left.GetIonFd(&fds.dot_left));
  EXPECT_TRUE(frame.dot_right.GetIonFd(&fds.dot_right));
  EXPECT_TRUE(frame.flood_left.GetIonFd(&fds.flood_left));
  EXPECT_TRUE(frame.flood_right.GetIonFd(&fds.flood_right));
  return fds;
}

class CameraEndToEndTest : public ::testing::Test {
 protected:
  // Properties and the service manager are reset first, so nothing from an earlier test in the
  // process carries over. A failed ASSERT here skips the test body, but TearDown still runs.
  void SetUp() override {
    host::ClearProperties();
    host::SetSystemProperty("ro.debuggable", "1");
    host::SetSystemProperty("vendor.pelorin.use_secure_camera", "false");
    host::binder::ResetServiceManager();
    ASSERT_TRUE(manager_.Start());
    tree_ = host::CoprocessorDeviceTree::Create();
    ASSERT_NE(tree_, nullptr);
    host::SimulatedCoprocessorOptions options = tree_->Options();
    // The callback reaches manager_ through this each time it is called. That holds because
    // manager_ is declared before sim_ and so is destroyed after it.
    options.access_grant = [this] { return manager_.Grant(); };
    sim_ = std::make_unique<host::SimulatedCoprocessor>(options);
    nimbra::NimbraAuthenticatorOptions client_options;
    client_options.driver_path = tree_->DriverPath();
    client_options.firmware = tree_->LoaderOptions();
    authenticator_ = std::make_unique<nimbra::NimbraAuthenticatorImpl>(sim_->CreateDriverAdapter(),
                                                                       client_options);
    rig_->SetClock(host::camera::CameraRig::Clock::kRealTime, 4.0);
  }

  void TearDown() override {
    // The client goes first, while the simulator and the manager it talks to still exist, and the
    // flush then handles the notifications with the client already gone.
    authenticator_.reset();
    host::binder::FlushDeathNotifications();
    host::ClearProperties();
  }

  // The scene starts again from its defaults on each call, so nothing set for an earlier face
  // lingers. It is also kept in scene_ for CaptureScene() to compare with.
  void Face(uint32_t identity, float pan, float tilt, uint32_t session, bool present = true) {
    host::NirScene& scene = scene_;
    scene = host::NirScene();
    scene.identity = identity;
    scene.pan = pan;
    scene.tilt = tilt;
    scene.session = session;
    scene.face_present = present;
    rig_->SetScene(scene);
  }

  NirFrame Capture() {
    Debug debug("e2e");
    return camera_.CaptureFrame(&debug);
  }

  // A frame of the scene set last: sets queued before the change still show the one before.
  NirFrame CaptureScene() {
    host::NirImageSet expected;
    // The expected picture is drawn directly, without the camera. The comparison below is byte for
    // byte, so it depends on the same scene giving identical pixels on both routes.
    EXPECT_TRUE(host::RenderNirImageSet(scene_, &expected));
    for (int i = 0; i < 20; ++i) {
      NirFrame frame = Capture();
      int fd = -1;
      // A failed capture is returned at once instead of retried, so the caller's status check sees
      // the camera's own error.
      if (!frame.Success() || !frame.flood_left.GetIonFd(&fd)) return frame;
      std::vector<uint8_t> bytes(host::kNirImageSize);
      // Reading at offset 0 leaves the descriptor's position alone. A short read counts as no
      // match, and only the left flood image is compared.
      if (pread(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()) &&
          bytes == expected.flood_left) {
        return frame;
      }
    }
    ADD_FAILURE() << "the scene never reached the camera";
    return NirFrame::FromStatus(NirFrame::kFrameCameraError);
  }

  // The verification token carries the same operation id that is passed as an argument. The MAC is
  // computed from the token's challenge and timestamp, so both must be filled in before it.
  PelorinResult Authenticate(int8_t profile, uint64_t timestamp) {
    const NirFrame frame = CaptureScene();
    EXPECT_EQ(frame.status, NirFrame::kFrameSuccess);
    const Fds fds = FrameFds(frame);
    NimbraAuthenticator::VerificationToken token;
    token.challenge = kOperationId;
    token.timestamp = timestamp;
    token.securityLevel = android::hardware::keymaster::V4_0::SecurityLevel::TRUSTED_ENVIRONMENT;
    const auto mac = sim_->VerificationMac(token.challenge, token.timestamp, 1);
    token.mac = std::vector<uint8_t>(mac.begin(), mac.end());
    return authenticator_->Authenticate(fds.dot_left, fds.dot_right, fds.flood_left, fds.flood_right, profile,
                                        calibration_.get(), auxiliary_.get(), 16, kOperationId, token);
  }

  // Members are destroyed in reverse order, so the rig, declared first, outlives the camera that
  // captures from it.
  host::camera::ScopedCameraRig rig_;
  sim::PelorinManager manager_;
  std::unique_ptr<host::CoprocessorDeviceTree> tree_;
  std::unique_ptr<host::SimulatedCoprocessor> sim_;
  std::unique_ptr<NimbraAuthenticator> authenticator_;
  LogicalCamera camera_;
  host::NirScene scene_;
  const unique_fd calibration_ = Calibration();
  const unique_fd auxiliary_ = SharedBuffer(std::vector<uint8_t>(4096, 0));
};

TEST_F(CameraEndToEndTest, EnrollAndUnlockTheFaceInFrontOfTheCamera) {
  constexpr uint32_t kEnrolledFace = 31337;
  constexpr uint32_t kOtherFace = 99;

  ASSERT_TRUE(authenticator_->Initialize(nimbra::PelorinFeatures()).get());
  ASSERT_EQ(authenticator_->Clear(1).status, nimbra::kStatusOk);
  const PelorinResult challenge = authenticator_->GenerateChallenge();
  ASSERT_TRUE(challenge.challenge.has_value());
  // One token, minted for the challenge just issued, serves all five steps and the completion.
  const NimbraAuthenticator::Hat hat(sim_->MintHardwareAuthToken(kSecureUserId, *challenge.challenge));
  ASSERT_TRUE(camera_.Open(CameraFramerate::k30Fps));
  std::vector<int16_t> embeddings;
  uint32_t session = 1;
  // The first element spells out the pair type so the braced ones can follow it. The sessions run
  // from 1 to 5, one per pose, and the unlocks use 40 and up so that none repeats.
  for (const auto& [pan, tilt] : {std::pair{0, 0}, {15, 0}, {-15, 0}, {0, 12}, {0, -12}}) {
    Face(kEnrolledFace, pan, tilt, session++);
    NirFrame frame = CaptureScene();
    ASSERT_EQ(frame.status, NirFrame::kFrameSuccess);
    const Fds fds = FrameFds(frame);
    nimbra::PelorinPose pose;
    const PelorinResult step = authenticator_->Enroll(fds.dot_left, fds.dot_right, fds.flood_left,
                                                      fds.flood_right, &pose, calibration_.get(), hat);
    ASSERT_EQ(step.status, nimbra::kStatusOk);
    // Pan comes back with its sign flipped and tilt does not: a scene pan of 15 is reported as
    // -15, while a tilt of 12 stays 12.
    EXPECT_EQ(pose.pan, -pan);
    EXPECT_EQ(pose.tilt, tilt);
    embeddings.push_back(pose.embedding_id);
  }
  // The camera is closed here because it is opened again below at another frame rate.
  camera_.Close();
  const PelorinResult enrolled = authenticator_->CompleteEnrollment(embeddings, hat);
  ASSERT_EQ(enrolled.status, nimbra::kStatusOk);
  const int8_t profile = *enrolled.profile_id;
  // The profile has to outlast this release: the unlocks below use its id after a new
  // Initialize().
  ASSERT_TRUE(authenticator_->Release().get());

  ASSERT_TRUE(authenticator_->Initialize(nimbra::PelorinFeatures()).get());
  ASSERT_TRUE(camera_.Open(CameraFramerate::k60Fps));
  // A pose that was not among the five enrolled ones, so acceptance does not rest on an identical
  // picture.
  Face(kEnrolledFace, 4, -3, 40);
  const PelorinResult accepted = Authenticate(profile, 5040);
  ASSERT_EQ(accepted.status, nimbra::kStatusOk);
  ASSERT_TRUE(accepted.auth_token.has_value());
  EXPECT_TRUE(sim_->VerifyHardwareAuthToken(
      std::vector<uint8_t>(accepted.auth_token->begin(), accepted.auth_token->end())));

  // Pose and profile match the accepted attempt; only the identity and session differ, so the
  // rejection comes down to the face.
  Face(kOtherFace, 4, -3, 41);
  EXPECT_EQ(Authenticate(profile, 5041).status, nimbra::kStatusRejected);

  // With nobody in view the test only demands that the attempt does not succeed, and leaves the
  // exact status open.
  Face(kEnrolledFace, 0, 0, 42, /*present=*/false);
  EXPECT_NE(Authenticate(profile, 5042).status, nimbra::kStatusOk);
  camera_.Close();
  ASSERT_TRUE(authenticator_->Release().get());
}

}  // namespace
