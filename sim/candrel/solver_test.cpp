#include "sim/candrel/solver.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "sim/candrel/candrel.h"
#include "sim/nir_images/nir_calibration.h"
#include "sim/nir_images/nir_image_ops.h"
#include "sim/nir_images/nir_images.h"

extern "C" int Autocalibrate(const android::biometrics::face::_calibration* initial,
                             const uint8_t* matches, uint32_t size,
                             android::biometrics::face::_calibration* result);

namespace host {
namespace candrel {
namespace {

using android::biometrics::face::_calibration;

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

std::vector<autocal::Match> Matches(float dy, size_t count = 400) {
  std::vector<autocal::Match> matches;
  for (size_t i = 0; i < count; ++i) {
    const float x = 10.0f + static_cast<float>((i * 37) % 620);
    const float y = 10.0f + static_cast<float>((i * 53) % 460);
    matches.push_back({x, y, x + 7.0f, y + dy});
  }
  return matches;
}

// The rig's true geometry turned away from the factory calibration by a rotation of the right
// camera (radians about the left camera's axes).
NirStereoRig TurnedRig(double about_x, double about_z) {
  NirStereoRig rig = DefaultNirStereoRig();
  rig.right_rotation.x += about_x;
  rig.right_rotation.z += about_z;
  return rig;
}

// Distance of a right-image point from the epipolar line of the left pixel in the true rig.
double EpipolarDistance(const NirStereoRig& rig, const autocal::Match& m) {
  NirVec3 near, far;
  double u0 = 0, v0 = 0, u1 = 0, v1 = 0;
  EXPECT_TRUE(LeftPixelToPlane(rig, m.left_x, m.left_y, 0.1, &near));
  EXPECT_TRUE(LeftPixelToPlane(rig, m.left_x, m.left_y, 1000, &far));
  EXPECT_TRUE(ProjectToRight(rig, near, &u0, &v0));
  EXPECT_TRUE(ProjectToRight(rig, far, &u1, &v1));
  const double dx = u1 - u0, dy = v1 - v0;
  return std::abs(dy * (m.right_x - u0) - dx * (m.right_y - v0)) / std::hypot(dx, dy);
}

bool AtTheBorder(double x, double y) {
  return x < 1 || y < 1 || x > kNirImageWidth - 2 || y > kNirImageHeight - 2;
}

// The matcher against the true correspondences of the drawn dots. A dot the image border cuts
// has its centroid moved; a dot that straddles the face's outline lights the face and the
// background behind it, so its partner may be either (both lie on its epipolar line).
TEST(AutocalVisionTest, DotsMatchByDisparityAlongTheEpipolarLines) {
  struct Case {
    const char* name;
    NirStereoRig truth;
    double face_depth;
    float pan;
    double background_depth;
  };
  const Case cases[] = {
      {"rig as calibrated", DefaultNirStereoRig(), kNirDefaultFaceDepth, 0, kNirDefaultBackgroundDepth},
      {"near, turned head", DefaultNirStereoRig(), 0.25, 20, kNirDefaultBackgroundDepth},
      {"far wall", DefaultNirStereoRig(), 0.6, -10, 8.0},
      {"right camera turned", TurnedRig(0.006, 0.003), kNirDefaultFaceDepth, 0, kNirDefaultBackgroundDepth},
  };
  const _calibration factory = NirRigCalibrationRecord(DefaultNirStereoRig());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NirScene scene;
    scene.face_depth = c.face_depth;
    scene.pan = c.pan;
    scene.background_depth = c.background_depth;
    NirImageSet set;
    ASSERT_TRUE(RenderNirImageSetThroughRig(scene, c.truth, &set));
    const std::vector<NirDotPair> truth = ProjectedDots(scene, c.truth);
    const std::vector<autocal::Match> matches = autocal::MatchDots(
        autocal::FindDots(set.dot_left.data()), autocal::FindDots(set.dot_right.data()), factory);
    size_t checked = 0, exact = 0, on_face = 0, truth_on_face = 0;
    for (const NirDotPair& p : truth) truth_on_face += p.on_face;
    for (const autocal::Match& m : matches) {
      if (AtTheBorder(m.left_x, m.left_y) || AtTheBorder(m.right_x, m.right_y)) continue;
      ++checked;
      const NirDotPair* pair = nullptr;
      for (const NirDotPair& p : truth) {
        if (std::abs(p.left_x - m.left_x) < 0.3 && std::abs(p.left_y - m.left_y) < 0.3) pair = &p;
      }
      ASSERT_NE(nullptr, pair) << m.left_x << ", " << m.left_y;
      EXPECT_LT(EpipolarDistance(c.truth, m), 1.0) << m.left_x << ", " << m.left_y;
      if (std::abs(pair->right_x - m.right_x) < 0.75 && std::abs(pair->right_y - m.right_y) < 0.75) {
        ++exact;
        on_face += pair->on_face;
      }
    }
    EXPECT_GT(exact, checked * 995 / 1000);
    EXPECT_GT(exact, truth.size() * 9 / 10);
    EXPECT_GT(on_face, truth_on_face * 9 / 10);
  }
}

// The search stays within its band and depth range: a calibration far from the rig finds
// hardly anything (far fewer matches than the solver needs), one that cannot project nothing.
TEST(AutocalVisionTest, CalibrationFarFromTheRigFindsNoMatches) {
  NirScene scene;
  NirImageSet set;
  ASSERT_TRUE(RenderNirImageSet(scene, &set));
  const std::vector<autocal::Dot> left = autocal::FindDots(set.dot_left.data());
  const std::vector<autocal::Dot> right = autocal::FindDots(set.dot_right.data());
  // The right camera believed turned down by 0.03 rad: every partner lies 13 pixels above its
  // predicted line.
  NirStereoRig turned = DefaultNirStereoRig();
  turned.right_rotation.x = 0.03;
  NirStereoRig swapped = DefaultNirStereoRig();  // left and right taken for each other
  swapped.right_position.x = -0.04;
  const _calibration zero = {};
  ASSERT_GT(left.size(), 2500u);
  const size_t few = static_cast<size_t>(kMinMatches / 2);
  EXPECT_LT(autocal::MatchDots(left, right, NirRigCalibrationRecord(turned)).size(), few);
  EXPECT_LT(autocal::MatchDots(left, right, NirRigCalibrationRecord(swapped)).size(), few);
  EXPECT_TRUE(autocal::MatchDots(left, right, zero).empty());
}

TEST(AutocalVisionTest, MalformedMatchBytesAreRefused) {
  std::vector<uint8_t> bytes = autocal::SerializeMatches(Matches(0, 3));
  std::vector<autocal::Match> out;
  ASSERT_TRUE(autocal::ParseMatches(bytes.data(), bytes.size(), &out));
  EXPECT_EQ(3u, out.size());
  EXPECT_FALSE(autocal::ParseMatches(bytes.data(), bytes.size() - 1, &out));
  EXPECT_FALSE(autocal::ParseMatches(bytes.data(), 3, &out));
  EXPECT_FALSE(autocal::ParseMatches(nullptr, bytes.size(), &out));
  uint32_t lie = 0xffffffffu;
  memcpy(bytes.data(), &lie, 4);
  EXPECT_FALSE(autocal::ParseMatches(bytes.data(), bytes.size(), &out));
}

TEST(CandrelSolverTest, VerticalOffsetTurnsTheSecondCamera) {
  _calibration out;
  FitReport report;
  ASSERT_TRUE(FitCalibration(Rig(), Matches(0), &out, &report));
  const _calibration rig = Rig();
  EXPECT_EQ(0, memcmp(&out, &rig, sizeof(out)));
  ASSERT_TRUE(FitCalibration(Rig(), Matches(-3), &out, &report));
  EXPECT_LT(out.extrinsics[1].rotation[0], 0);
  EXPECT_LT(report.rms_after, report.rms_before);
}

// The fit from the dots of images drawn through the true rig, starting at the factory
// calibration: the true dot pairs fit the result's epipolar geometry far better than the
// factory's when the right camera turned away from it, and as well when it did not. The drawn
// dots sit on whole pixels, so up to half a pixel of their error stays in the fit.
TEST(CandrelSolverTest, FitFromDrawnDotsFindsTheTrueGeometry) {
  const _calibration factory = NirRigCalibrationRecord(DefaultNirStereoRig());
  struct Case {
    const char* name;
    NirStereoRig truth;
  };
  for (const Case& c : {Case{"as calibrated", DefaultNirStereoRig()}, Case{"turned down", TurnedRig(0.006, 0)},
                        Case{"turned up and rolled", TurnedRig(-0.004, 0.003)}}) {
    SCOPED_TRACE(c.name);
    const NirScene scene;
    NirImageSet set;
    ASSERT_TRUE(RenderNirImageSetThroughRig(scene, c.truth, &set));
    const std::vector<autocal::Match> matches = autocal::MatchDots(
        autocal::FindDots(set.dot_left.data()), autocal::FindDots(set.dot_right.data()), factory);
    _calibration out;
    FitReport report;
    ASSERT_TRUE(FitCalibration(factory, matches, &out, &report));
    EXPECT_GT(report.inliers, 2500);
    const std::vector<NirDotPair> truth = ProjectedDots(scene, c.truth);
    const double before = NirEpipolarRms(factory, truth);
    const double after = NirEpipolarRms(out, truth);
    EXPECT_LT(after, 0.3) << "before " << before;
    EXPECT_NEAR(c.truth.right_rotation.x, out.extrinsics[1].rotation[0], 3e-4);
    // Only the right camera's rotation moves.
    EXPECT_EQ(0, memcmp(&factory.intrinsics, &out.intrinsics, sizeof(out.intrinsics)));
    EXPECT_EQ(0, memcmp(factory.extrinsics[1].translation, out.extrinsics[1].translation,
                        sizeof(out.extrinsics[1].translation)));
  }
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
  EXPECT_EQ(0, Autocalibrate(&rig, bytes.data(), static_cast<uint32_t>(bytes.size() - 16), &out));
  EXPECT_EQ(0, Autocalibrate(nullptr, bytes.data(), static_cast<uint32_t>(bytes.size()), &out));
  EXPECT_EQ(0, Autocalibrate(&rig, bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr));
  EXPECT_EQ(4, CallCount());
}

}  // namespace
}  // namespace candrel
}  // namespace host
