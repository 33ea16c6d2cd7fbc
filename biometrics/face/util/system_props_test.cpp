/*
 * Checks the property getters against a property store that the tests fill through the host
 * helpers. Most tests walk a table of raw strings, set one property per row and compare what the
 * getter returns, naming the string when a row fails. Log output is captured where a getter is
 * expected to report something. The getters are reached through one shared instance, so the tests
 * also depend on it keeping no values between calls.
 */
#include "biometrics/face/util/system_props.h"

#include <host/log_capture.h>
#include <host/properties.h>

#include <gtest/gtest.h>

#include <limits>

namespace android {
namespace biometrics {
namespace face {
namespace {

// The properties are not part of the fixture object, so they are cleared on both sides of a test:
// before, so that defaults really apply, and after, so that nothing leaks into whatever runs next.
class SystemPropsTest : public ::testing::Test {
 protected:
  void SetUp() override { host::ClearProperties(); }
  void TearDown() override { host::ClearProperties(); }
  SystemProps* props_ = SystemProps::GetInstance();
};

// Nothing is set here, so each expectation pins the default written in the getter. The secure path
// is derived: secure camera defaults to true and fake camera to false, which together give true.
TEST_F(SystemPropsTest, DefaultsWhenUnset) {
  EXPECT_FALSE(props_->IsDebuggingEnabled());
  EXPECT_TRUE(props_->IsDebugEntriesEnabled());
  EXPECT_FALSE(props_->IsTracingEnabled());
  EXPECT_TRUE(props_->IsDiskCacheEnabled());
  EXPECT_TRUE(props_->IsCalibrationFileEnforced());
  EXPECT_TRUE(props_->IsUserBuild());
  EXPECT_EQ(props_->SelectionTuningFrames(), 0u);
  EXPECT_TRUE(props_->ShouldRunAutocal());
  EXPECT_TRUE(props_->ShouldRunAutocalOnSuccess());
  EXPECT_TRUE(props_->ShouldSplitAutocal());
  EXPECT_FALSE(props_->ShouldUseFakeCamera());
  EXPECT_EQ(props_->GetFakeCameraPath(), "/data/nativetest64/vendor/face_hal/");
  EXPECT_TRUE(props_->ShouldUseSecurePath());
  EXPECT_TRUE(props_->ShouldUseSecureCamera());
  EXPECT_EQ(props_->GetSmudgeDetectionThreshold(), 21600u);
  EXPECT_TRUE(props_->GetBucketStages().empty());
}

TEST_F(SystemPropsTest, FlagsFollowThePlatformBooleanWords) {
  struct Case {
    const char* value;
    bool expected;
  };
  // The default of "vendor.pelorin.debug" is false, so only a true word turns it on; the default
  // of "vendor.pelorin.debug_entries" is true, so only a false word turns it off.
  const Case kOn[] = {{"1", true}, {"y", true},  {"yes", true},  {"on", true},
                      {"true", true}, {"TRUE", false}, {"2", false}, {"", false}};
  // Each round overwrites the same property, so no clearing is needed between rows. "TRUE" and "2"
  // show that matching is case-sensitive and that a nonzero number is not enough; both fall back
  // to false.
  for (const Case& c : kOn) {
    host::SetSystemProperty("vendor.pelorin.debug", c.value);
    EXPECT_EQ(props_->IsDebuggingEnabled(), c.expected) << "'" << c.value << "'";
  }
  const Case kOff[] = {{"0", false}, {"n", false},    {"no", false}, {"off", false},
                       {"false", false}, {"nope", true}, {"", true}};
  // "nope" begins with a false word but is not one, so the whole value has to match and the
  // default true remains.
  for (const Case& c : kOff) {
    host::SetSystemProperty("vendor.pelorin.debug_entries", c.value);
    EXPECT_EQ(props_->IsDebugEntriesEnabled(), c.expected) << "'" << c.value << "'";
  }
}

TEST_F(SystemPropsTest, UserBuildUnlessExactlyUserdebugOrEng) {
  struct Case {
    const char* value;
    bool user;
  };
  // "Eng" and "eng " differ from a known type only by case or a trailing space, and still count as
  // user builds.
  const Case kCases[] = {{"user", true}, {"userdebug", false}, {"eng", false},
                         {"Eng", true},  {"eng ", true},       {"", true}};
  for (const Case& c : kCases) {
    host::SetSystemProperty("ro.build.type", c.value);
    EXPECT_EQ(props_->IsUserBuild(), c.user) << "'" << c.value << "'";
  }
}

TEST_F(SystemPropsTest, SecurePathNeedsSecureCameraAndNoFakeCamera) {
  struct Case {
    const char* secure;  // nullptr: unset
    const char* fake;
    bool expected;
  };
  // A false secure camera decides the result alone, whatever the fake camera says. With secure
  // unset, its default of true is still cancelled by a fake camera set to "1".
  const Case kCases[] = {
      {nullptr, nullptr, true}, {"false", nullptr, false}, {"false", "0", false},
      {"1", "1", false},        {nullptr, "1", false},     {"true", "0", true},
  };
  for (const Case& c : kCases) {
    // A null entry means unset, so the previous row's values must go first or they would carry
    // over into this one.
    host::ClearProperties();
    if (c.secure != nullptr) host::SetSystemProperty("vendor.pelorin.use_secure_camera", c.secure);
    if (c.fake != nullptr) host::SetSystemProperty("vendor.pelorin.use_fake_camera", c.fake);
    EXPECT_EQ(props_->ShouldUseSecurePath(), c.expected)
        << (c.secure ? c.secure : "unset") << "/" << (c.fake ? c.fake : "unset");
  }
}

TEST_F(SystemPropsTest, NumbersFallBackToTheirDefaults) {
  struct Case {
    const char* value;
    uint32_t frames;
  };
  // "-1" is refused instead of wrapping to a huge unsigned number, and 4294967296 is one more than
  // 32 bits can hold, so both give 0. "7x" shows that trailing characters spoil the whole number.
  // 2147483627 equals the cap and passes unchanged.
  const Case kCases[] = {{"abc", 0},        {"5", 5},          {"-1", 0},      {"4294967296", 0},
                         {"0x10", 16},      {"7x", 0},         {"2147483627", 2147483627u}};
  for (const Case& c : kCases) {
    host::SetSystemProperty("persist.vendor.pelorin.selection_tuning_frames", c.value);
    EXPECT_EQ(props_->SelectionTuningFrames(), c.frames) << "'" << c.value << "'";
  }
  host::SetSystemProperty("vendor.pelorin.smudge_ux_threshold", "junk");
  // A nonzero default shows that the fallback belongs to the property and is not simply zero.
  EXPECT_EQ(props_->GetSmudgeDetectionThreshold(), 21600u);
  host::SetSystemProperty("vendor.pelorin.smudge_ux_threshold", "100");
  EXPECT_EQ(props_->GetSmudgeDetectionThreshold(), 100u);
}

TEST_F(SystemPropsTest, SelectionTuningFramesAreCappedBeforeTheCallersAddToThem) {
  // The callers add 15 (attempts) and 20 (debug-entry store capacity) in 32-bit arithmetic.
  for (const char* value : {"4294967295", "0xffffffec", "2147483628"}) {
    SCOPED_TRACE(value);
    host::SetSystemProperty("persist.vendor.pelorin.selection_tuning_frames", value);
    // Created inside the loop, so each value has to produce its own log line; one left from an
    // earlier round cannot satisfy the check.
    host::ScopedLogCapture capture;
    const uint32_t frames = props_->SelectionTuningFrames();
    EXPECT_EQ(frames, kMaxSelectionTuningFrames);
    // Unsigned wrap check: uncapped, 0xffffffec plus 20 would come out as exactly 0.
    EXPECT_GT(frames + 20u, frames);
    EXPECT_GT(static_cast<int64_t>(frames) + 20, 0);
    // Signed check, widened to 64 bits so that the test's own sum cannot overflow. 2147483627 + 20
    // is 2147483647, exactly the largest int32_t, so the cap leaves no slack.
    EXPECT_LE(static_cast<int64_t>(frames) + 20, std::numeric_limits<int32_t>::max());
    EXPECT_TRUE(capture.Contains("is too large, using 2147483627"));
  }
}

// Both reads go through the same instance; a value remembered from the first would make the second
// return "/tmp/sets/".
TEST_F(SystemPropsTest, ChangesTakeEffectAtTheNextCall) {
  host::SetSystemProperty("vendor.pelorin.fake_camera_path", "/tmp/sets/");
  EXPECT_EQ(props_->GetFakeCameraPath(), "/tmp/sets/");
  host::SetSystemProperty("vendor.pelorin.fake_camera_path", "/tmp/other/");
  EXPECT_EQ(props_->GetFakeCameraPath(), "/tmp/other/");
}

TEST_F(SystemPropsTest, BucketStagesKeepOnlyDigitsOneToSeven) {
  struct Case {
    const char* value;
    std::vector<int> stages;
  };
  const Case kCases[] = {
      {"6,5,2,5,6", {5, 4, 1, 4, 5}},
      {"1090", {0}},
      {"abc", {}},
      {"7777777", {6, 6, 6, 6, 6, 6, 6}},
  };
  // "1090" keeps only its first digit, since 0 and 9 are outside the range, and the repeated
  // sevens show that duplicates are not merged.
  for (const Case& c : kCases) {
    host::SetSystemProperty("persist.vendor.pelorin.pose_bucket_stages", c.value);
    EXPECT_EQ(props_->GetBucketStages(), c.stages) << "'" << c.value << "'";
  }
}

TEST_F(SystemPropsTest, BucketStagesAreLoggedOnEveryCall) {
  host::ScopedLogCapture capture;
  props_->GetBucketStages();
  host::SetSystemProperty("persist.vendor.pelorin.pose_bucket_stages", "12");
  props_->GetBucketStages();
  host::LogRecord record;
  // Asserted, not just expected, because the record's fields mean something only once a match has
  // been found.
  ASSERT_TRUE(capture.Find("Property stages: 12", &record));
  EXPECT_EQ(record.severity, android::base::ERROR);
  EXPECT_EQ(record.tag, "BiometricsFace@1.0");
  // The shared prefix matches both calls, including the first one, made while the property was
  // unset.
  EXPECT_EQ(capture.Count("Property stages: "), 2u);
}

}  // namespace
}  // namespace face
}  // namespace biometrics
}  // namespace android
