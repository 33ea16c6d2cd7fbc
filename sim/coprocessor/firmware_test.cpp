// The firmware model end to end, through the driver requests as the client sends them.

#include "sim/coprocessor/firmware.h"

#include "sim/coprocessor/test_support.h"

#include <gtest/gtest.h>

namespace host {
namespace testing {
namespace {

using FirmwareTest = CoprocessorTest;

HardwareAuthToken ParseToken(const std::vector<uint8_t>& bytes) {
  HardwareAuthToken token;
  EXPECT_TRUE(ParseHardwareAuthToken(bytes.data(), bytes.size(), &token));
  return token;
}

TEST_F(FirmwareTest, EnrollsFramesWithTheirPoses) {
  BringUp("pelorin_fw_e2", kInitGazeDetectionDisabled);
  ASSERT_EQ(Op(kOpClear, 1).record.result(), 1);
  GenerateChallenge();
  const std::vector<uint8_t> hat = Hat();

  struct Case {
    float pan, tilt;
  } poses[] = {{0, 0}, {15, 5}, {-12.4f, -20}};
  for (size_t i = 0; i < 3; ++i) {
    const NirScene scene = Face(4, poses[i].pan, poses[i].tilt, 2);
    const Answer a = Enroll(scene, hat);
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(a.record.result(), 1);
    EXPECT_EQ(a.record.error_word(), 0);
    EXPECT_EQ(a.record.embedding_id(), static_cast<int16_t>(i));
    // The firmware reports pan along the image axis, the opposite of the head pose.
    EXPECT_EQ(a.record.pan(), -ExpectedPose(scene).pan);
    EXPECT_EQ(a.record.tilt(), ExpectedPose(scene).tilt);
    EXPECT_EQ(a.record.firmware_version(), 0x00020003u);
  }

  // Frames the firmware cannot use get an acquisition result and add nothing.
  NirScene dark = Face(4), bright = Face(4), no_laser = Face(4), absent = Face(4);
  dark.exposure = 0.35f;
  bright.exposure = 1.7f;
  no_laser.laser_on = false;
  absent.face_present = false;
  const std::pair<NirScene, uint8_t> refused[] = {
      {dark, kResultTooDark},           {bright, kResultTooBright},        {no_laser, kResultInsufficient},
      {absent, kResultNotDetected},     {Face(4, 40, 0), kResultPanTooExtreme},
      {Face(4, 0, -40), kResultTiltTooExtreme}};
  for (const auto& [scene, result] : refused) {
    const Answer a = Enroll(scene, hat);
    EXPECT_EQ(a.record.result(), result);
    EXPECT_EQ(a.record.embedding_id(), -1);
  }
  const Answer extreme = Enroll(Face(4, 40, 0), hat);
  EXPECT_EQ(extreme.record.pan(), -40);  // the pose still goes out, for the turn-back message

  // A token that is not the gatekeeper's is refused on every frame.
  std::vector<uint8_t> forged = hat;
  forged[68] ^= 1;
  const Answer refused_frame = Enroll(Face(4), forged);
  EXPECT_EQ(refused_frame.record.result(), kResultWorkloadError);
  EXPECT_EQ(refused_frame.record.error_word(), kErrorInvalidToken);
  EXPECT_EQ(Enroll(Face(4), {}).record.error_word(), kErrorInvalidToken);
}

TEST_F(FirmwareTest, CompletionChecksTheTokenAndAllocatesAProfile) {
  BringUp();
  GenerateChallenge();
  const std::vector<uint8_t> hat = Hat();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Enroll(Face(8, 5.f * i, 0), hat).record.result(), 1);

  std::vector<uint8_t> forged = sim_->MintHardwareAuthToken(kUserId);
  forged[10] ^= 0x80;  // the user id no longer matches the mac
  const std::vector<uint8_t> stale = sim_->MintHardwareAuthToken(kUserId, 0x1111);
  std::vector<uint8_t> future_version = hat;
  future_version[0] = 1;
  for (const auto& token : {forged, stale, future_version, std::vector<uint8_t>(hat.begin(), hat.end() - 1)}) {
    const Answer a = Complete({0, 1, 2}, token);
    EXPECT_EQ(a.record.result(), kResultWorkloadError);
    EXPECT_EQ(a.record.error_word(), kErrorInvalidToken);
  }
  EXPECT_FALSE(sim_->GetProfile(1).enrolled);

  EXPECT_EQ(Complete({0, 3}, hat).record.error_word(), kErrorInvalidRequest);  // 3 was never made
  EXPECT_EQ(Complete({}, hat).record.error_word(), kErrorInvalidRequest);

  const Answer done = Complete({0, 2, 2}, hat);
  ASSERT_EQ(done.record.result(), 1);
  EXPECT_EQ(done.record.output_word(), 1u);
  const ProfileSnapshot profile = sim_->GetProfile(1);
  EXPECT_TRUE(profile.enrolled);
  EXPECT_EQ(profile.embedding_count, 2u);
  EXPECT_EQ(profile.embedding_version, 2);
  EXPECT_EQ(profile.secure_user_id, kUserId);
  EXPECT_NE(profile.authenticator_id, 0u);
  EXPECT_EQ(done.record.output_value(), profile.authenticator_id);
  // The enrollment in progress is used up.
  EXPECT_EQ(Complete({0}, hat).record.error_word(), kErrorInvalidRequest);
}

TEST_F(FirmwareTest, SixProfilesThenNoSpace) {
  BringUp();
  for (int i = 1; i <= kProfileCount; ++i) EXPECT_EQ(EnrollFace(100 + i), i);
  GenerateChallenge();
  const std::vector<uint8_t> hat = Hat();
  ASSERT_EQ(Enroll(Face(200), hat).record.result(), 1);
  const Answer full = Complete({0}, hat);
  EXPECT_EQ(full.record.result(), kResultNoSpace);
  EXPECT_EQ(full.record.error_word(), 0);

  ASSERT_EQ(Op(kOpClear, 4).record.result(), 1);
  EXPECT_FALSE(sim_->GetProfile(4).enrolled);
  EXPECT_EQ(Complete({0}, hat).record.output_word(), 4u);  // the freed profile is reused
  const Answer info = Op(kOpGetUserInfo, 1);
  EXPECT_EQ(info.record.output_word(), 0b111111u);
}

TEST_F(FirmwareTest, AuthenticatesTheEnrolledFaceWithASignedToken) {
  BringUp();
  const int profile = EnrollFace(21);
  ASSERT_EQ(profile, 1);
  const ProfileSnapshot enrolled = sim_->GetProfile(1);

  std::vector<uint8_t> token;
  const Answer a = Authenticate(Face(21, -7, 12, 9), 1, 0xC4A11E46Eull, &token);
  ASSERT_EQ(a.rc, 0);
  EXPECT_EQ(a.record.result(), 1);
  EXPECT_EQ(a.record.error_word(), 0);
  EXPECT_EQ(a.record.output_second(), 0b1u);
  ASSERT_EQ(token.size(), 69u);
  EXPECT_TRUE(sim_->VerifyHardwareAuthToken(token));
  const HardwareAuthToken hat = ParseToken(token);
  EXPECT_EQ(hat.version, 0);
  EXPECT_EQ(hat.challenge, 0xC4A11E46Eull);
  EXPECT_EQ(hat.user_id, kUserId);
  EXPECT_EQ(hat.authenticator_id, enrolled.authenticator_id);
  EXPECT_EQ(hat.authenticator_type, kAuthenticatorTypeBiometric);
  EXPECT_EQ(hat.timestamp_ms, kTimestamp);

  // Another face is rejected and leaves the token buffer as it was.
  std::vector<uint8_t> other;
  const Answer rejected = Authenticate(Face(22), 1, 1, &other);
  EXPECT_EQ(rejected.record.result(), kResultRejected);
  EXPECT_EQ(rejected.record.output_word(), 0u);
  EXPECT_EQ(rejected.record.output_second(), 0u);
  EXPECT_FALSE(sim_->VerifyHardwareAuthToken(other));
  EXPECT_EQ(sim_->GetProfile(1).failed_attempts, 1u);

  // The matched set spans every profile; acceptance needs the requested one.
  EXPECT_EQ(EnrollFace(22), 2);
  const Answer wrong_profile = Authenticate(Face(22), 1);
  EXPECT_EQ(wrong_profile.record.result(), kResultRejected);
  EXPECT_EQ(wrong_profile.record.output_second(), 0b10u);
  EXPECT_EQ(Authenticate(Face(22), 2).record.result(), 1);

  // An empty profile runs the pipeline and rejects (see EmptyProfileRejectsAndLocksOut).
  EXPECT_EQ(Authenticate(Face(21), 3).record.result(), kResultRejected);
  EXPECT_EQ(Authenticate(Face(21), 7).record.error_word(), kErrorInvalidRequest);
}

// The keymaster's verification token must carry the shared key's mac, and a challenge of 0 (the
// service's, which asks the keymaster for the time only) or the operation's own.
TEST_F(FirmwareTest, AuthenticationChecksTheVerificationToken) {
  BringUp();
  ASSERT_EQ(EnrollFace(23), 1);
  const auto unlock = [&](std::vector<uint8_t> token, uint64_t operation) {
    return Start(PutFrame(Record().Op(kOpAuthenticate).Profile(1).Input(operation).Token(&token),
                          MakeFrame(Face(23))));
  };
  std::vector<uint8_t> wrong_mac = VerificationToken(0, kTimestamp);
  wrong_mac[20] ^= 1;
  std::vector<uint8_t> edited_time = VerificationToken(0, kTimestamp);
  edited_time[8] ^= 1;  // the time the minted token will carry, changed after signing
  const struct {
    const char* name;
    std::vector<uint8_t> token;
    uint64_t operation;
    int32_t error;
  } cases[] = {
      {"time only", VerificationToken(0, kTimestamp), 0x77, 0},
      {"this operation's challenge", VerificationToken(0x77, kTimestamp), 0x77, 0},
      {"another operation's challenge", VerificationToken(0x78, kTimestamp), 0x77, kErrorInvalidToken},
      {"bad mac", wrong_mac, 0x77, kErrorInvalidToken},
      {"fields changed after signing", edited_time, 0x77, kErrorInvalidToken},
      {"all zero", std::vector<uint8_t>(69, 0), 0x77, kErrorInvalidToken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = unlock(c.token, c.operation);
    EXPECT_EQ(a.record.error_word(), c.error);
    EXPECT_EQ(a.record.result(), c.error == 0 ? 1 : kResultWorkloadError);
  }
  EXPECT_EQ(sim_->GetProfile(1).failed_attempts, 0u);  // refused tokens count no failure
}

// One enrollment belongs to one user: steps and completion must carry that user's tokens.
TEST_F(FirmwareTest, EnrollmentStepsAndCompletionShareOneUser) {
  BringUp();
  GenerateChallenge();
  const std::vector<uint8_t> alice = Hat(kUserId), bob = Hat(kUserId + 1);
  ASSERT_EQ(Enroll(Face(24), alice).record.result(), 1);
  EXPECT_EQ(Enroll(Face(24, 10), bob).record.error_word(), kErrorInvalidToken);
  std::vector<uint8_t> forged = alice;
  forged[1] ^= 1;  // another challenge, same mac
  EXPECT_EQ(Enroll(Face(24, 10), forged).record.error_word(), kErrorInvalidToken);
  ASSERT_EQ(Enroll(Face(24, -10), alice).record.result(), 1);
  EXPECT_EQ(Complete({0, 1}, bob).record.error_word(), kErrorInvalidToken);
  const Answer done = Complete({0, 1}, alice);
  ASSERT_EQ(done.record.result(), 1);
  EXPECT_EQ(sim_->GetProfile(static_cast<int>(done.record.output_word())).secure_user_id, kUserId);
  // The next enrollment may be anybody's.
  ASSERT_EQ(Enroll(Face(25), bob).record.result(), 1);
}

// The evaluation tool clears profile 1, runs enrollment steps with an all-zero token and never
// completes them, then authenticates against the empty profile with an all-zero verification
// token. Only the simulation's evaluation setting accepts those tokens.
TEST_F(FirmwareTest, EmptyProfileRejectsAndLocksOut) {
  BringUp();
  ASSERT_EQ(Op(kOpClear, 1).record.result(), 1);
  const std::vector<uint8_t> zero_token(69, 0);
  std::vector<uint8_t> zero_verification(69, 0);
  EXPECT_EQ(Enroll(Face(33), zero_token).record.error_word(), kErrorInvalidToken);
  EXPECT_EQ(Start(PutFrame(Record().Op(kOpAuthenticate).Profile(1).Token(&zero_verification),
                           MakeFrame(Face(33))))
                .record.error_word(),
            kErrorInvalidToken);

  sim_->SetEvaluationTokens(true);
  const Answer step = Enroll(Face(33), zero_token);
  EXPECT_EQ(step.record.result(), 1);
  EXPECT_EQ(step.record.error_word(), 0);
  EXPECT_EQ(step.record.embedding_id(), 0);
  EXPECT_EQ(Enroll(Face(33, 40, 0), zero_token).record.result(), kResultPanTooExtreme);
  // Completion is what binds a profile to a user: the zero token does not pass there.
  GenerateChallenge();
  EXPECT_EQ(Complete({0}, zero_token).record.error_word(), kErrorInvalidToken);
  EXPECT_FALSE(sim_->GetProfile(1).enrolled);

  // A real token cannot complete or continue steps made with the zero token.
  EXPECT_EQ(Complete({0}, Hat()).record.error_word(), kErrorInvalidToken);
  EXPECT_EQ(Enroll(Face(33), Hat()).record.error_word(), kErrorInvalidToken);
  EXPECT_EQ(Start(PutFrame(Record().Op(kOpAuthenticate).Profile(1).Token(&zero_verification),
                           MakeFrame(Face(33))))
                .record.result(),
            kResultRejected);
  EXPECT_EQ(sim_->GetProfile(1).failed_attempts, 1u);

  NirScene absent = Face(33);
  absent.face_present = false;
  EXPECT_EQ(Authenticate(absent, 1).record.result(), kResultNotDetected);
  EXPECT_EQ(sim_->GetProfile(1).failed_attempts, 1u);
  for (uint32_t i = 2; i <= kTemporaryLockoutFailures; ++i) {
    const Answer a = Authenticate(Face(33), 1);
    EXPECT_EQ(a.record.result(), kResultRejected) << i;
    EXPECT_EQ(a.record.error_word(), 0) << i;
    EXPECT_EQ(a.record.output_second(), 0u) << i;
    EXPECT_EQ(a.record.output_word(), i == kTemporaryLockoutFailures ? 1u : 0u) << i;
  }
  EXPECT_EQ(Authenticate(Face(33), 1).record.error_word(), kErrorLockedOut);
  EXPECT_EQ(sim_->GetProfile(1).lockout_remaining_seconds, kTemporaryLockoutSeconds);
}

TEST_F(FirmwareTest, FailuresLockOutTemporarilyThenPermanently) {
  BringUp();
  ASSERT_EQ(EnrollFace(31), 1);
  auto lockout_duration = [this] { return Op(kOpGetUserInfo, 1).record.output_second(); };

  for (uint32_t i = 1; i < kTemporaryLockoutFailures; ++i) {
    const Answer a = Authenticate(Face(32), 1);
    EXPECT_EQ(a.record.result(), kResultRejected);
    EXPECT_EQ(a.record.output_word(), 0u) << i;
  }
  const Answer fifth = Authenticate(Face(32), 1);
  EXPECT_EQ(fifth.record.result(), kResultRejected);
  EXPECT_EQ(fifth.record.output_word(), 1u);
  EXPECT_EQ(lockout_duration(), kTemporaryLockoutSeconds);

  // While locked out even the right face is refused, and the remaining time runs down.
  EXPECT_EQ(Authenticate(Face(31), 1).record.error_word(), kErrorLockedOut);
  sim_->AdvanceTime(std::chrono::seconds(12));
  EXPECT_EQ(lockout_duration(), kTemporaryLockoutSeconds - 12);
  sim_->AdvanceTime(std::chrono::seconds(18));
  EXPECT_EQ(lockout_duration(), 0u);

  // Every fifth failure locks again, the twentieth for good.
  for (uint32_t failures = kTemporaryLockoutFailures + 1; failures <= kPermanentLockoutFailures; ++failures) {
    const Answer a = Authenticate(Face(32), 1);
    ASSERT_EQ(a.record.result(), kResultRejected) << failures;
    const bool locks = failures % kTemporaryLockoutFailures == 0;
    EXPECT_EQ(a.record.output_word(), locks ? 1u : 0u) << failures;
    if (locks && failures < kPermanentLockoutFailures) sim_->AdvanceTime(std::chrono::seconds(30));
  }
  EXPECT_EQ(lockout_duration(), kPermanentLockoutDuration);
  sim_->AdvanceTime(std::chrono::hours(1000));
  EXPECT_EQ(Authenticate(Face(31), 1).record.error_word(), kErrorLockedOut);

  // A reset needs a token of the profile's user for the outstanding challenge.
  GenerateChallenge();
  std::vector<uint8_t> stranger = Hat(kUserId + 1);
  EXPECT_EQ(Start(Record().Op(kOpResetLockout).Profile(1).Token(&stranger)).record.error_word(),
            kErrorInvalidToken);
  std::vector<uint8_t> hat = Hat();
  EXPECT_EQ(Start(Record().Op(kOpResetLockout).Profile(1).Token(&hat)).record.result(), 1);
  EXPECT_EQ(lockout_duration(), 0u);
  EXPECT_EQ(Authenticate(Face(31), 1).record.result(), 1);
  EXPECT_EQ(sim_->GetProfile(1).failed_attempts, 0u);
}

TEST_F(FirmwareTest, SuccessClearsTheFailureCount) {
  BringUp();
  ASSERT_EQ(EnrollFace(41), 1);
  for (int i = 0; i < 4; ++i) Authenticate(Face(42), 1);
  EXPECT_EQ(Authenticate(Face(41), 1).record.result(), 1);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Authenticate(Face(42), 1).record.output_word(), 0u);
}

TEST_F(FirmwareTest, ChallengesFeaturesAndAttention) {
  BringUp();
  ASSERT_EQ(EnrollFace(51), 1);
  const uint64_t first = GenerateChallenge();
  std::vector<uint8_t> hat = Hat();
  EXPECT_EQ(Start(Record().Op(kOpVerifyHat).Token(&hat)).record.result(), 1);
  const uint64_t second = GenerateChallenge();
  EXPECT_NE(first, second);
  EXPECT_EQ(Start(Record().Op(kOpVerifyHat).Token(&hat)).record.error_word(), kErrorInvalidToken);
  hat = Hat();
  EXPECT_EQ(Op(kOpRevokeChallenge).record.result(), 1);
  EXPECT_FALSE(sim_->OutstandingChallenge().has_value());
  EXPECT_EQ(Start(Record().Op(kOpVerifyHat).Token(&hat)).record.error_word(), kErrorInvalidToken);

  // With gaze detection on and attention required, closed eyes do not unlock.
  NirScene eyes_closed = Face(51);
  eyes_closed.eyes_open = false;
  EXPECT_EQ(Authenticate(eyes_closed, 1).record.result(), kResultPoorGaze);
  EXPECT_EQ(sim_->GetProfile(1).failed_attempts, 0u);

  GenerateChallenge();
  hat = Hat();
  // Bit 0 waives attention; the other bits are kept as given.
  EXPECT_EQ(Start(Record().Op(kOpEnableFeatures).Profile(1).Input(0b101).Token(&hat)).record.result(), 1);
  EXPECT_EQ(Op(kOpGetUserInfo, 1).record.output_first(), 0b101u);
  EXPECT_EQ(Authenticate(eyes_closed, 1).record.result(), 1);
  EXPECT_EQ(Start(Record().Op(kOpDisableFeatures).Profile(1).Input(0b001).Token(&hat)).record.result(), 1);
  EXPECT_EQ(Op(kOpGetUserInfo, 1).record.output_first(), 0b100u);
  EXPECT_EQ(Authenticate(eyes_closed, 1).record.result(), kResultPoorGaze);

  std::vector<uint8_t> stranger = Hat(kUserId + 1);
  EXPECT_EQ(Start(Record().Op(kOpEnableFeatures).Profile(1).Input(1).Token(&stranger)).record.error_word(),
            kErrorInvalidToken);
  EXPECT_EQ(Start(Record().Op(kOpEnableFeatures).Profile(2).Input(1).Token(&hat)).record.error_word(),
            kErrorNotEnrolled);
  EXPECT_EQ(Op(kOpGetUserInfo, 0).record.error_word(), kErrorInvalidRequest);
}

TEST_F(FirmwareTest, GazeIsNotCheckedWhenTheDriverDisablesIt) {
  BringUp("pelorin_fw_e2", kInitGazeDetectionDisabled);
  ASSERT_EQ(EnrollFace(52), 1);
  NirScene eyes_closed = Face(52);
  eyes_closed.eyes_open = false;
  EXPECT_EQ(Authenticate(eyes_closed, 1).record.result(), 1);
}

TEST_F(FirmwareTest, EmbeddingVersionsAndMigrationOnTheSecondaryFirmware) {
  BringUp("pelorin_fw_e1");
  ASSERT_EQ(EnrollFace(61), 1);
  EXPECT_EQ(sim_->GetProfile(1).embedding_version, 1);
  EXPECT_EQ(Op(kOpMigrate, 1).record.error_word(), kErrorMigrationNeedsSecondary);

  // Bring the secondary firmware up beside the primary, as the client does for a migration.
  Boot("pelorin_fw_e2", /*primary=*/false);
  ASSERT_EQ(Init(), 0);
  EXPECT_EQ(sim_->RunningFirmware()->name, "pelorin_fw_e2");
  EXPECT_EQ(Op(kOpMigrate, 1).record.error_word(), kErrorMigrationNeedsAuthentication);
  EXPECT_EQ(Op(kOpMigrate, 2).record.error_word(), kErrorMigrationNeedsAuthentication);
  secondary_node_.reset();

  ASSERT_EQ(Authenticate(Face(61), 1).record.result(), 1);
  Boot("pelorin_fw_e2", /*primary=*/false);
  ASSERT_EQ(Init(), 0);
  EXPECT_EQ(Op(kOpMigrate, 2).record.error_word(), kErrorMigrationInvalidProfile);
  const Answer migrated = Op(kOpMigrate, 1);
  ASSERT_EQ(migrated.record.result(), 1) << migrated.record.error_word();
  EXPECT_EQ(migrated.record.firmware_version(), 0x00020003u);
  EXPECT_EQ(migrated.record.output_word(), 1u);
  EXPECT_EQ(migrated.record.output_first(), 2u);
  EXPECT_EQ(migrated.record.output_second(), kMigrationDone);
  EXPECT_EQ(sim_->GetProfile(1).embedding_version, 2);
  EXPECT_EQ(Op(kOpMigrate, 0).record.output_second(), kMigrationNothingToDo);
  secondary_node_.reset();

  // The old firmware can no longer use the profile; the new one matches it.
  EXPECT_EQ(Authenticate(Face(61), 1).record.error_word(), kErrorReenrollRequired);
  primary_node_.reset();
  driver_.reset();
  BringUp("pelorin_fw_e2");
  EXPECT_EQ(Authenticate(Face(61, 10, 10, 5), 1).record.result(), 1);
  EXPECT_EQ(Authenticate(Face(62), 1).record.result(), kResultRejected);

  // Secondary firmware no newer than the primary has nothing to migrate to.
  Boot("pelorin_fw_e1", /*primary=*/false);
  ASSERT_EQ(Init(), 0);
  EXPECT_EQ(Op(kOpMigrate, 1).record.error_word(), kErrorMigrationNoNewerVersion);
}

TEST_F(FirmwareTest, ProfilesAndChallengeSurviveARestartButTheEnrollmentInProgressDoesNot) {
  BringUp();
  ASSERT_EQ(EnrollFace(71), 1);
  GenerateChallenge();
  const std::vector<uint8_t> hat = Hat();
  ASSERT_EQ(Enroll(Face(72), hat).record.result(), 1);
  ASSERT_EQ(Op(kOpClear, 2).record.result(), 1);  // clearing an empty profile is no error

  primary_node_.reset();  // firmware off and on again between two requests
  Boot("pelorin_fw_e2");
  EXPECT_EQ(Op(kOpGetUserInfo, 1).error, ENODEV);  // the driver must be initialised anew
  ASSERT_EQ(Init(), 0);
  EXPECT_EQ(Complete({0}, hat).record.error_word(), kErrorInvalidRequest);
  std::vector<uint8_t> same_hat = hat;
  EXPECT_EQ(Start(Record().Op(kOpVerifyHat).Token(&same_hat)).record.result(), 1);
  EXPECT_EQ(Authenticate(Face(71), 1).record.result(), 1);
}

// The firmware triangulates the face's dots with the calibration it is handed: without one, or
// with another rig's, it finds no plausible depth and neither enrolls nor matches.
TEST_F(FirmwareTest, DepthFromTheCalibrationGatesEnrollmentAndMatching) {
  BringUp("pelorin_fw_e2", kInitGazeDetectionDisabled);
  ASSERT_EQ(Op(kOpClear, 1).record.result(), 1);
  ASSERT_EQ(EnrollFace(81), 1);
  ASSERT_EQ(Authenticate(Face(81), 1).record.result(), 1);

  NirStereoRig tilted = DefaultNirStereoRig();
  tilted.right_rotation = NirVec3{0.05, 0.002, 0};  // another unit's right camera
  NirStereoRig wide = DefaultNirStereoRig();
  wide.right_position.x = 0.12;  // three times the baseline: the face seems 1.35 m away
  NirStereoRig narrow = DefaultNirStereoRig();
  narrow.right_position.x = 0.015;  // the face seems 17 cm away
  const struct {
    const char* name;
    std::vector<uint8_t> calibration;
    uint8_t result;
  } cases[] = {
      {"zero calibration", std::vector<uint8_t>(164, 0), kResultInsufficient},
      {"another rig's calibration", NirRigSosCalibrationBytes(tilted), kResultInsufficient},
      {"too long a baseline", NirRigSosCalibrationBytes(wide), kResultTooFar},
      {"too short a baseline", NirRigSosCalibrationBytes(narrow), kResultTooClose},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calibration_ = c.calibration;
    const Answer unlock = Authenticate(Face(81), 1);
    EXPECT_EQ(unlock.record.result(), c.result);
    EXPECT_EQ(unlock.record.output_second(), 0u);  // no profile matched
    EXPECT_EQ(sim_->GetProfile(1).failed_attempts, 0u);  // a frame problem, not a rejection
    GenerateChallenge();
    EXPECT_EQ(Enroll(Face(82), Hat()).record.result(), c.result);
  }
  // A face drawn too far away is refused with the right calibration too.
  calibration_ = NirRigSosCalibrationBytes(DefaultNirStereoRig());
  NirScene far = Face(81);
  far.face_depth = 1.3;
  EXPECT_EQ(Authenticate(far, 1).record.result(), kResultTooFar);
  EXPECT_EQ(Authenticate(Face(81), 1).record.result(), 1);
}

}  // namespace
}  // namespace testing
}  // namespace host
