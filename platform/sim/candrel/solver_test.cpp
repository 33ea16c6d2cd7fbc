/*
 * Exercises dot matching and the calibration fit, from rendered images and generated matches up to
 * the C entry point. Rig and Matches build a stereo pair and its dot pairs; the solver tests then
 * change one property at a time and check the verdict or the sign of the resulting turn. The
 * matching test shifts one rendered image by a known amount and expects that shift back. The call
 * counter is kept between calls, so the test that reads it resets it first.
 */
#include "platform/sim/candrel/solver.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "platform/sim/candrel/candrel.h"
#include "platform/sim/nir_images/nir_image_ops.h"
#include "platform/sim/nir_images/nir_images.h"

extern "C" int Autocalibrate(const android::biometrics::face::_calibration* initial,
                             const uint8_t* matches, uint32_t size,
                             android::biometrics::face::_calibration* result);

namespace host {
namespace candrel {
namespace {

using android::biometrics::face::_calibration;

// Value-initialised, so every pose is zero except for the second camera's 0.05 step along x. That
// step is the baseline the fit requires.
_calibration Rig() {
  _calibration c = {};
  for (auto& k : c.intrinsics) {
    k.fx = k.fy = 500;
    k.cx = 320;
    k.cy = 240;
    k.width = 640;
    k.height = 480;
  }
  c.extrinsics[1].translation[0] = 0.05;
  return c;
}

// 37 and 53 share no factor with 620 and 460, so up to 460 dots no coordinate repeats and the
// points spread over the image. Dot 20 lands at (130, 150) and its partner at (137, 150 + dy).
std::vector<autocal::Match> Matches(float dy, size_t count = 400) {
  std::vector<autocal::Match> matches;
  for (size_t i = 0; i < count; ++i) {
    const float x = 10.0f + static_cast<float>((i * 37) % 620);
    const float y = 10.0f + static_cast<float>((i * 53) % 460);
    matches.push_back({x, y, x + 7.0f, y + dy});
  }
  return matches;
}

TEST(AutocalVisionTest, DotsOfBothImagesMatchAtTheirShift) {
  NirScene scene;
  NirImageSet set;
  // A right camera that coincides with the left one sees the dots on the same pixels; the shift
  // below is then the only difference.
  NirStereoRig rig = DefaultNirStereoRig();
  rig.right = rig.left;
  rig.right_position = NirVec3{};
  rig.right_rotation = NirVec3{};
  ASSERT_TRUE(RenderNirImageSetThroughRig(scene, rig, &set));
  ShiftNirImage(5, 2, 8, &set.dot_right);
  std::vector<autocal::Match> matches = autocal::MatchDots(autocal::FindDots(set.dot_left.data()),
                                                           autocal::FindDots(set.dot_right.data()));
  ASSERT_GT(matches.size(), 2500u);
  size_t exact = 0;
  for (const autocal::Match& m : matches) {
    // Dots the image border cuts keep half of their pixels.
    ASSERT_NEAR(m.left_x + 5, m.right_x, 0.5);
    ASSERT_NEAR(m.left_y + 2, m.right_y, 0.5);
    exact += m.left_x + 5 == m.right_x && m.left_y + 2 == m.right_y;
  }
  EXPECT_GT(exact, matches.size() * 95 / 100);
}

TEST(AutocalVisionTest, MalformedMatchBytesAreRefused) {
  std::vector<uint8_t> bytes = autocal::SerializeMatches(Matches(0, 3));
  std::vector<autocal::Match> out;
  ASSERT_TRUE(autocal::ParseMatches(bytes.data(), bytes.size(), &out));
  EXPECT_EQ(3u, out.size());
  // Three matches take 4 + 3 * 16 = 52 bytes, so 51 leaves a partial record, and 3 bytes cannot
  // even hold the count.
  EXPECT_FALSE(autocal::ParseMatches(bytes.data(), bytes.size() - 1, &out));
  EXPECT_FALSE(autocal::ParseMatches(bytes.data(), 3, &out));
  EXPECT_FALSE(autocal::ParseMatches(nullptr, bytes.size(), &out));
  // The count now claims over four billion records while 48 bytes follow; parsing must refuse it
  // before sizing anything from it.
  uint32_t lie = 0xffffffffu;
  memcpy(bytes.data(), &lie, 4);
  EXPECT_FALSE(autocal::ParseMatches(bytes.data(), bytes.size(), &out));
}

TEST(CandrelSolverTest, VerticalOffsetTurnsTheSecondCamera) {
  _calibration out;
  FitReport report;
  ASSERT_TRUE(FitCalibration(Rig(), Matches(0), &out, &report));
  const _calibration rig = Rig();
  // With no vertical offset the input must come back byte for byte.
  EXPECT_EQ(0, memcmp(&out, &rig, sizeof(out)));
  ASSERT_TRUE(FitCalibration(Rig(), Matches(-3), &out, &report));
  EXPECT_LT(out.extrinsics[1].rotation[0], 0);
  EXPECT_LT(report.rms_after, report.rms_before);
}

TEST(CandrelSolverTest, DegenerateInputGivesNoCalibration) {
  _calibration out;
  _calibration no_baseline = Rig();
  no_baseline.extrinsics[1].translation[0] = 0;
  _calibration no_focal = Rig();
  no_focal.intrinsics[1].fy = 0;
  std::vector<autocal::Match> not_finite = Matches(0);
  not_finite[7].right_y = std::numeric_limits<float>::quiet_NaN();
  std::vector<autocal::Match> scattered = Matches(0);
  // Alternating errors of +9 and -9 average to zero, so a mean alone would look perfect; the
  // spread has to cause the refusal.
  for (size_t i = 0; i < scattered.size(); ++i) scattered[i].right_y += (i % 2 ? 9.0f : -9.0f);
  EXPECT_FALSE(FitCalibration(no_baseline, Matches(0), &out));
  EXPECT_FALSE(FitCalibration(no_focal, Matches(0), &out));
  EXPECT_FALSE(FitCalibration(Rig(), Matches(0, kMinMatches - 1), &out));
  EXPECT_FALSE(FitCalibration(Rig(), not_finite, &out));
  EXPECT_FALSE(FitCalibration(Rig(), scattered, &out));
}

TEST(CandrelSolverTest, LibraryEntryChecksItsArguments) {
  ResetCounters();
  const _calibration rig = Rig();
  std::vector<uint8_t> bytes = autocal::SerializeMatches(Matches(1));
  _calibration out = {};
  EXPECT_EQ(1, Autocalibrate(&rig, bytes.data(), static_cast<uint32_t>(bytes.size()), &out));
  EXPECT_GT(out.extrinsics[1].rotation[0], 0);
  // Dropping 16 bytes removes exactly one record: the length is still well formed but no longer
  // agrees with the count of 400.
  EXPECT_EQ(0, Autocalibrate(&rig, bytes.data(), static_cast<uint32_t>(bytes.size() - 16), &out));
  EXPECT_EQ(0, Autocalibrate(nullptr, bytes.data(), static_cast<uint32_t>(bytes.size()), &out));
  EXPECT_EQ(0, Autocalibrate(&rig, bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr));
  // Refused calls count as well: one success and three refusals.
  EXPECT_EQ(4, CallCount());
}

}  // namespace
}  // namespace candrel
}  // namespace host
