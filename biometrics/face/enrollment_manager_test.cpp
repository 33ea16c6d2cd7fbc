/*
 * Feeds head poses to an EnrollmentManager and checks which buckets they fill, how many remain,
 * which embedding ids are kept and what is logged. Each test builds its own manager, since filled
 * buckets, best ids and completion accumulate from one AddEnrollmentPose call to the next. Bucket
 * stages are chosen in the constructor, so a test that wants other stages sets the property first.
 * Most multi-step tests start with a pose at (0, 0), because nothing is filled until a central
 * bucket has been reached. The last two tests need no manager: they check the static mapping from
 * a direction to a message code.
 */
#include "biometrics/face/enrollment_manager.h"

#include <host/log_capture.h>
#include <host/properties.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

namespace android {
namespace biometrics {
namespace face {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

constexpr char kStagesProperty[] = "persist.vendor.pelorin.pose_bucket_stages";

// Reduces a result to bucket indices for the matchers. The manager reports at most one bucket per
// call, so a list of one index is the full expected answer.
std::vector<int> Indices(const AddEnrollmentPoseResult& result) {
  std::vector<int> indices;
  for (const PoseBucket& b : result.filled_buckets) indices.push_back(b.index);
  return indices;
}

class EnrollmentManagerTest : public ::testing::Test {
 protected:
  // Stages and build type come from properties, so they are cleared before and after each test; a
  // value left behind would change the stages or the logging that the next test sees.
  void SetUp() override { host::ClearProperties(); }
  void TearDown() override { host::ClearProperties(); }
};

TEST_F(EnrollmentManagerTest, GridMatchesTheBucketLayout) {
  // Written out rather than computed, as an independent check on |pan| + |tilt| <= 20. Index 2 is
  // (0, 20) with sum 20 and is inner; index 1 is (-10, 20) with sum 30 and is not.
  const std::set<int> kInner = {2, 6, 7, 8, 10, 11, 12, 13, 14, 16, 17, 18, 22};
  for (int i = 0; i < kNumPoseBuckets; ++i) {
    const PoseBucket& b = kPoseBuckets[i];
    EXPECT_EQ(b.index, i);
    // Exact comparison works here because the angles are small whole numbers, which a float holds
    // without rounding.
    EXPECT_EQ(b.pan, -20.0f + 10.0f * static_cast<float>(i % 5)) << i;
    EXPECT_EQ(b.tilt, 20.0f - 10.0f * static_cast<float>(i / 5)) << i;
    EXPECT_EQ(b.inner, kInner.count(i) == 1) << i;
  }
  // Two opposite corners as plain literals pin the orientation: index 4 is at the top with
  // positive pan, index 20 at the bottom with negative pan.
  EXPECT_EQ(kPoseBuckets[4].pan, 20.0f);
  EXPECT_EQ(kPoseBuckets[4].tilt, 20.0f);
  EXPECT_EQ(kPoseBuckets[20].pan, -20.0f);
  EXPECT_EQ(kPoseBuckets[20].tilt, -20.0f);
}

TEST_F(EnrollmentManagerTest, CentralPoseFillsTheCentreBucket) {
  // The capture has to exist before the manager, whose constructor logs the choice of stages.
  host::ScopedLogCapture capture;
  EnrollmentManager manager;
  EXPECT_TRUE(capture.Contains("No valid property-based bucket stages found; using defaults"));

  AddEnrollmentPoseResult result = manager.AddEnrollmentPose(3, 0.0f, 0.0f);
  EXPECT_EQ(result.remaining_buckets_required, 24);
  // An assertion rather than an expectation, because the lines below index element 0 of the list.
  ASSERT_THAT(Indices(result), ElementsAre(12));
  EXPECT_EQ(result.filled_buckets[0].pan, 0.0f);
  EXPECT_EQ(result.filled_buckets[0].tilt, 0.0f);
  EXPECT_TRUE(result.filled_buckets[0].inner);
  EXPECT_FALSE(manager.IsEnrollmentComplete());
  EXPECT_TRUE(capture.Contains("Remaining buckets required: 24", "BiometricsFace@1.0"));
  // The four neighbours lie 10 degrees away, right at the limit for taking an id, so more than one
  // bucket may hold id 3. The ids are gathered in a set, which still yields it once.
  EXPECT_THAT(manager.GetIdsToSave(20), ElementsAre(3));
}

TEST_F(EnrollmentManagerTest, NothingCountsBeforeACentralPoseButIdsAreRecorded) {
  host::ScopedLogCapture capture;
  EnrollmentManager manager;
  AddEnrollmentPoseResult result = manager.AddEnrollmentPose(9, 20.0f, 20.0f);
  EXPECT_EQ(result.remaining_buckets_required, 25);
  EXPECT_THAT(result.filled_buckets, IsEmpty());
  EXPECT_TRUE(capture.Contains("A central pose has not been enrolled; bailing out."));
  EXPECT_FALSE(capture.Contains("Remaining buckets required"));
  // Bucket 4 (20, 20) took the id although nothing was filled.
  EXPECT_THAT(manager.GetIdsToSave(20), ElementsAre(9));

  // An outer pose never satisfies the central rule, however often it comes.
  EXPECT_EQ(manager.AddEnrollmentPose(9, 20.0f, 20.0f).remaining_buckets_required, 25);
  // The earlier outer poses left no bucket filled, so the count goes from 25 straight to 24.
  EXPECT_EQ(manager.AddEnrollmentPose(10, 0.0f, 0.0f).remaining_buckets_required, 24);
}

TEST_F(EnrollmentManagerTest, TieBetweenBucketsGoesToTheLaterIndex) {
  EnrollmentManager manager;
  ASSERT_THAT(Indices(manager.AddEnrollmentPose(1, 0.0f, 0.0f)), ElementsAre(12));
  // 5 degrees from both 12 and 13; 13 (stage 1, 12 degrees) is the nearest and is filled.
  AddEnrollmentPoseResult result = manager.AddEnrollmentPose(2, 5.0f, 0.0f);
  // The tie is exact in float, as 10 degrees converts to exactly twice the radians of 5 degrees.
  // Had 12 won, it would have been reported again and the count would have stayed at 24.
  EXPECT_THAT(Indices(result), ElementsAre(13));
  EXPECT_EQ(result.remaining_buckets_required, 23);
}

TEST_F(EnrollmentManagerTest, NearestUnfilledBucketIsPreferredWhenItsStageAllowsIt) {
  EnrollmentManager manager;
  manager.AddEnrollmentPose(1, 0.0f, 0.0f);   // 12
  // Bucket 13 must be filled first. Otherwise it would itself be the nearest unfilled bucket for
  // the next pose, 2 degrees away, and would be filled in place of 14.
  manager.AddEnrollmentPose(2, 10.0f, 0.0f);  // 13
  // Nearest is 13 (filled); nearest unfilled is 14, 8 degrees away, stage 4 (12 degrees, allowed).
  AddEnrollmentPoseResult result = manager.AddEnrollmentPose(3, 12.0f, 0.0f);
  EXPECT_THAT(Indices(result), ElementsAre(14));
  EXPECT_EQ(result.remaining_buckets_required, 22);
}

TEST_F(EnrollmentManagerTest, NearestUnfilledBucketThatMayNotBeFilledThatWayFallsBackToNearest) {
  EnrollmentManager manager;
  manager.AddEnrollmentPose(1, 0.0f, 0.0f);  // 12
  ASSERT_THAT(Indices(manager.AddEnrollmentPose(2, -10.0f, 10.0f)), ElementsAre(6));
  // From (-10, 10) the nearest unfilled buckets are 5 and 7 (pan 10 degrees off, same tilt),
  // the tie goes to 7, whose stage 1 forbids filling it as nearest unfilled. Bucket 5 is not
  // tried instead: the nearest bucket, 6, is reported again.
  AddEnrollmentPoseResult result = manager.AddEnrollmentPose(3, -10.0f, 10.0f);
  EXPECT_THAT(Indices(result), ElementsAre(6));
  // The count comes from the filled flags, not from the number of reports, so reporting bucket 6
  // twice does not lower it.
  EXPECT_EQ(result.remaining_buckets_required, 23);
}

TEST_F(EnrollmentManagerTest, WithoutDiversityTheFirstCentralPoseCompletes) {
  host::ScopedLogCapture capture;
  EnrollmentManager manager;
  manager.SetDiversityRequired(false);
  // Bucket 14 is not central. That check comes before the diversity setting is looked at, so the
  // full 25 is returned even though no spread of poses is needed.
  EXPECT_EQ(manager.AddEnrollmentPose(1, 20.0f, 0.0f).remaining_buckets_required, 25);
  EXPECT_FALSE(manager.IsEnrollmentComplete());

  AddEnrollmentPoseResult result = manager.AddEnrollmentPose(2, 0.0f, 10.0f);
  EXPECT_EQ(result.remaining_buckets_required, 0);
  EXPECT_THAT(Indices(result), ElementsAre(7));
  EXPECT_TRUE(manager.IsEnrollmentComplete());

  // Complete: nothing changes any more, the new id included.
  result = manager.AddEnrollmentPose(3, 0.0f, 0.0f);
  EXPECT_EQ(result.remaining_buckets_required, 0);
  EXPECT_THAT(result.filled_buckets, IsEmpty());
  EXPECT_TRUE(capture.Contains("Enrollment already complete, returning."));
  // Id 1 was recorded for bucket 14 while the manager still waited for a central pose. Id 3 is
  // absent because a complete enrollment returns before the step that records ids; otherwise it
  // would have taken bucket 12.
  EXPECT_THAT(manager.GetIdsToSave(20), UnorderedElementsAre(1, 2));
}

TEST_F(EnrollmentManagerTest, FillingEveryBucketCompletesTheEnrollment) {
  EnrollmentManager manager;
  // The centre goes first because the loop starts with outer buckets, which would be turned away
  // and stay unfilled without an enrolled central pose.
  manager.AddEnrollmentPose(100, 0.0f, 0.0f);
  int remaining = 24;
  for (int i = 0; i < kNumPoseBuckets; ++i) {
    if (i == 12) continue;
    AddEnrollmentPoseResult result =
        manager.AddEnrollmentPose(static_cast<int16_t>(i), kPoseBuckets[i].pan, kPoseBuckets[i].tilt);
    ASSERT_EQ(result.filled_buckets.size(), 1u) << i;
    // A bucket reported again would also give a list of one, so it is the falling count that
    // proves a new bucket was filled. It starts at 24 and the first pass expects 23.
    EXPECT_EQ(result.remaining_buckets_required, --remaining) << i;
  }
  EXPECT_EQ(remaining, 0);
  EXPECT_TRUE(manager.IsEnrollmentComplete());
}

TEST_F(EnrollmentManagerTest, PoseFacingAwayOrUndefinedFillsNothing) {
  const struct {
    float pan;
    float tilt;
  } kPoses[] = {{180.0f, 0.0f}, {-170.0f, 5.0f}, {0.0f, 180.0f},
                {std::numeric_limits<float>::quiet_NaN(), 0.0f}};
  // The first three poses have a negative cosine to every bucket centre, and NaN fails every
  // comparison, so no nearest bucket is found. The manager must then avoid using its -1 marker as
  // an index.
  for (const auto& pose : kPoses) {
    SCOPED_TRACE(testing::Message() << pose.pan << ", " << pose.tilt);
    EnrollmentManager manager;
    // Before a central pose: still waiting for one, and the later central pose still counts.
    EXPECT_EQ(manager.AddEnrollmentPose(1, pose.pan, pose.tilt).remaining_buckets_required, 25);
    EXPECT_EQ(manager.AddEnrollmentPose(2, 0.0f, 0.0f).remaining_buckets_required, 24);
    // After it: nothing filled, nothing recorded, the count unchanged.
    AddEnrollmentPoseResult result = manager.AddEnrollmentPose(3, pose.pan, pose.tilt);
    EXPECT_THAT(result.filled_buckets, IsEmpty());
    EXPECT_EQ(result.remaining_buckets_required, 24);
    EXPECT_THAT(manager.GetIdsToSave(20), ElementsAre(2));
  }
}

TEST_F(EnrollmentManagerTest, PropertyStagesAreUsedOnlyWhenThereAreExactly25) {
  // The second central pose tells the stages apart: with the defaults bucket 12 (stage 0,
  // nearest unfilled not allowed) is reported again; with every bucket at stage 6 (17 degrees,
  // allowed) the nearest unfilled bucket 17 is filled.
  const struct {
    const char* value;
    bool used;
  } kCases[] = {
      {"777777777777777777777777", false},                                    // 24 stages
      {"7777777777777777777777777", true},                                    // 25 stages
      {"7,7,7,7,7 7,7,7,7,7 7;7;7;7;7 7-7-7-7-7 7 7 7 7 7", true},            // separators
      {"7777777777777777777777777 7", false},                                 // 26 stages
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    // The property has to be in place before the manager below is constructed; a later change
    // would not reach its stages.
    host::SetSystemProperty(kStagesProperty, c.value);
    host::ScopedLogCapture capture;
    EnrollmentManager manager;
    EXPECT_EQ(capture.Contains("Using property based bucket stages"), c.used);
    EXPECT_EQ(capture.Contains("No valid property-based bucket stages found; using defaults"),
              !c.used);
    ASSERT_THAT(Indices(manager.AddEnrollmentPose(1, 0.0f, 0.0f)), ElementsAre(12));
    AddEnrollmentPoseResult second = manager.AddEnrollmentPose(2, 0.0f, 0.0f);
    // At (0, 0) the buckets 7, 11, 13 and 17 are all 10 degrees away, and the last index wins the
    // tie. Stage 6 lets 17 be filled; its default stage 0 does not, so the nearest bucket, 12, is
    // reported again.
    EXPECT_THAT(Indices(second), ElementsAre(c.used ? 17 : 12));
    EXPECT_EQ(second.remaining_buckets_required, c.used ? 23 : 24);
  }
}

TEST_F(EnrollmentManagerTest, PropertyDigitsOneToSevenAreStagesZeroToSix) {
  // (31.5, 0) lies 11.5 degrees beyond bucket 14 (20, 0), its nearest and nearest unfilled
  // bucket: a 12-degree stage takes it, a 10-degree one does not.
  const struct {
    char digit;
    // Digits 1 and 2 give stages 0 and 1, which fill bucket 14 as the nearest one. Digits 4 and 5
    // give stages 3 and 4, which may fill it as the nearest unfilled one. Each pair puts a
    // 10-degree limit against a 12-degree limit.
    bool filled;
  } kCases[] = {{'1', false}, {'2', true}, {'4', false}, {'5', true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.digit);
    std::string stages(25, '7');
    stages[14] = c.digit;
    host::SetSystemProperty(kStagesProperty, stages);
    EnrollmentManager manager;
    ASSERT_THAT(Indices(manager.AddEnrollmentPose(1, 0.0f, 0.0f)), ElementsAre(12));
    AddEnrollmentPoseResult result = manager.AddEnrollmentPose(2, 31.5f, 0.0f);
    EXPECT_EQ(Indices(result), c.filled ? std::vector<int>{14} : std::vector<int>{});
  }
}

TEST_F(EnrollmentManagerTest, IdsToSavePreferInnerBuckets) {
  EnrollmentManager manager;
  // Before any pose, each bucket holds the -1 marker, which is skipped rather than returned as an
  // id.
  EXPECT_THAT(manager.GetIdsToSave(20), IsEmpty());
  for (int i = 0; i < kNumPoseBuckets; ++i) {
    // A pose may also leave its id in a neighbouring bucket within 10 degrees, but the pose at
    // that bucket's own centre is closer and wins in either order. Each bucket therefore ends with
    // its own id.
    manager.AddEnrollmentPose(static_cast<int16_t>(1000 + i), kPoseBuckets[i].pan,
                              kPoseBuckets[i].tilt);
  }
  std::vector<int16_t> expected;
  // The 13 inner buckets come first, then the outer ones in index order until 20 ids are reached;
  // 19, 20, 21, 23 and 24 are left out.
  for (int i : {2, 6, 7, 8, 10, 11, 12, 13, 14, 16, 17, 18, 22, 0, 1, 3, 4, 5, 9, 15}) {
    expected.push_back(static_cast<int16_t>(1000 + i));
  }
  EXPECT_THAT(manager.GetIdsToSave(20), UnorderedElementsAreArray(expected));
  EXPECT_EQ(manager.GetIdsToSave(25).size(), 25u);
  EXPECT_EQ(manager.GetIdsToSave(100).size(), 25u);
  EXPECT_THAT(manager.GetIdsToSave(0), IsEmpty());
  // A limit of zero or less is handled before the conversion to an unsigned size, where -1 would
  // become a huge limit.
  EXPECT_THAT(manager.GetIdsToSave(-1), IsEmpty());
  EXPECT_THAT(manager.GetIdsToSave(1), ElementsAre(1002));
}

TEST_F(EnrollmentManagerTest, IdsToSaveAreDistinct) {
  EnrollmentManager manager;
  manager.AddEnrollmentPose(5, 0.0f, 0.0f);
  manager.AddEnrollmentPose(5, 10.0f, 0.0f);
  manager.AddEnrollmentPose(6, -20.0f, -20.0f);
  EXPECT_THAT(manager.GetIdsToSave(20), UnorderedElementsAre(5, 6));
  // Id 6 sits in outer buckets around (-20, -20), so the inner pass finds id 5 first and stops at
  // the limit. The repeats of id 5 do not use up the limit.
  EXPECT_THAT(manager.GetIdsToSave(1), ElementsAre(5));
}

TEST_F(EnrollmentManagerTest, BucketUpdatesAreLoggedOnNonUserBuildsOnly) {
  for (const char* type : {"userdebug", "eng", "user"}) {
    SCOPED_TRACE(type);
    host::ClearProperties();
    host::SetSystemProperty("ro.build.type", type);
    // The build type affects logging alone; ids and filled buckets are handled the same way on all
    // three types.
    bool verbose = std::string(type) != "user";
    host::ScopedLogCapture capture;
    EnrollmentManager manager;
    manager.AddEnrollmentPose(3, 0.0f, 0.0f);
    EXPECT_EQ(capture.Contains("Adding enrollment - embedding: 3 , pan: 0 , tilt: 0"), verbose);
    EXPECT_EQ(capture.Contains("Updating pose bucket: (0, 0), offset: 12"), verbose);
    manager.AddEnrollmentPose(4, -20.0f, 10.0f);
    EXPECT_EQ(capture.Contains("Adding enrollment - embedding: 4 , pan: -20 , tilt: 10"), verbose);
    EXPECT_EQ(capture.Contains("Updating pose bucket: (-20, 10), offset: 5"), verbose);
  }
}

TEST(EnrollmentManagerExtremePoseTest, CodeNamesTheDirectionOfThePose) {
  const struct {
    float pan;
    float tilt;
    // Codes start at 126 for straight up and rise in the direction of positive pan. For (30, 0)
    // the angle is 0, the shifted value is 0.625 pi, and dividing by pi / 4 gives 2.5, so sector 2
    // and code 128. With tilt -0.0 and negative pan, atan2 gives -pi instead of pi, and the fmod
    // brings both to 132.
    int code;
  } kCases[] = {
      {0.0f, 30.0f, 126},   {30.0f, 30.0f, 127},  {30.0f, 0.0f, 128},   {30.0f, -30.0f, 129},
      {0.0f, -30.0f, 130},  {-30.0f, -30.0f, 131}, {-30.0f, 0.0f, 132}, {-30.0f, -0.0f, 132},
      {-30.0f, 30.0f, 133}, {10.0f, 40.0f, 126},   {40.0f, 10.0f, 128}, {-5.0f, 45.0f, 126},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(EnrollmentManager::GetExtremePoseMessage(c.pan, c.tilt), c.code)
        << c.pan << ", " << c.tilt;
  }
}

TEST(EnrollmentManagerExtremePoseTest, CodeStaysWithinItsRange) {
  // This direction lies exactly on the border of the first sector; the sector quotient rounds
  // up to 8 there.
  std::vector<std::pair<float, float>> poses = {{-1.0f, 2.4142139f},
                                                {0.0f, 0.0f},
                                                {std::numeric_limits<float>::quiet_NaN(), 1.0f},
                                                {1.0f, std::numeric_limits<float>::infinity()},
                                                {-std::numeric_limits<float>::infinity(), 0.0f}};
  // Every float direction near each sector border, and a dense sweep around the circle.
  for (int border = 0; border < 8; ++border) {
    // Sectors are centred on the axes and diagonals, so their borders lie at 22.5 degrees plus
    // multiples of 45.
    float angle = static_cast<float>(M_PI / 8 + border * M_PI / 4);
    // Steps back 64 floats so that the 128 steps below cover both sides of the border.
    for (int k = 0; k < 64; ++k) angle = std::nextafter(angle, 0.0f);
    for (int k = 0; k < 128; ++k, angle = std::nextafter(angle, 10.0f)) {
      poses.push_back({std::cos(angle), std::sin(angle)});
      // The same direction turned by 90 degrees, which is two whole sectors, so it falls next to
      // another border with differently rounded components.
      poses.push_back({-std::sin(angle), std::cos(angle)});
    }
  }
  for (int i = 0; i < 100000; ++i) {
    double angle = 2 * M_PI * i / 100000.0;
    poses.push_back({static_cast<float>(90 * std::cos(angle)), static_cast<float>(90 * std::sin(angle))});
  }
  for (const auto& [pan, tilt] : poses) {
    int code = EnrollmentManager::GetExtremePoseMessage(pan, tilt);
    ASSERT_GE(code, 126) << pan << ", " << tilt;
    // Without the wrap at 8 sectors, a quotient rounded up to 8 would give 134.
    ASSERT_LE(code, 133) << pan << ", " << tilt;
  }
}

}  // namespace
}  // namespace face
}  // namespace biometrics
}  // namespace android
