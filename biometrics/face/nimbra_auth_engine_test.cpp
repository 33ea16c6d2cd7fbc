// The engine over the real co-processor client on the simulated device: the co-processor reads
// the frames through their descriptors, keeps the profiles, counts failures and signs its tokens;
// the device's keymaster answers the verification and its gatekeeper mints and checks the tokens.
// A few mappings that the real client cannot produce run against a scripted authenticator.

#include "biometrics/face/nimbra_auth_engine.h"

#include <android-base/file.h>
#include <android-base/unique_fd.h>
#include <gtest/gtest.h>
#include <host/hardware_buffer.h>
#include <host/hidl.h>
#include <host/log_capture.h>
#include <host/properties.h>
#include <sys/mman.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "biometrics/face/debug/debug.h"
#include "biometrics/face/hardware/image_proxy.h"
#include "biometrics/face/hardware/stereo_calibration.h"
#include "device/image_sets.h"
#include "device/simulated_device.h"
#include "sim/nir_images/nir_images.h"

namespace android {
namespace biometrics {
namespace face {
namespace {

using namespace std::chrono_literals;
using ::android::base::unique_fd;
using ::android::hardware::hidl_vec;
using ::android::hardware::biometrics::face::V1_0::FaceAcquiredInfo;
using ::android::hardware::biometrics::face::V1_0::FaceError;
using ::android::hardware::biometrics::face::V1_0::Feature;
using ::android::hardware::keymaster::V4_0::ErrorCode;
using ::android::hardware::keymaster::V4_0::HardwareAuthToken;
using ::host::CoprocessorFault;
using ::host::FakeKeymasterDevice;
using ::host::SimulatedGatekeeper;
using ImageBuffer = ImageProxy::ImageBuffer;

// The gatekeeper mints password tokens for this user, and the unlock token must name the same
// user. One more than this value serves as the wrong user when the token check is probed.
constexpr uint64_t kSecureUserId = 0x5EC0DE0001ull;
// Passed to Authenticate as the challenge of the attempt. The signed token has to carry it back,
// so a check against this value plus one must fail.
constexpr uint64_t kOperationId = 0xfeedface01ull;
constexpr uint32_t kEnrolledFace = 4242;
// A face that is never enrolled, so matching it against a profile gives a mismatch and counts
// towards the lockout.
constexpr uint32_t kOtherFace = 777;

// The session defaults to 2 while enrollment renders with session 1, so an unlock is normally
// tried on frames rendered with another session than the enrolled ones.
host::NirScene Scene(uint32_t identity, float pan = 0, float tilt = 0, uint32_t session = 2) {
  host::NirScene scene;
  scene.identity = identity;
  scene.pan = pan;
  scene.tilt = tilt;
  scene.session = session;
  return scene;
}

// The frame built from these images outlives the rendered set, so the pixels are copied into the
// image instead of being referenced. Zero degrees keeps the orientation the renderer produced.
ImageProxy Image(std::vector<uint8_t> bytes) {
  return ImageProxy(ImageBuffer::CopyFromAndRotate(
      bytes.data(), host::kNirImageWidth, host::kNirImageHeight,
      ::intelligence::torvane::trust::bressin::RotationAngleDegrees::kDegrees0));
}

// A frame set as the camera delivers it: four images backed by hardware buffers.
NirFrame Capture(const host::NirScene& scene) {
  // EXPECT is used because a function that returns a value cannot contain a fatal ASSERT. After a
  // rendering failure the test is marked failed but runs on with whatever the set holds.
  host::NirImageSet set;
  EXPECT_TRUE(host::RenderNirImageSet(scene, &set));
  NirFrame frame;
  frame.dot_left = Image(set.dot_left);
  frame.dot_right = Image(set.dot_right);
  frame.flood_left = Image(set.flood_left);
  frame.flood_right = Image(set.flood_right);
  frame.status = NirFrame::kFrameSuccess;
  return frame;
}

// The co-processor's next answer to `op`: a refusal of the driver with `error_number`, or the
// firmware's result byte or error word.
CoprocessorFault Fault(uint8_t op, int error_number, std::optional<uint8_t> result_byte,
                       std::optional<int32_t> error_word) {
  // An error number of 0 means that the driver itself does not refuse. Fault(kOpAuthenticate, 0,
  // 19, nullopt) lets the request through and overrides the result byte, while
  // Fault(kOpGetUserInfo, EIO, nullopt, nullopt) makes the driver fail the call.
  CoprocessorFault fault;
  fault.request = host::kPelorinIocStart;
  fault.op_code = op;
  fault.error_number = error_number;
  fault.result_byte = result_byte;
  fault.error_word = error_word;
  return fault;
}

// The rig calibration after an auto-calibration moved its cameras a little.
_calibration RecalibratedRig() {
  _calibration calibration = host::device::RigCalibrationRecord();
  // One intrinsic and one extrinsic value change, so the record differs from the rig's in both its
  // serialized forms. The failed-update test asserts this for the co-processor form before it
  // relies on it.
  calibration.intrinsics[0].fx += 1.5;
  calibration.extrinsics[1].translation[0] += 0.0004;
  return calibration;
}

// Gives the expected value for LastCalibrationReceived. The record is converted to the
// co-processor's structure and the bytes of that object are copied out, so a comparison covers the
// whole structure and not selected fields.
std::vector<uint8_t> SosBytes(const _calibration& calibration) {
  const SOSCalibration sos = StereoCalibration::FromCalibrationStruct(&calibration).AsSOSCalibration();
  const auto* bytes = reinterpret_cast<const uint8_t*>(&sos);
  return std::vector<uint8_t>(bytes, bytes + sizeof(sos));
}

// Gives the expected value for the two calibration fields of a debug entry, which hold the proto
// serialization and not the structure that SosBytes returns.
std::string ProtoBytes(const _calibration& calibration) {
  std::vector<char> bytes;
  EXPECT_TRUE(StereoCalibration::FromCalibrationStruct(&calibration).SerializeAsProtoBytes(&bytes));
  return std::string(bytes.begin(), bytes.end());
}

// Runs the engine against a freshly booted simulated device in each test. Requests go in through
// the engine, and the tests check both the engine's answer and what the simulated co-processor,
// keymaster and gatekeeper recorded.
class NimbraAuthEngineTest : public ::testing::Test {
 protected:
  // The device has to be up before the engine is made, because the engine's authenticator is
  // created by the device. A fatal failure here makes the framework skip the test body, so no test
  // runs on a null device.
  void SetUp() override {
    std::string error;
    device_ = host::device::SimulatedDevice::Boot(host::device::DeviceOptions(), &error);
    ASSERT_NE(device_, nullptr) << error;
    engine_ = MakeEngine();
    auxiliary_.reset(memfd_create("autocal_payload", MFD_CLOEXEC));
    ASSERT_TRUE(auxiliary_.ok());
    // A new memory file is empty, so it is given a size of 4096 bytes before its descriptor is
    // handed to authentications as the auxiliary one.
    ASSERT_EQ(ftruncate(auxiliary_.get(), 4096), 0);
  }

  // The engine goes first because its authenticator came from the device. Injected buffer failures
  // are global state outside the device, so they are cleared here or an unused one would hit an
  // allocation in the next test.
  void TearDown() override {
    engine_.reset();
    device_.reset();
    host::ClearHardwareBufferFailures();
  }

  // Every engine made here starts without a calibration and uninitialized, so a test that replaces
  // engine_ has to call CalibrateAndBringUp afterwards. The timeout is a parameter so that a test
  // of a silent keymaster need not wait the full default.
  std::unique_ptr<NimbraAuthEngine> MakeEngine(
      std::chrono::milliseconds timeout = NimbraAuthEngine::kAuthorizationTimeout) {
    return std::make_unique<NimbraAuthEngine>(device_->CreateAuthenticator(), timeout);
  }

  host::SimulatedCoprocessor& sim() { return device_->coprocessor(); }

  // The calibration the service loads at start-up, then the bring-up of an operation.
  void CalibrateAndBringUp() {
    // Passing true makes the record the factory calibration as well as the one in use; a later
    // update with false replaces the one in use alone. A failed ASSERT leaves just this helper,
    // and the calling test continues.
    ASSERT_TRUE(engine_->UpdateCalibration(host::device::RigCalibrationRecord(), true));
    ASSERT_TRUE(engine_->Initialize().get());
  }

  // Each call requests a new challenge and mints a password token over it, so call it when the
  // token is needed. If the challenge fails, the failure is recorded and 0 is used instead, which
  // avoids reading a challenge from a failed result.
  hidl_vec<uint8_t> Hat() {
    const GenerateChallengeResult challenge = engine_->GenerateChallenge();
    EXPECT_TRUE(challenge.IsOk());
    return hidl_vec<uint8_t>(
        device_->gatekeeper().MintPasswordToken(kSecureUserId, challenge.IsOk() ? challenge.Challenge() : 0));
  }

  // The enroll body's transaction over five poses; returns the profile id.
  int8_t EnrollFace(uint32_t identity) {
    // One token authorizes the whole transaction: the same hat is passed to the begin call, to
    // each of the five steps and to the completion.
    const hidl_vec<uint8_t> hat = Hat();
    EXPECT_TRUE(engine_->BeginEnrollment(hat));
    std::vector<int16_t> ids;
    Debug debug("enroll");
    // The first element spells out std::pair because the list takes its element type from it; the
    // plain braces that follow could not be deduced on their own.
    for (const auto& [pan, tilt] : {std::pair{0, 0}, {15, 0}, {-15, 0}, {0, 10}, {0, -10}}) {
      NirFrame frame = Capture(Scene(identity, pan, tilt, 1));
      const AddEnrollmentResult step = engine_->AddEnrollment(frame, &debug, hat);
      EXPECT_FALSE(step.IsHardError());
      EXPECT_FALSE(step.IsSoftError());
      // The ids are gathered in capture order and handed over together, since the completion is
      // told which embeddings make up the profile.
      ids.push_back(step.GetEmbeddingId());
    }
    const CompleteEnrollmentResult done = engine_->CompleteEnrollment(ids, hat);
    EXPECT_TRUE(done.IsOk());
    // Returns 0 when the completion failed, so that profile_id is not read from an error result.
    // The EXPECT above has already marked the test as failed by then.
    return done.IsOk() ? done.profile_id() : 0;
  }

  // One attempt as the authenticate body makes it.
  AuthenticateResult Authenticate(int8_t profile, const host::NirScene& scene,
                                  std::shared_future<VerifyAuthorizationResult>& token,
                                  NimbraAuthEngine* engine = nullptr) {
    // The token is taken by reference because the engine fills it in when the caller passes one
    // without a state. The frame and the debug object live for just this one attempt.
    NirFrame frame = Capture(scene);
    Debug debug("authenticate");
    return (engine != nullptr ? engine : engine_.get())
        ->Authenticate(profile, frame, auxiliary_.get(), 16ms, kOperationId, &debug, token);
  }
  AuthenticateResult Authenticate(int8_t profile, uint32_t identity, uint32_t session = 2) {
    // The keymaster verification is started before the frame is rendered, as a service would
    // overlap it with the camera start. A test that scripts the keymaster must therefore do so
    // before calling this overload.
    std::shared_future<VerifyAuthorizationResult> token = engine_->AuthorizeAuthentication();
    return Authenticate(profile, Scene(identity, 3, -2, session), token);
  }

  // Start requests of `op` the co-processor received.
  size_t Starts(uint8_t op) const {
    // Counts over everything received since the device booted or the record was last cleared.
    // Tests take the count before and after an attempt, and an unchanged value shows that the
    // attempt never reached the co-processor.
    size_t count = 0;
    for (const host::ReceivedRequest& request : device_->coprocessor().Received()) {
      count += request.request == host::kPelorinIocStart && request.start.op_code == op;
    }
    return count;
  }
  std::vector<uint8_t> LastCalibrationReceived() const {
    // Each matching request overwrites the previous one, so the newest authentication wins. The
    // result stays empty when no authentication was started.
    std::vector<uint8_t> calibration;
    for (const host::ReceivedRequest& request : device_->coprocessor().Received()) {
      if (request.request == host::kPelorinIocStart && request.start.op_code == host::kOpAuthenticate) {
        calibration = request.calibration;
      }
    }
    return calibration;
  }

  // Declared before the engine so that it is destroyed after it, which keeps the order right even
  // where TearDown does not reset them.
  std::unique_ptr<host::device::SimulatedDevice> device_;
  std::unique_ptr<NimbraAuthEngine> engine_;
  unique_fd auxiliary_;
};

TEST_F(NimbraAuthEngineTest, EnrollsAndUnlocksWithATokenTheKeymasterAccepts) {
  CalibrateAndBringUp();

  const GenerateChallengeResult challenge = engine_->GenerateChallenge();
  ASSERT_TRUE(challenge.IsOk());
  // The co-processor keeps the challenge and the engine passes it on unchanged, so both sides must
  // show the same value before a token is minted over it.
  EXPECT_EQ(sim().OutstandingChallenge(), challenge.Challenge());
  const hidl_vec<uint8_t> hat(
      device_->gatekeeper().MintPasswordToken(kSecureUserId, challenge.Challenge()));
  {
    host::ScopedLogCapture log;
    // The token has the full 69 bytes, so it is refused for its content and not for its length.
    // The real token is still accepted right after, so the refusal does not use up the outstanding
    // challenge.
    EXPECT_FALSE(engine_->BeginEnrollment(hidl_vec<uint8_t>(std::vector<uint8_t>(69, 0))));
    EXPECT_TRUE(log.Contains("The provided HAT is invalid"));
  }
  ASSERT_TRUE(engine_->BeginEnrollment(hat));

  std::vector<int16_t> ids;
  Debug debug("enroll");
  // The last pose turns both axes at once, so the pan and tilt conversions are also checked
  // together on one frame.
  for (const auto& [pan, tilt] : {std::pair{0, 0}, {15, 0}, {-15, 0}, {0, 10}, {-10, -5}}) {
    const host::NirScene scene = Scene(kEnrolledFace, pan, tilt, 1);
    NirFrame frame = Capture(scene);
    const AddEnrollmentResult step = engine_->AddEnrollment(frame, &debug, hat);
    ASSERT_FALSE(step.IsHardError());
    ASSERT_FALSE(step.IsSoftError());
    EXPECT_TRUE(step.HasDebugHandle());
    // The co-processor reports the pan the other way round; the engine gives the head's pose.
    const host::NirPose pose = host::ExpectedPose(scene);
    EXPECT_EQ(step.GetPan(), static_cast<float>(pose.pan)) << pan;
    EXPECT_EQ(step.GetTilt(), static_cast<float>(pose.tilt)) << tilt;
    ids.push_back(step.GetEmbeddingId());
  }
  const CompleteEnrollmentResult done = engine_->CompleteEnrollment(ids, hat);
  ASSERT_TRUE(done.IsOk());
  // Reads the profile straight from the simulated co-processor, so the ids the engine returned are
  // compared with what was really stored and not with the engine's own view.
  const host::ProfileSnapshot profile = sim().GetProfile(done.profile_id());
  EXPECT_TRUE(profile.enrolled);
  EXPECT_EQ(profile.secure_user_id, kSecureUserId);
  EXPECT_EQ(done.authenticator_id(), profile.authenticator_id);
  EXPECT_EQ(done.embedding_version(), 2);

  const AuthenticateResult accepted = Authenticate(done.profile_id(), kEnrolledFace);
  ASSERT_TRUE(accepted.IsAuthenticated());
  EXPECT_TRUE(accepted.HasDebugHandle());
  const std::vector<uint8_t> token = accepted.GetToken();
  // Three things must hold for kValid: the signature, the challenge and the user. The two checks
  // that follow change one of the last two at a time.
  EXPECT_EQ(device_->gatekeeper().CheckUnlockToken(token, kOperationId, kSecureUserId),
            SimulatedGatekeeper::TokenCheck::kValid);
  // The check is real: the same token does not unlock another operation or user.
  EXPECT_EQ(device_->gatekeeper().CheckUnlockToken(token, kOperationId + 1, kSecureUserId),
            SimulatedGatekeeper::TokenCheck::kWrongChallenge);
  EXPECT_EQ(device_->gatekeeper().CheckUnlockToken(token, kOperationId, kSecureUserId + 1),
            SimulatedGatekeeper::TokenCheck::kWrongUser);
  // The co-processor read the rig's calibration through the engine's buffer.
  EXPECT_EQ(LastCalibrationReceived(), SosBytes(host::device::RigCalibrationRecord()));

  const AuthenticateResult rejected = Authenticate(done.profile_id(), kOtherFace);
  // A face that does not match is not an error. The result is OK without being authenticated and
  // its token is empty, so IsOk alone must never be read as an unlock.
  EXPECT_TRUE(rejected.IsOk());
  EXPECT_FALSE(rejected.IsAuthenticated());
  EXPECT_EQ(rejected.GetToken().size(), 0u);

  EXPECT_TRUE(engine_->Release().get());
}

TEST_F(NimbraAuthEngineTest, LockoutsCountedByTheCoprocessor) {
  CalibrateAndBringUp();
  const int8_t profile = EnrollFace(kEnrolledFace);
  ASSERT_EQ(profile, 1);

  // Five failures lock for 30 s, twenty for good; a locked profile is refused uncounted.
  uint32_t failures = 0;
  // Each pass makes one counted failure. Failures 5, 10 and 15 hit the 30 second branch, 20 is
  // permanent and the rest are plain rejections. Since 20 is also a multiple of 5, the permanent
  // case is tested first.
  while (failures < 20) {
    const AuthenticateResult result = Authenticate(profile, kOtherFace);
    ++failures;
    if (failures == 20) {
      ASSERT_TRUE(result.IsHardError());
      EXPECT_EQ(result.GetHardError(), FaceError::LOCKOUT_PERMANENT);
      // This is the largest 64-bit value, which the engine reports for a permanent lockout in
      // place of a number of seconds.
      EXPECT_EQ(result.GetLockoutDuration(), 18446744073709551615ull);
    } else if (failures % 5 == 0) {
      ASSERT_TRUE(result.IsHardError()) << failures;
      EXPECT_EQ(result.GetHardError(), FaceError::LOCKOUT);
      EXPECT_EQ(result.GetLockoutDuration(), 30u);
      // Ten of the thirty seconds pass, so the refusal below must report 20. The later 20 seconds
      // end the lockout exactly, so the next pass is counted again.
      sim().AdvanceTime(10s);
      // Refused while locked: the remaining time.
      const AuthenticateResult refused = Authenticate(profile, kEnrolledFace);
      // Even the enrolled face is refused while the lock holds. If this attempt were counted, the
      // later lockouts would arrive earlier than the failure count expects.
      ASSERT_TRUE(refused.IsHardError());
      EXPECT_EQ(refused.GetHardError(), FaceError::LOCKOUT);
      EXPECT_EQ(refused.GetLockoutDuration(), 20u);
      sim().AdvanceTime(20s);
    } else {
      ASSERT_TRUE(result.IsOk()) << failures;
      EXPECT_FALSE(result.IsAuthenticated());
    }
  }
  // No waiting is tried here: a permanent lockout has no remaining time to run down, and the reset
  // with a valid token below is what ends it.
  const AuthenticateResult refused = Authenticate(profile, kEnrolledFace);
  ASSERT_TRUE(refused.IsHardError());
  EXPECT_EQ(refused.GetHardError(), FaceError::LOCKOUT_PERMANENT);

  EXPECT_FALSE(engine_->ResetLockout(profile, hidl_vec<uint8_t>(std::vector<uint8_t>(69, 0))));
  EXPECT_TRUE(engine_->ResetLockout(profile, Hat()));
  // Simulated time has not moved since the permanent lockout, so this success comes from the reset
  // alone.
  EXPECT_TRUE(Authenticate(profile, kEnrolledFace).IsAuthenticated());
}

TEST_F(NimbraAuthEngineTest, LockoutWithoutADurationIsNotALockoutOfZeroSeconds) {
  CalibrateAndBringUp();
  const int8_t profile = EnrollFace(kEnrolledFace);
  // The lockout query that follows the fifth failure fails: a plain rejection.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(Authenticate(profile, kOtherFace).IsOk());
  // The fault targets the user info request and not the authentication, so the co-processor still
  // judges the face and counts it. It is scripted twice because each scripted fault is used up by
  // one matching request.
  const CoprocessorFault query_fails = Fault(host::kOpGetUserInfo, EIO, std::nullopt, std::nullopt);
  sim().ScriptFault(query_fails);
  const AuthenticateResult fifth = Authenticate(profile, kOtherFace);
  // Without a duration the engine cannot tell that this failure caused a lockout, so the caller
  // sees an ordinary mismatch. The next check shows that the co-processor did lock the profile for
  // 30 seconds all the same.
  EXPECT_TRUE(fifth.IsOk());
  EXPECT_FALSE(fifth.IsAuthenticated());
  EXPECT_EQ(sim().GetProfile(profile).lockout_remaining_seconds, 30u);

  // Refused as locked out, and the duration cannot be read: an error, not a lockout of 0 s
  // (which would tell the framework the lockout is over).
  sim().ScriptFault(query_fails);
  host::ScopedLogCapture log;
  const AuthenticateResult refused = Authenticate(profile, kEnrolledFace);
  ASSERT_TRUE(refused.IsHardError());
  EXPECT_EQ(refused.GetHardError(), FaceError::UNABLE_TO_PROCESS);
  EXPECT_TRUE(refused.HasDebugHandle());
  EXPECT_TRUE(log.Contains("Locked out without a lockout duration"));
  // Shows that the fault was consumed, which means the engine really asked for the duration and
  // did not fail for another reason.
  EXPECT_EQ(sim().PendingFaults(), 0u);

  // With the query answering again the lockout is reported with its time.
  const AuthenticateResult again = Authenticate(profile, kEnrolledFace);
  ASSERT_TRUE(again.IsHardError());
  EXPECT_EQ(again.GetHardError(), FaceError::LOCKOUT);
  // Still the full 30 seconds, because simulated time moves only when a test advances it.
  EXPECT_EQ(again.GetLockoutDuration(), 30u);
}

TEST_F(NimbraAuthEngineTest, FrameGuidanceAndFailuresFromTheCoprocessor) {
  CalibrateAndBringUp();
  const int8_t profile = EnrollFace(kEnrolledFace);

  host::NirScene dark = Scene(kEnrolledFace);
  dark.exposure = 0.35f;
  host::NirScene empty = Scene(kEnrolledFace);
  empty.face_present = false;
  host::NirScene closed_eyes = Scene(kEnrolledFace);
  closed_eyes.eyes_open = false;
  // Soft and hard are never both set, and neither means a plain rejection. Compare with the
  // enrollment table: result byte 19 is a rejection here but guidance there, and error word -50 is
  // UNABLE_TO_PROCESS here but TIMEOUT there.
  const struct {
    const char* name;
    host::NirScene scene;
    std::optional<CoprocessorFault> fault;
    std::optional<FaceAcquiredInfo> soft;  // else a rejection or the hard error below
    std::optional<FaceError> hard;
  } kCases[] = {
      {"too dark", dark, std::nullopt, FaceAcquiredInfo::TOO_DARK, std::nullopt},
      {"no face", empty, std::nullopt, FaceAcquiredInfo::NOT_DETECTED, std::nullopt},
      {"eyes closed", closed_eyes, std::nullopt, FaceAcquiredInfo::POOR_GAZE, std::nullopt},
      {"obscured face is a rejection", Scene(kEnrolledFace),
       Fault(host::kOpAuthenticate, 0, 19, std::nullopt),
       std::nullopt, std::nullopt},
      {"recalibration required", Scene(kEnrolledFace),
       Fault(host::kOpAuthenticate, 0, std::nullopt, -35),
       FaceAcquiredInfo::RECALIBRATE, std::nullopt},
      {"workload error", Scene(kEnrolledFace),
       Fault(host::kOpAuthenticate, 0, 22, std::nullopt),
       std::nullopt, FaceError::UNABLE_TO_PROCESS},
      {"co-processor timeout", Scene(kEnrolledFace),
       Fault(host::kOpAuthenticate, 0, std::nullopt, -50),
       std::nullopt, FaceError::UNABLE_TO_PROCESS},
      {"driver refuses", Scene(kEnrolledFace),
       Fault(host::kOpAuthenticate, EIO, std::nullopt, std::nullopt),
       std::nullopt, FaceError::UNABLE_TO_PROCESS},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Scripted right before the attempt, after the enrollment has finished, so the fault can only
    // meet this case's own authentication.
    if (c.fault.has_value()) sim().ScriptFault(*c.fault);
    std::shared_future<VerifyAuthorizationResult> token = engine_->AuthorizeAuthentication();
    const AuthenticateResult result = Authenticate(profile, c.scene, token);
    // Whatever the kind of failure, no case may look authenticated or hand out token bytes.
    EXPECT_FALSE(result.IsAuthenticated());
    EXPECT_EQ(result.GetToken().size(), 0u);
    if (c.soft.has_value()) {
      ASSERT_TRUE(result.IsSoftError());
      EXPECT_EQ(result.GetSoftError(), *c.soft);
    } else if (c.hard.has_value()) {
      ASSERT_TRUE(result.IsHardError());
      EXPECT_EQ(result.GetHardError(), *c.hard);
    } else {
      EXPECT_TRUE(result.IsOk());
    }
    // A fault left over would strike the next case and make it fail for the wrong reason, so each
    // case has to use up its own.
    EXPECT_EQ(sim().PendingFaults(), 0u);
  }
}

TEST_F(NimbraAuthEngineTest, EnrollmentStepsAndCompletionFailures) {
  CalibrateAndBringUp();
  const hidl_vec<uint8_t> hat = Hat();
  ASSERT_TRUE(engine_->BeginEnrollment(hat));
  Debug debug("enroll");

  host::NirScene dark = Scene(kEnrolledFace, 0, 0, 1);
  dark.exposure = 0.35f;
  // All cases run inside one open enrollment with the same token. A failed step must not end the
  // transaction, since the same hat adds a good embedding and completes further down.
  const struct {
    const char* name;
    host::NirScene scene;
    std::optional<CoprocessorFault> fault;
    std::optional<FaceAcquiredInfo> soft;
    std::optional<FaceError> hard;
  } kCases[] = {
      {"too dark", dark, std::nullopt, FaceAcquiredInfo::TOO_DARK, std::nullopt},
      {"obscured is guidance here", Scene(kEnrolledFace),
       Fault(host::kOpEnroll, 0, 19, std::nullopt),
       FaceAcquiredInfo::FACE_OBSCURED, std::nullopt},
      {"co-processor timeout", Scene(kEnrolledFace),
       Fault(host::kOpEnroll, 0, std::nullopt, -50),
       std::nullopt, FaceError::TIMEOUT},
      {"workload error", Scene(kEnrolledFace),
       Fault(host::kOpEnroll, 0, 22, std::nullopt),
       std::nullopt, FaceError::UNABLE_TO_PROCESS},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.fault.has_value()) sim().ScriptFault(*c.fault);
    NirFrame frame = Capture(c.scene);
    const AddEnrollmentResult step = engine_->AddEnrollment(frame, &debug, hat);
    if (c.soft.has_value()) {
      ASSERT_TRUE(step.IsSoftError());
      EXPECT_EQ(step.GetSoftError(), *c.soft);
      // A step that gave no embedding returns -1, for guidance and for hard errors alike, so the
      // value can be told apart from a collected id.
      EXPECT_EQ(step.GetEmbeddingId(), -1);
      // The handle is required just where the co-processor evaluated the frame by itself; the case
      // with an overridden result byte is not held to it.
      if (!c.fault.has_value()) {
        EXPECT_TRUE(step.HasDebugHandle());
      }
      // The request for smudge detection follows the obscured result alone, so a dark frame must
      // not ask for it.
      EXPECT_EQ(step.ShouldRunSmudgeDetection(), *c.soft == FaceAcquiredInfo::FACE_OBSCURED);
    } else {
      ASSERT_TRUE(step.IsHardError());
      EXPECT_EQ(step.GetHardError(), *c.hard);
      // Unlike a failed authentication, which can still carry a handle, a hard error while
      // enrolling comes back without one in both cases of the table.
      EXPECT_FALSE(step.HasDebugHandle());
      EXPECT_EQ(step.GetEmbeddingId(), -1);
    }
  }

  // Nothing collected yet: the co-processor refuses the completion.
  EXPECT_EQ(engine_->CompleteEnrollment({}, hat).GetHardError(), FaceError::UNABLE_TO_PROCESS);
  NirFrame frame = Capture(Scene(kEnrolledFace, 0, 0, 1));
  const AddEnrollmentResult step = engine_->AddEnrollment(frame, &debug, hat);
  ASSERT_FALSE(step.IsHardError());
  // A completion that fails for lack of space leaves the enrollment open. The last call of this
  // test passes the same id and token again and succeeds.
  sim().ScriptFault(Fault(host::kOpCompleteEnrollment, 0, 16, std::nullopt));
  host::ScopedLogCapture log;
  EXPECT_EQ(engine_->CompleteEnrollment({step.GetEmbeddingId()}, hat).GetHardError(),
            FaceError::NO_SPACE);
  EXPECT_TRUE(log.Contains("There is no longer remaining space for a new user"));
  // A token for another challenge completes nothing.
  const hidl_vec<uint8_t> stale(device_->gatekeeper().MintPasswordToken(kSecureUserId, 1));
  // The token is minted by the real gatekeeper for the right user, and its challenge of 1 is the
  // part that differs. The refusal is therefore about the challenge and not about the signature.
  EXPECT_EQ(engine_->CompleteEnrollment({step.GetEmbeddingId()}, stale).GetHardError(),
            FaceError::UNABLE_TO_PROCESS);
  EXPECT_TRUE(engine_->CompleteEnrollment({step.GetEmbeddingId()}, hat).IsOk());
}

TEST_F(NimbraAuthEngineTest, KeymasterFailureEndsTheAttemptBeforeTheCoprocessor) {
  CalibrateAndBringUp();
  const int8_t profile = EnrollFace(kEnrolledFace);
  // The case without a script kills the service and nothing starts it again, so it has to stay the
  // last one.
  const struct {
    const char* name;
    std::optional<FakeKeymasterDevice::VerifyScript> script;  // none: the keymaster is gone
  } kCases[] = {
      {"error code", FakeKeymasterDevice::VerifyScript{false, ErrorCode::UNKNOWN_ERROR, {}, {}}},
      {"transport failure", FakeKeymasterDevice::VerifyScript{true, ErrorCode::OK, {}, {}}},
      {"no keymaster", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.script.has_value()) {
      device_->keymaster().ScriptVerifyAuthorization(*c.script);
    } else {
      ASSERT_TRUE(host::hidl::KillService(FakeKeymasterDevice::descriptor, "default"));
    }
    // Taken for each case anew because the count covers the whole test. Equality afterwards shows
    // that the engine gave up before it started the co-processor.
    const size_t before = Starts(host::kOpAuthenticate);
    host::ScopedLogCapture log;
    const AuthenticateResult result = Authenticate(profile, kEnrolledFace);
    ASSERT_TRUE(result.IsHardError());
    EXPECT_EQ(result.GetHardError(), FaceError::UNABLE_TO_PROCESS);
    // No attempt was made on the co-processor, so there is no session and attempt to point a
    // handle at.
    EXPECT_FALSE(result.HasDebugHandle());
    EXPECT_TRUE(log.Contains("Could not verify authorization."));
    EXPECT_EQ(Starts(host::kOpAuthenticate), before);
  }
}

TEST_F(NimbraAuthEngineTest, KeymasterThatDoesNotAnswerFailsTheAttemptInBoundedTime) {
  engine_ = MakeEngine(100ms);
  CalibrateAndBringUp();
  const int8_t profile = EnrollFace(kEnrolledFace);

  std::promise<void> answer;
  FakeKeymasterDevice::VerifyScript hang;
  hang.hold = answer.get_future().share();
  device_->keymaster().ScriptVerifyAuthorization(hang);
  std::shared_future<VerifyAuthorizationResult> token = engine_->AuthorizeAuthentication();

  const size_t before = Starts(host::kOpAuthenticate);
  host::ScopedLogCapture log;
  const AuthenticateResult result = Authenticate(profile, Scene(kEnrolledFace), token);
  ASSERT_TRUE(result.IsHardError());
  EXPECT_EQ(result.GetHardError(), FaceError::UNABLE_TO_PROCESS);
  EXPECT_TRUE(log.Contains("Could not verify authorization."));
  EXPECT_EQ(Starts(host::kOpAuthenticate), before);

  // Once the keymaster answers, the next attempt goes on with the same token.
  answer.set_value();
  EXPECT_TRUE(Authenticate(profile, Scene(kEnrolledFace), token).IsAuthenticated());

  // Letting go of a verification still in the keymaster returns at once: the operation that
  // gave up on it releases the co-processor and closes the camera without waiting for it.
  std::promise<void> late_answer;
  hang.hold = late_answer.get_future().share();
  device_->keymaster().ScriptVerifyAuthorization(hang);
  std::shared_future<VerifyAuthorizationResult> abandoned = engine_->AuthorizeAuthentication();
  std::future<void> dropped = std::async(std::launch::async, [held = std::move(abandoned)]() mutable {
    held = std::shared_future<VerifyAuthorizationResult>();
  });
  EXPECT_EQ(dropped.wait_for(1s), std::future_status::ready);
  late_answer.set_value();  // the late answer lands where nobody reads it
  dropped.wait();
}

TEST_F(NimbraAuthEngineTest, StartsTheVerificationItselfWhenTheCallerDidNot) {
  CalibrateAndBringUp();
  const int8_t profile = EnrollFace(kEnrolledFace);
  // A default shared future has no state. The engine sees that it is not valid, starts the
  // verification itself and stores the future in the caller's variable, where a later attempt can
  // reuse it.
  std::shared_future<VerifyAuthorizationResult> token;
  EXPECT_TRUE(Authenticate(profile, Scene(kEnrolledFace), token).IsAuthenticated());
  ASSERT_TRUE(token.valid());
  EXPECT_TRUE(token.get().IsOk());

  const std::vector<FakeKeymasterDevice::VerifyCall> calls = device_->keymaster().VerifyCalls();
  // Exactly one request may go out, and the fatal check also protects the indexing below. The
  // request carries challenge 0, no parameters and a default auth token.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].challenge, 0u);
  EXPECT_TRUE(calls[0].parameters.empty());
  EXPECT_EQ(calls[0].auth_token, HardwareAuthToken());
}

TEST_F(NimbraAuthEngineTest, NothingWithoutACalibration) {
  // Bringing up the co-processor does not need a calibration. Minting the token below works
  // without one as well, so the refusals come from the calibration check.
  ASSERT_TRUE(engine_->Initialize().get());
  host::ScopedLogCapture log;
  EXPECT_FALSE(engine_->BeginEnrollment(Hat()));
  // Left without a state on purpose: it stays invalid only if the engine checks the calibration
  // before it asks the keymaster.
  std::shared_future<VerifyAuthorizationResult> token;
  const AuthenticateResult result = Authenticate(1, Scene(kEnrolledFace), token);
  ASSERT_TRUE(result.IsHardError());
  EXPECT_EQ(result.GetHardError(), FaceError::UNABLE_TO_PROCESS);
  EXPECT_FALSE(result.HasDebugHandle());
  // One message comes from the enrollment and one from the authentication.
  EXPECT_EQ(log.Count("Calibration not present"), 2u);
  // The keymaster was not asked.
  EXPECT_FALSE(token.valid());
  EXPECT_TRUE(device_->keymaster().VerifyCalls().empty());
  EXPECT_EQ(Starts(host::kOpAuthenticate), 0u);

  // A first calibration whose buffer cannot be made leaves the engine without one.
  host::FailHardwareBufferCall(host::HardwareBufferCall::kAllocate, -ENOMEM);
  EXPECT_FALSE(engine_->UpdateCalibration(host::device::RigCalibrationRecord(), true));
  // The failed update must not mark a calibration as present, or this call would go on with a
  // buffer that was never filled.
  EXPECT_FALSE(engine_->BeginEnrollment(Hat()));
}

TEST_F(NimbraAuthEngineTest, FailedCalibrationUpdateKeepsTheCalibrationInUse) {
  CalibrateAndBringUp();
  const int8_t profile = EnrollFace(kEnrolledFace);
  const _calibration rig = host::device::RigCalibrationRecord();
  const _calibration recalibrated = RecalibratedRig();
  // If both records converted to the same bytes, the comparisons below would hold whichever
  // calibration was in use.
  ASSERT_NE(SosBytes(rig), SosBytes(recalibrated));

  // The failure applies to a single allocation and must be armed directly before the update,
  // because the images of a capture are hardware buffers too. The following capture and the second
  // update succeed without clearing it.
  host::FailHardwareBufferCall(host::HardwareBufferCall::kAllocate, -ENOMEM);
  EXPECT_FALSE(engine_->UpdateCalibration(recalibrated, false));
  AuthenticateResult result = Authenticate(profile, kEnrolledFace);
  ASSERT_TRUE(result.IsAuthenticated());
  EXPECT_EQ(LastCalibrationReceived(), SosBytes(rig));
  PelorinDebugEntry entry = engine_->GetDebugInfo(result.GetDebugHandle(), false);
  ASSERT_TRUE(entry.has_debug_data());
  // The record kept for debug output and the buffer sent to the co-processor must change together.
  // After a failed update both still show the rig, and not a mix of old and new.
  EXPECT_EQ(entry.debug_data().current_calibration(), ProtoBytes(rig));

  // With false the update replaces the calibration in use and leaves the factory one alone. The
  // debug entry below therefore has the rig in calibration and the new record in
  // current_calibration.
  EXPECT_TRUE(engine_->UpdateCalibration(recalibrated, false));
  result = Authenticate(profile, kEnrolledFace);
  ASSERT_TRUE(result.IsAuthenticated());
  EXPECT_EQ(LastCalibrationReceived(), SosBytes(recalibrated));
  entry = engine_->GetDebugInfo(result.GetDebugHandle(), false);
  ASSERT_TRUE(entry.has_debug_data());
  EXPECT_EQ(entry.debug_data().calibration(), ProtoBytes(rig));
  EXPECT_EQ(entry.debug_data().current_calibration(), ProtoBytes(recalibrated));
}

TEST_F(NimbraAuthEngineTest, DebugInfoCarriesBothCalibrationsOnlyWithDebugData) {
  CalibrateAndBringUp();
  const int8_t profile = EnrollFace(kEnrolledFace);
  const AuthenticateResult result = Authenticate(profile, kEnrolledFace);
  ASSERT_TRUE(result.HasDebugHandle());
  const nimbra::DebugHandle handle = result.GetDebugHandle();

  // Passing true erases the entry after reading it, which is why the same handle finds nothing in
  // the loop below.
  PelorinDebugEntry entry = engine_->GetDebugInfo(handle, true);
  ASSERT_TRUE(entry.has_debug_data());
  EXPECT_EQ(entry.debug_data().calibration(), ProtoBytes(host::device::RigCalibrationRecord()));
  EXPECT_EQ(entry.debug_data().current_calibration(),
            ProtoBytes(host::device::RigCalibrationRecord()));

  // Session and attempt must both match. This handle is wrong in the attempt alone and the next
  // one in the session alone. Without an entry the engine must not attach its calibrations either.
  const nimbra::DebugHandle unknown{handle.session_number, handle.attempt_number + 100};
  const nimbra::DebugHandle stale{handle.session_number + 1, handle.attempt_number};
  for (const nimbra::DebugHandle& h : {handle /* erased */, unknown, stale}) {
    entry = engine_->GetDebugInfo(h, false);
    EXPECT_FALSE(entry.has_debug_data());
  }
  EXPECT_TRUE(engine_->DisableDebug());
  EXPECT_TRUE(engine_->EnableDebug());
}

TEST_F(NimbraAuthEngineTest, SecureCameraFlagFollowsTheSecurePath) {
  // With both properties unset the secure path is on. Turning the secure camera off or the fake
  // camera on clears the flag, and a fake camera wins even over an explicit secure setting.
  const struct {
    const char* secure;  // null: unset
    const char* fake;
    bool secure_flag;
  } kCases[] = {
      {nullptr, nullptr, true},
      {"true", "false", true},
      {"false", nullptr, false},
      // The secure camera switch alone would say yes; a fake camera has no secure buffers.
      {nullptr, "1", false},
      {"true", "true", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.secure ? c.secure : "-") + "/" + (c.fake ? c.fake : "-"));
    // Both are removed first so that a null entry really means unset and not the value of the
    // previous case.
    host::RemoveSystemProperty("vendor.pelorin.use_secure_camera");
    host::RemoveSystemProperty("vendor.pelorin.use_fake_camera");
    if (c.secure) host::SetSystemProperty("vendor.pelorin.use_secure_camera", c.secure);
    if (c.fake) host::SetSystemProperty("vendor.pelorin.use_fake_camera", c.fake);
    // Drops the requests of earlier cases, so the loop below can find just this case's
    // initialization. The same engine serves every case, so it must read the properties at each
    // Initialize.
    sim().ClearReceived();
    ASSERT_TRUE(engine_->Initialize().get());
    ASSERT_TRUE(engine_->Release().get());
    // All bits set stands for no initialization seen. Starting from 0 would let a missing request
    // pass for one with the secure flag clear.
    uint64_t flags = ~0ull;
    for (const host::ReceivedRequest& request : sim().Received()) {
      if (request.request == host::kPelorinIocInit) flags = request.init_flags;
    }
    ASSERT_NE(flags, ~0ull);
    EXPECT_EQ((flags & host::kInitSecureCamera) != 0, c.secure_flag);
    // Initialize without an argument must leave gaze detection on.
    EXPECT_EQ(flags & host::kInitGazeDetectionDisabled, 0u);
  }
}

TEST_F(NimbraAuthEngineTest, EnrollmentWithoutGazeDetection) {
  ASSERT_TRUE(engine_->UpdateCalibration(host::device::RigCalibrationRecord(), true));
  // CalibrateAndBringUp is not used because it initializes with gaze detection on. With false, a
  // closed-eye frame becomes a usable enrollment step; in the default mode the authentication test
  // gets POOR_GAZE for closed eyes.
  ASSERT_TRUE(engine_->Initialize(false).get());
  const hidl_vec<uint8_t> hat = Hat();
  ASSERT_TRUE(engine_->BeginEnrollment(hat));
  host::NirScene closed_eyes = Scene(kEnrolledFace, 0, 0, 1);
  closed_eyes.eyes_open = false;
  NirFrame frame = Capture(closed_eyes);
  Debug debug("enroll");
  const AddEnrollmentResult step = engine_->AddEnrollment(frame, &debug, hat);
  EXPECT_FALSE(step.IsHardError());
  EXPECT_FALSE(step.IsSoftError());
}

TEST_F(NimbraAuthEngineTest, ChallengeFeaturesAndUnenroll) {
  CalibrateAndBringUp();
  const int8_t profile = EnrollFace(kEnrolledFace);
  // Minted over a new challenge after the enrollment; it authorizes the feature changes that
  // follow.
  const hidl_vec<uint8_t> hat = Hat();

  // Attention is required until the user turns it off.
  GetFeatureResult feature = engine_->GetFeature(profile, Feature::REQUIRE_ATTENTION);
  ASSERT_TRUE(feature.IsOk());
  EXPECT_TRUE(feature.IsEnabled());
  ASSERT_TRUE(engine_->SetFeature(profile, Feature::REQUIRE_ATTENTION, false, hat));
  feature = engine_->GetFeature(profile, Feature::REQUIRE_ATTENTION);
  ASSERT_TRUE(feature.IsOk());
  EXPECT_FALSE(feature.IsEnabled());
  host::NirScene closed_eyes = Scene(kEnrolledFace);
  closed_eyes.eyes_open = false;
  std::shared_future<VerifyAuthorizationResult> token = engine_->AuthorizeAuthentication();
  // With attention not required the closed eyes no longer matter. While attention is required, the
  // frame guidance test expects POOR_GAZE for such a scene.
  EXPECT_TRUE(Authenticate(profile, closed_eyes, token).IsAuthenticated());
  EXPECT_FALSE(engine_->SetFeature(profile, Feature::REQUIRE_ATTENTION, true,
                                   hidl_vec<uint8_t>(std::vector<uint8_t>(69, 0))));
  ASSERT_TRUE(engine_->SetFeature(profile, Feature::REQUIRE_ATTENTION, true, hat));
  EXPECT_TRUE(engine_->GetFeature(profile, Feature::REQUIRE_ATTENTION).IsEnabled());

  // Features the co-processor does not keep never reach it.
  sim().ClearReceived();
  host::ScopedLogCapture log;
  EXPECT_FALSE(engine_->SetFeature(profile, Feature::REQUIRE_DIVERSITY, true, hat));
  EXPECT_FALSE(engine_->GetFeature(profile, Feature::REQUIRE_DIVERSITY).IsOk());
  EXPECT_FALSE(engine_->SetFeature(profile, static_cast<Feature>(7), true, hat));
  EXPECT_FALSE(engine_->GetFeature(profile, static_cast<Feature>(7)).IsOk());
  // Twice because setting and getting each log once. The same holds for the value 7, which lies
  // outside the named features and is reported by number.
  EXPECT_EQ(log.Count("Feature::REQUIRE_DIVERSITY cannot be persisted"), 2u);
  EXPECT_EQ(log.Count("Unknown Feature: 7"), 2u);
  // An empty record shows that both features were turned down by the engine itself and not by an
  // answer of the co-processor.
  EXPECT_TRUE(sim().Received().empty());

  EXPECT_TRUE(engine_->RevokeChallenge());
  // Read from the co-processor, so the challenge is gone there and not merely forgotten by the
  // engine.
  EXPECT_FALSE(sim().OutstandingChallenge().has_value());
  EXPECT_TRUE(engine_->Unenroll(profile));
  EXPECT_FALSE(sim().GetProfile(profile).enrolled);
}

// --- mappings the real client never produces ---

// Answers every workload with the next scripted result and records the descriptors it was given.
class ScriptedAuthenticator : public nimbra::NimbraAuthenticator {
 public:
  // Held by shared_ptr because the engine takes over the authenticator. The fixture keeps its own
  // reference, through which it queues results and reads back the calls.
  struct Log {
    // Used first in, first out, with one result per workload, so a test must push answers in the
    // order in which the engine will make its calls.
    std::deque<nimbra::PelorinResult> results;
    nimbra::PelorinPose pose;
    std::vector<int> fds;
    // Counts the calls that go through Next. Initialization, release, the debug calls, migration
    // and the embedding version do not change it.
    int calls = 0;
  };
  explicit ScriptedAuthenticator(std::shared_ptr<Log> log) : log_(std::move(log)) {}

  std::future<bool> Initialize(const nimbra::PelorinFeatures&, int) override { return Ready(); }
  std::future<bool> Initialize(const nimbra::PelorinFeatures&) override { return Ready(); }
  std::future<bool> Release() override { return Ready(); }
  nimbra::PelorinResult GenerateChallenge() override { return Next(); }
  nimbra::PelorinResult RevokeChallenge() override { return Next(); }
  int GetLatestEmbeddingVersion() override { return 2; }
  nimbra::PelorinResult ResetLockout(int8_t, const Hat&) override { return Next(); }
  nimbra::PelorinResult SetFeature(int8_t, uint32_t, bool, const Hat&) override { return Next(); }
  nimbra::PelorinResult GetUserInfo(int8_t) override { return Next(); }
  nimbra::PelorinResult Authenticate(int dot_left, int dot_right, int flood_left, int flood_right,
                                     int8_t, int calibration, int auxiliary, int, uint64_t,
                                     const VerificationToken&) override {
    // Stored in the order of the parameters: four images, then the calibration at index 4 and the
    // auxiliary descriptor at index 5. Each call replaces the previous list.
    log_->fds = {dot_left, dot_right, flood_left, flood_right, calibration, auxiliary};
    return Next();
  }
  nimbra::pelorin::MigrationResult Migrate(uint8_t) override { return {}; }
  nimbra::PelorinResult Enroll(int dot_left, int dot_right, int flood_left, int flood_right,
                               nimbra::PelorinPose* pose, int calibration, const Hat&) override {
    // Five descriptors here, since an enrollment step has no auxiliary one. The pose is written
    // whatever status the queued result has.
    log_->fds = {dot_left, dot_right, flood_left, flood_right, calibration};
    *pose = log_->pose;
    return Next();
  }
  nimbra::PelorinResult CompleteEnrollment(const std::vector<int16_t>&, const Hat&) override {
    return Next();
  }
  nimbra::PelorinResult Clear(int8_t) override { return Next(); }
  // Checking a token also takes a result from the queue, so a test that reaches this call has to
  // queue an answer for it.
  bool VerifyHat(const Hat&) override { return Next().status == nimbra::kStatusOk; }
  int GetDebugInfo(nimbra::DebugHandle, PelorinDebugEntry*, bool) override { return 3; }
  bool SetDebugLevel(DebugLevel) override { return true; }

 private:
  // The future shares its state with the promise, so the value stays readable after the local
  // promise is gone.
  static std::future<bool> Ready() {
    std::promise<bool> done;
    done.set_value(true);
    return done.get_future();
  }
  nimbra::PelorinResult Next() {
    ++log_->calls;
    // An empty queue is not a failure: the call gets a default result and is still counted.
    if (log_->results.empty()) return nimbra::PelorinResult();
    // Copied before the pop, because front returns a reference to the element that pop_front
    // destroys.
    nimbra::PelorinResult result = log_->results.front();
    log_->results.pop_front();
    return result;
  }
  const std::shared_ptr<Log> log_;
};

class ScriptedEngineTest : public ::testing::Test {
 protected:
  // The engine refuses to enroll or authenticate without a calibration, so one is loaded here.
  // Properties are cleared so that settings from the device tests do not carry over.
  void SetUp() override {
    host::ClearProperties();
    ASSERT_TRUE(engine_.UpdateCalibration(host::device::RigCalibrationRecord(), true));
  }
  // Leaves all optional fields unset, so each test adds just the ones it is about. The handle is
  // always filled, which lets tests check whether the engine passes it on.
  static nimbra::PelorinResult Status(uint32_t status) {
    nimbra::PelorinResult result;
    result.status = status;
    result.debug_handle = nimbra::DebugHandle{1, 2};
    return result;
  }
  // A verification that has already succeeded.
  static std::shared_future<VerifyAuthorizationResult> Verified() {
    std::promise<VerifyAuthorizationResult> verified;
    verified.set_value(VerifyAuthorizationResult::FromToken({}));
    return verified.get_future().share();
  }
  // Queues the answer and makes the attempt that consumes it. The verification has already
  // succeeded, so the result depends on the scripted answer alone. The descriptor 33 is just a
  // number that the authenticator records, and the debug object may be null.
  AuthenticateResult Authenticate(nimbra::PelorinResult answer) {
    log_->results.push_back(std::move(answer));
    NirFrame frame = Capture(Scene(kEnrolledFace));
    std::shared_future<VerifyAuthorizationResult> token = Verified();
    return engine_.Authenticate(1, frame, 33, 0ms, kOperationId, nullptr, token);
  }

  // Must stay above engine_: members are initialized in declaration order, and the engine's
  // initializer passes this pointer on.
  std::shared_ptr<ScriptedAuthenticator::Log> log_ = std::make_shared<ScriptedAuthenticator::Log>();
  NimbraAuthEngine engine_{std::make_unique<ScriptedAuthenticator>(log_)};
};

TEST_F(ScriptedEngineTest, AnAcceptNeedsAWholeToken) {
  nimbra::PelorinResult no_token = Status(nimbra::kStatusOk);
  nimbra::PelorinResult short_token = Status(nimbra::kStatusOk);
  // One byte short of the 69 bytes of a whole token. The engine must turn an accept without a
  // complete token into a hard error, as a caller could not unlock with it.
  short_token.auth_token = hidl_vec<uint8_t>(std::vector<uint8_t>(68, 1));
  nimbra::PelorinResult whole = Status(nimbra::kStatusOk);
  whole.auth_token = hidl_vec<uint8_t>(std::vector<uint8_t>(69, 1));

  for (const nimbra::PelorinResult& answer : {no_token, short_token}) {
    const AuthenticateResult result = Authenticate(answer);
    ASSERT_TRUE(result.IsHardError());
    EXPECT_EQ(result.GetHardError(), FaceError::UNABLE_TO_PROCESS);
    EXPECT_FALSE(result.IsAuthenticated());
    EXPECT_TRUE(result.HasDebugHandle());
  }
  const AuthenticateResult accepted = Authenticate(whole);
  EXPECT_TRUE(accepted.IsAuthenticated());
  EXPECT_EQ(accepted.GetToken(), *whole.auth_token);
}

TEST_F(ScriptedEngineTest, LockoutDurations) {
  // The presence of a duration decides, not its value: a rejection with 0 seconds is a lockout,
  // while one without a duration is a plain rejection. 4294967295, the 32-bit maximum, becomes
  // permanent and is widened to the 64-bit maximum. Locked out without a duration is an error.
  const struct {
    uint32_t status;
    std::optional<uint32_t> duration;
    std::optional<FaceError> error;  // none: a rejection
    uint64_t lockout;
  } kCases[] = {
      {nimbra::kStatusRejected, std::nullopt, std::nullopt, 0},
      {nimbra::kStatusRejected, 30u, FaceError::LOCKOUT, 30},
      {nimbra::kStatusRejected, 0u, FaceError::LOCKOUT, 0},
      {nimbra::kStatusRejected, 4294967295u, FaceError::LOCKOUT_PERMANENT, 18446744073709551615ull},
      {nimbra::kStatusLockedOut, 12u, FaceError::LOCKOUT, 12},
      {nimbra::kStatusLockedOut, 4294967295u, FaceError::LOCKOUT_PERMANENT,
       18446744073709551615ull},
      {nimbra::kStatusLockedOut, std::nullopt, FaceError::UNABLE_TO_PROCESS, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.status << " " << c.duration.value_or(-1));
    nimbra::PelorinResult answer = Status(c.status);
    answer.lockout_duration = c.duration;
    const AuthenticateResult result = Authenticate(answer);
    EXPECT_TRUE(result.HasDebugHandle());
    if (!c.error.has_value()) {
      EXPECT_TRUE(result.IsOk());
      EXPECT_FALSE(result.IsAuthenticated());
      continue;
    }
    ASSERT_TRUE(result.IsHardError());
    EXPECT_EQ(result.GetHardError(), *c.error);
    // The duration has a meaning for the two lockout errors alone, so it is not read for the
    // failure to process.
    if (*c.error != FaceError::UNABLE_TO_PROCESS) {
      EXPECT_EQ(result.GetLockoutDuration(), c.lockout);
    }
  }
}

TEST_F(ScriptedEngineTest, StatusesWithoutTheirFields) {
  // Every other status is a failure to process.
  for (uint32_t status : {0u, 2u, 4u, 6u, 7u, 8u, 11u, 12u, 13u, 99u}) {
    // Such statuses carry a debug handle but none of the optional fields, and still must never end
    // as an accept or a plain rejection.
    const AuthenticateResult result = Authenticate(Status(status));
    ASSERT_TRUE(result.IsHardError()) << status;
    EXPECT_EQ(result.GetHardError(), FaceError::UNABLE_TO_PROCESS) << status;
  }
  // An acquisition error needs the acquired information to become guidance. It is missing here, so
  // the result has to be a hard error.
  EXPECT_EQ(Authenticate(Status(nimbra::kStatusAcquisitionError)).GetHardError(),
            FaceError::UNABLE_TO_PROCESS);

  // Each of the three copies below lacks one field of this full answer. An OK status is not
  // enough: the completion fails unless profile, authenticator id and embedding version are all
  // there.
  nimbra::PelorinResult complete = Status(nimbra::kStatusOk);
  complete.profile_id = 3;
  complete.authenticator_id = 99;
  complete.embedding_version = 2;
  nimbra::PelorinResult no_profile = complete;
  no_profile.profile_id.reset();
  nimbra::PelorinResult no_authenticator = complete;
  no_authenticator.authenticator_id.reset();
  nimbra::PelorinResult no_version = complete;
  no_version.embedding_version.reset();
  host::ScopedLogCapture log;
  for (const nimbra::PelorinResult& answer : {no_profile, no_authenticator, no_version}) {
    log_->results.push_back(answer);
    EXPECT_EQ(engine_.CompleteEnrollment({0}, {}).GetHardError(), FaceError::UNABLE_TO_PROCESS);
  }
  EXPECT_TRUE(log.Contains("Complete enrollment failed to provide a profile_id"));
  EXPECT_TRUE(log.Contains("Complete enrollment failed to provide a authenticator_id"));
  // The full answer succeeds afterwards, which shows that the earlier errors came from the missing
  // fields and not from the call.
  log_->results.push_back(complete);
  const CompleteEnrollmentResult done = engine_.CompleteEnrollment({0}, {});
  ASSERT_TRUE(done.IsOk());
  EXPECT_EQ(done.profile_id(), 3);
  EXPECT_EQ(done.authenticator_id(), 99u);

  log_->results.push_back(Status(nimbra::kStatusOk));  // no challenge
  EXPECT_FALSE(engine_.GenerateChallenge().IsOk());
  log_->results.push_back(Status(nimbra::kStatusOk));  // no feature flags: disabled
  const GetFeatureResult feature = engine_.GetFeature(1, Feature::REQUIRE_ATTENTION);
  ASSERT_TRUE(feature.IsOk());
  // Missing flags count as a valid answer with the feature off, whereas a missing challenge makes
  // the challenge call above fail.
  EXPECT_FALSE(feature.IsEnabled());
}

TEST_F(ScriptedEngineTest, ImageDescriptorsInTheCoprocessorsOrder) {
  host::ScopedLogCapture log;
  nimbra::PelorinResult ok = Status(nimbra::kStatusOk);
  ok.auth_token = hidl_vec<uint8_t>(std::vector<uint8_t>(69, 1));
  log_->results.push_back(ok);
  NirFrame frame = Capture(Scene(kEnrolledFace));
  int expected[4];
  // Taken before the attempt and compared by number, so the test holds the engine to passing the
  // images' own descriptors and not duplicates.
  ASSERT_TRUE(frame.dot_left.GetIonFd(&expected[0]));
  ASSERT_TRUE(frame.dot_right.GetIonFd(&expected[1]));
  ASSERT_TRUE(frame.flood_left.GetIonFd(&expected[2]));
  ASSERT_TRUE(frame.flood_right.GetIonFd(&expected[3]));
  std::shared_future<VerifyAuthorizationResult> token = Verified();
  EXPECT_TRUE(engine_.Authenticate(1, frame, 33, 0ms, kOperationId, nullptr, token).IsAuthenticated());
  ASSERT_EQ(log_->fds.size(), 6u);
  // Dot images come before flood images and left before right. All four are plain ints, so a
  // swapped pair would compile and show up here alone.
  EXPECT_EQ(std::vector<int>(log_->fds.begin(), log_->fds.begin() + 4),
            std::vector<int>(expected, expected + 4));
  EXPECT_GE(log_->fds[4], 0);  // the calibration buffer
  EXPECT_EQ(log_->fds[5], 33);

  // The co-processor reports pan byte 10 and tilt byte -5.
  log_->pose.pan = 10;
  log_->pose.tilt = -5;
  log_->pose.embedding_id = 4;
  log_->results.push_back(Status(nimbra::kStatusOk));
  const AddEnrollmentResult step = engine_.AddEnrollment(frame, nullptr, {});
  // The pan changes its sign, from 10 to -10, and the tilt keeps its own. Both values are nonzero
  // and different, so a flip on the wrong axis or a swap is caught.
  EXPECT_EQ(step.GetPan(), -10.0f);
  EXPECT_EQ(step.GetTilt(), -5.0f);
  EXPECT_EQ(step.GetEmbeddingId(), 4);

  // A frame with an image missing never reaches the co-processor.
  const int calls = log_->calls;
  // The last image of the four is removed, so the engine has to check every descriptor before it
  // starts a workload. An empty image has none to give.
  frame.flood_right = ImageProxy();
  token = Verified();
  const AuthenticateResult result = engine_.Authenticate(1, frame, 33, 0ms, kOperationId, nullptr, token);
  EXPECT_EQ(result.GetHardError(), FaceError::UNABLE_TO_PROCESS);
  EXPECT_FALSE(result.HasDebugHandle());
  EXPECT_EQ(engine_.AddEnrollment(frame, nullptr, {}).GetHardError(), FaceError::UNABLE_TO_PROCESS);
  // Unchanged after one authentication and one enrollment step, so neither consumed a scripted
  // result. The two log messages below belong to these two calls.
  EXPECT_EQ(log_->calls, calls);
  EXPECT_EQ(log.Count("Failed to extract ion fd from native_handle."), 2u);
}

}  // namespace
}  // namespace face
}  // namespace biometrics
}  // namespace android
