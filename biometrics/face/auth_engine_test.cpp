/*
 * Checks the result types on their own, without an engine. The first tests build each outcome
 * through its factory and read it back through predicates and accessors, including the defaults of
 * fields the factory leaves alone. A table then pins which guidance asks for a smudge check or for
 * autocal. The death tests at the end cover the other side of the contract: an accessor called on
 * the wrong outcome must stop the process.
 */
#include "biometrics/face/auth_engine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace android {
namespace biometrics {
namespace face {
namespace {

using ::android::hardware::hidl_vec;
using ::android::hardware::biometrics::face::V1_0::FaceAcquiredInfo;
using ::android::hardware::biometrics::face::V1_0::FaceError;

// Both numbers are nonzero, so this handle cannot be mistaken for the zero handle that stands in
// for a missing one.
constexpr nimbra::DebugHandle kHandle{3, 9};

// Covers the three enrollment outcomes. Pan and tilt differ in value and sign, so swapping them in
// the factory would fail the test.
TEST(AddEnrollmentResultTest, Factories) {
  const AddEnrollmentResult ok = AddEnrollmentResult::Success(4, 10.0f, -5.0f, kHandle);
  EXPECT_FALSE(ok.IsHardError());
  EXPECT_FALSE(ok.IsSoftError());
  ASSERT_TRUE(ok.HasDebugHandle());
  EXPECT_EQ(ok.GetDebugHandle(), kHandle);
  EXPECT_EQ(ok.GetEmbeddingId(), 4);
  EXPECT_EQ(ok.GetPan(), 10.0f);
  EXPECT_EQ(ok.GetTilt(), -5.0f);
  EXPECT_FALSE(ok.ShouldRunSmudgeDetection());

  // Guidance and pose have to survive together: the pan of 2 must be readable although the frame
  // was not a success.
  const AddEnrollmentResult soft =
      AddEnrollmentResult::FromSoftError(FaceAcquiredInfo::TOO_DARK, -1, 2.0f, 3.0f, std::nullopt);
  EXPECT_TRUE(soft.IsSoftError());
  EXPECT_EQ(soft.GetSoftError(), FaceAcquiredInfo::TOO_DARK);
  EXPECT_FALSE(soft.HasDebugHandle());
  EXPECT_EQ(soft.GetPan(), 2.0f);

  const AddEnrollmentResult hard = AddEnrollmentResult::FromHardError(FaceError::TIMEOUT);
  EXPECT_TRUE(hard.IsHardError());
  EXPECT_EQ(hard.GetHardError(), FaceError::TIMEOUT);
  EXPECT_FALSE(hard.IsSoftError());
  EXPECT_FALSE(hard.HasDebugHandle());
  // The hard error factory takes no id or pose, so these are the -1 defaults of the members.
  EXPECT_EQ(hard.GetEmbeddingId(), -1);
  EXPECT_EQ(hard.GetPan(), -1.0f);
  EXPECT_EQ(hard.GetTilt(), -1.0f);
}

// Covers all six factories. Accepted and rejected both count as ok, and only the first counts as
// authenticated.
TEST(AuthenticateResultTest, Factories) {
  const hidl_vec<uint8_t> token(std::vector<uint8_t>(69, 0x5a));
  const AuthenticateResult accepted = AuthenticateResult::Accepted(token, kHandle);
  EXPECT_TRUE(accepted.IsOk());
  EXPECT_TRUE(accepted.IsAuthenticated());
  // Compares the contents, since GetToken() returns a copy.
  EXPECT_EQ(accepted.GetToken(), token);
  EXPECT_EQ(accepted.GetDebugHandle(), kHandle);

  const AuthenticateResult rejected = AuthenticateResult::Rejected(kHandle);
  EXPECT_TRUE(rejected.IsOk());
  EXPECT_FALSE(rejected.IsAuthenticated());
  // Reading the token of a rejected result is allowed and gives an empty vector instead of
  // aborting.
  EXPECT_EQ(rejected.GetToken().size(), 0u);
  EXPECT_TRUE(rejected.HasDebugHandle());

  // IsAuthenticated() must be false for a hard error as well, because it depends on IsOk().
  const AuthenticateResult hard = AuthenticateResult::FromHardError(FaceError::UNABLE_TO_PROCESS,
                                                                    std::nullopt);
  EXPECT_FALSE(hard.IsOk());
  EXPECT_FALSE(hard.IsAuthenticated());
  EXPECT_EQ(hard.GetHardError(), FaceError::UNABLE_TO_PROCESS);
  EXPECT_FALSE(hard.HasDebugHandle());

  const AuthenticateResult soft = AuthenticateResult::FromSoftError(FaceAcquiredInfo::TOO_BRIGHT,
                                                                    kHandle);
  EXPECT_FALSE(soft.IsOk());
  EXPECT_EQ(soft.GetSoftError(), FaceAcquiredInfo::TOO_BRIGHT);
  EXPECT_TRUE(soft.HasDebugHandle());

  // The 30 seconds come back unchanged, and the factory itself picks the LOCKOUT error.
  const AuthenticateResult temporary = AuthenticateResult::FromTemporaryLockout(30, kHandle);
  EXPECT_EQ(temporary.GetHardError(), FaceError::LOCKOUT);
  EXPECT_EQ(temporary.GetLockoutDuration(), 30u);
  EXPECT_TRUE(temporary.HasDebugHandle());

  const AuthenticateResult permanent = AuthenticateResult::FromPermanentLockout(std::nullopt);
  EXPECT_EQ(permanent.GetHardError(), FaceError::LOCKOUT_PERMANENT);
  // The literal is 2^64 - 1, the largest uint64_t. Writing it out instead of using
  // kPermanentLockoutDuration makes a change to that constant fail here.
  EXPECT_EQ(permanent.GetLockoutDuration(), 18446744073709551615ull);
  EXPECT_FALSE(permanent.IsAuthenticated());
}

// GOOD asks for autocal only, SENSOR_DIRTY for both actions, the next group of codes for the
// smudge check only, and the last three rows for neither. A code added to either rule needs a row
// here.
TEST(AuthenticateResultTest, SmudgeDetectionAndAutocalTriggers) {
  const struct {
    FaceAcquiredInfo info;
    bool smudge;
    bool autocal;
  } kCases[] = {
      {FaceAcquiredInfo::GOOD, false, true},
      {FaceAcquiredInfo::INSUFFICIENT, true, false},
      {FaceAcquiredInfo::TOO_MUCH_MOTION, true, false},
      {FaceAcquiredInfo::TOO_DIFFERENT, true, false},
      {FaceAcquiredInfo::TOO_SIMILAR, true, false},
      {FaceAcquiredInfo::FACE_OBSCURED, true, false},
      {FaceAcquiredInfo::SENSOR_DIRTY, true, true},
      {FaceAcquiredInfo::TOO_DARK, false, false},
      {FaceAcquiredInfo::NOT_DETECTED, false, false},
      {FaceAcquiredInfo::RECALIBRATE, false, false},
  };
  for (const auto& c : kCases) {
    // The number is appended to a failing expectation, which shows the table row at fault.
    const int code = static_cast<int>(c.info);
    EXPECT_EQ(AuthenticateResult::FromSoftError(c.info, std::nullopt).ShouldRunSmudgeDetection(),
              c.smudge)
        << code;
    EXPECT_EQ(AuthenticateResult::FromSoftError(c.info, std::nullopt).ShouldRunAutocal(), c.autocal)
        << code;
    // The same smudge column is applied to enrollment, because both classes must give the same
    // answer for a code.
    EXPECT_EQ(AddEnrollmentResult::FromSoftError(c.info, -1, 0, 0, std::nullopt)
                  .ShouldRunSmudgeDetection(),
              c.smudge)
        << code;
  }
  // Without a soft error neither runs.
  EXPECT_FALSE(AuthenticateResult::Rejected(std::nullopt).ShouldRunSmudgeDetection());
  // Guards the has_value() test: rejected and hard error results have no guidance to look at.
  EXPECT_FALSE(AuthenticateResult::Rejected(std::nullopt).ShouldRunAutocal());
  EXPECT_FALSE(AuthenticateResult::FromHardError(FaceError::LOCKOUT, std::nullopt).ShouldRunAutocal());
}

TEST(EngineResultsTest, OtherResults) {
  // Three different values, so a factory that mixed up its fields would be caught. The last one is
  // too large for 16 bits and would also show a narrowing to that size.
  const CompleteEnrollmentResult done = CompleteEnrollmentResult::Success(2, 7, 0xABCDEFull);
  EXPECT_TRUE(done.IsOk());
  EXPECT_EQ(done.profile_id(), 2);
  EXPECT_EQ(done.embedding_version(), 7);
  EXPECT_EQ(done.authenticator_id(), 0xABCDEFull);
  const CompleteEnrollmentResult failed = CompleteEnrollmentResult::FromHardError(FaceError::NO_SPACE);
  EXPECT_FALSE(failed.IsOk());
  EXPECT_EQ(failed.GetHardError(), FaceError::NO_SPACE);

  // A challenge of 0 must still be ok, which fails if validity is ever judged by the number.
  EXPECT_TRUE(GenerateChallengeResult::FromChallenge(0).IsOk());
  EXPECT_EQ(GenerateChallengeResult::FromChallenge(42).Challenge(), 42u);
  EXPECT_FALSE(GenerateChallengeResult::Error().IsOk());

  // Success(false) means the query worked and the feature is off. Only the default object is not
  // ok.
  EXPECT_TRUE(GetFeatureResult::Success(false).IsOk());
  EXPECT_FALSE(GetFeatureResult::Success(false).IsEnabled());
  EXPECT_TRUE(GetFeatureResult::Success(true).IsEnabled());
  EXPECT_FALSE(GetFeatureResult().IsOk());
}

// EXPECT_DEATH runs its statement in a child process and matches the pattern against what that
// process wrote to stderr, so the test itself survives each abort. The patterns contain the text
// of the checked condition, with the parentheses escaped for the regular expression; rewording a
// CHECK means updating them.
TEST(EngineResultsDeathTest, AccessorsAgainstTheirRequirementStopTheProcess) {
  EXPECT_DEATH(AddEnrollmentResult::Success(0, 0, 0, std::nullopt).GetHardError(),
               "Check failed: IsHardError\\(\\)");
  EXPECT_DEATH(AddEnrollmentResult::FromHardError(FaceError::TIMEOUT).GetSoftError(),
               "Check failed: IsSoftError\\(\\)");
  EXPECT_DEATH(AuthenticateResult::Rejected(std::nullopt).GetHardError(),
               "Check failed: IsHardError\\(\\)");
  EXPECT_DEATH(AuthenticateResult::Rejected(std::nullopt).GetSoftError(),
               "Check failed: IsSoftError\\(\\)");
  // Only the prefix is matched. A rejected result has no duration, so the CHECK on the optional
  // fails.
  EXPECT_DEATH(AuthenticateResult::Rejected(std::nullopt).GetLockoutDuration(), "Check failed: ");
  // The condition is negated here: GetHardError() of this class requires a result that is not ok.
  EXPECT_DEATH(CompleteEnrollmentResult::Success(1, 1, 1).GetHardError(), "Check failed: !IsOk\\(\\)");
  EXPECT_DEATH(CompleteEnrollmentResult::FromHardError(FaceError::NO_SPACE).profile_id(),
               "Check failed: IsOk\\(\\)");
  EXPECT_DEATH(CompleteEnrollmentResult::FromHardError(FaceError::NO_SPACE).authenticator_id(),
               "Check failed: IsOk\\(\\)");
  // Error() holds no challenge, so the CHECK must fire before the empty optional is dereferenced.
  EXPECT_DEATH(GenerateChallengeResult::Error().Challenge(), "Check failed: IsOk\\(\\)");
  EXPECT_DEATH(GetFeatureResult().IsEnabled(), "Check failed: IsOk\\(\\)");
}

}  // namespace
}  // namespace face
}  // namespace biometrics
}  // namespace android
