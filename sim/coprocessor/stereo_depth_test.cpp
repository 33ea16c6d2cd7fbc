#include "sim/coprocessor/stereo_depth.h"

#include <gtest/gtest.h>

#include <cstring>

#include "sim/nir_images/nir_calibration.h"

namespace host {
namespace {

NirImageSet Render(const NirScene& scene, const NirStereoRig& rig = DefaultNirStereoRig()) {
  NirImageSet set;
  EXPECT_TRUE(RenderNirImageSetThroughRig(scene, rig, &set));
  return set;
}

FaceDepth Measure(const std::vector<uint8_t>& calibration, const NirImageSet& set) {
  const std::optional<SosStereoGeometry> geometry = SosStereoGeometry::Decode(calibration);
  if (!geometry.has_value()) return FaceDepth();
  return MeasureFaceDepth(*geometry, set.dot_left.data(), set.dot_right.data(), kNirImageSize);
}

TEST(StereoDepthTest, TheRigsOwnCalibrationTriangulatesTheFace) {
  struct Case {
    const char* name;
    NirStereoRig rig;
    double depth;
    float pan;
  };
  NirStereoRig turned = DefaultNirStereoRig();
  turned.right_rotation = NirVec3{0.01, -0.03, 0.02};
  NirStereoRig narrow = DefaultNirStereoRig();
  narrow.right_position = NirVec3{0.025, 0.002, -0.001};
  narrow.right = NirCameraIntrinsics{430, 431, 322, 236};
  const Case cases[] = {
      {"default rig", DefaultNirStereoRig(), kNirDefaultFaceDepth, 0},
      {"near, turned head", DefaultNirStereoRig(), 0.25, 20},
      {"far", DefaultNirStereoRig(), 0.9, -10},
      {"turned right camera", turned, 0.5, 5},
      {"narrow rig with its own intrinsics", narrow, 0.35, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NirScene scene;
    scene.identity = 9;
    scene.pan = c.pan;
    scene.face_depth = c.depth;
    const FaceDepth measured = Measure(NirRigSosCalibrationBytes(c.rig), Render(scene, c.rig));
    ASSERT_TRUE(measured.measured) << measured.matched_dots << " of " << measured.face_dots;
    EXPECT_NEAR(measured.depth, c.depth, 0.03 * c.depth);
    EXPECT_GT(measured.matched_dots, measured.face_dots * 8 / 10);
  }
}

TEST(StereoDepthTest, ZeroOrWrongCalibrationsGiveNoPlausibleDepth) {
  NirScene scene;
  scene.identity = 9;
  const NirImageSet set = Render(scene);

  // All zero, as when no factory calibration was found: nothing to triangulate with.
  EXPECT_FALSE(SosStereoGeometry::Decode(std::vector<uint8_t>(164, 0)).has_value());
  std::vector<uint8_t> pattern(164);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i);
  EXPECT_FALSE(Measure(pattern, set).measured);
  EXPECT_FALSE(SosStereoGeometry::Decode(std::vector<uint8_t>(163, 1)).has_value());

  // Another unit's calibration: its right camera sits 3 degrees lower, so no rows agree.
  NirStereoRig tilted = DefaultNirStereoRig();
  tilted.right_rotation = NirVec3{0.05, 0.002, 0};
  EXPECT_FALSE(Measure(NirRigSosCalibrationBytes(tilted), set).measured);

  // A calibration claiming three times the baseline puts the face three times as far.
  NirStereoRig wide = DefaultNirStereoRig();
  wide.right_position.x = 0.12;
  const FaceDepth far = Measure(NirRigSosCalibrationBytes(wide), set);
  ASSERT_TRUE(far.measured);
  EXPECT_NEAR(far.depth, 3 * kNirDefaultFaceDepth, 0.1);

  // No dots, no depth.
  NirScene dark = scene;
  dark.laser_on = false;
  EXPECT_FALSE(Measure(NirRigSosCalibrationBytes(DefaultNirStereoRig()), Render(dark)).measured);
}

}  // namespace
}  // namespace host
