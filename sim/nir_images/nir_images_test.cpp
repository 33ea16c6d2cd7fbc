#include "sim/nir_images/nir_images.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

namespace host {
namespace {

NirImageSet Render(const NirScene& scene) {
  NirImageSet set;
  EXPECT_TRUE(RenderNirImageSet(scene, &set));
  return set;
}

NirScene Scene(uint32_t identity, float pan, float tilt, uint32_t session = 0) {
  NirScene scene;
  scene.identity = identity;
  scene.pan = pan;
  scene.tilt = tilt;
  scene.session = session;
  return scene;
}

TEST(NirImagesTest, SetsAreDeterministicFullSizeAndDifferPerSession) {
  const NirImageSet a = Render(Scene(7, 10, -5, 1));
  const NirImageSet b = Render(Scene(7, 10, -5, 1));
  const NirImageSet c = Render(Scene(7, 10, -5, 2));
  for (const auto* image : {&a.dot_left, &a.dot_right, &a.flood_left, &a.flood_right}) {
    EXPECT_EQ(image->size(), kNirImageSize);
  }
  EXPECT_EQ(a.flood_left, b.flood_left);
  EXPECT_EQ(a.dot_right, b.dot_right);
  EXPECT_NE(a.flood_left, c.flood_left);
  EXPECT_NE(a.flood_left, a.flood_right);
}

TEST(NirImagesTest, AnalysisMeasuresTheExpectedPose) {
  struct Case {
    float pan, tilt;
  } cases[] = {{0, 0}, {20, 20}, {-20, 10}, {12.4f, -7.6f}, {45, -45}, {-45, 45}, {0.5f, -0.5f}};
  for (const Case& c : cases) {
    const NirScene scene = Scene(3, c.pan, c.tilt);
    const NirFaceAnalysis analysis = AnalyzeNirImages(Render(scene));
    ASSERT_TRUE(analysis.face_found) << c.pan << "," << c.tilt;
    EXPECT_EQ(analysis.pose, ExpectedPose(scene)) << c.pan << "," << c.tilt;
    // The face plane at 0.45 m through the 4 cm rig: f * b / z, about 39 pixels.
    EXPECT_NEAR(analysis.disparity, 442.5 * 0.04 / kNirDefaultFaceDepth, 1.5);
    EXPECT_TRUE(analysis.eyes_open);
  }
  EXPECT_EQ(ExpectedPose(Scene(0, 12.4f, -7.6f)), (NirPose{12, -8}));
}

TEST(NirImagesTest, EmbeddingsMatchOneIdentityAndSeparateOthers) {
  const NirEmbedding reference = AnalyzeNirImages(Render(Scene(11, 0, 0, 1))).embedding;
  for (const auto& [pan, tilt, session] :
       {std::tuple{20.f, 20.f, 2u}, {-40.f, -10.f, 3u}, {5.f, 35.f, 9u}, {45.f, -45.f, 4u}}) {
    const NirEmbedding other = AnalyzeNirImages(Render(Scene(11, pan, tilt, session))).embedding;
    EXPECT_GT(EmbeddingSimilarity(reference, other), 0.95f) << pan << "," << tilt;
  }
  for (uint32_t identity : {0u, 10u, 12u, 1000u, 0xFFFFFFFFu}) {
    const NirEmbedding other = AnalyzeNirImages(Render(Scene(identity, 0, 0, 1))).embedding;
    EXPECT_LT(EmbeddingSimilarity(reference, other), 0.6f) << identity;
  }
  EXPECT_NEAR(EmbeddingSimilarity(reference, reference), 1.0f, 1e-4f);
}

TEST(NirImagesTest, SceneConditionsShowInTheAnalysis) {
  NirScene dark = Scene(1, 0, 0);
  dark.exposure = 0.35f;
  NirScene bright = Scene(1, 0, 0);
  bright.exposure = 1.7f;
  NirScene no_laser = Scene(1, 0, 0);
  no_laser.laser_on = false;
  NirScene closed = Scene(1, 0, 0);
  closed.eyes_open = false;
  NirScene empty = Scene(1, 0, 0);
  empty.face_present = false;

  const NirFaceAnalysis normal = AnalyzeNirImages(Render(Scene(1, 0, 0)));
  EXPECT_GT(normal.mean_brightness, 100);
  EXPECT_LT(normal.mean_brightness, 160);
  EXPECT_GT(normal.dots_on_face, 1000);
  EXPECT_LT(AnalyzeNirImages(Render(dark)).mean_brightness, 60);
  EXPECT_GT(AnalyzeNirImages(Render(bright)).mean_brightness, 200);
  EXPECT_EQ(AnalyzeNirImages(Render(no_laser)).dots_on_face, 0);
  EXPECT_FALSE(AnalyzeNirImages(Render(closed)).eyes_open);
  EXPECT_FALSE(AnalyzeNirImages(Render(empty)).face_found);
}

TEST(NirImagesTest, RefusesScenesItCannotDraw) {
  NirImageSet set;
  set.flood_left = {1, 2, 3};
  for (NirScene scene : {Scene(1, 46, 0), Scene(1, 0, -45.6f),
                         Scene(1, std::numeric_limits<float>::quiet_NaN(), 0)}) {
    EXPECT_FALSE(RenderNirImageSet(scene, &set));
  }
  NirScene zero_exposure = Scene(1, 0, 0);
  zero_exposure.exposure = 0.0f;
  EXPECT_FALSE(RenderNirImageSet(zero_exposure, &set));
  EXPECT_EQ(set.flood_left, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(RenderNirImageSet(Scene(1, 0, 0), nullptr));
}

TEST(NirImagesTest, AnalysisOfMalformedImagesFindsNoFace) {
  NirImageSet wrong_size = Render(Scene(1, 0, 0));
  wrong_size.flood_right.pop_back();
  EXPECT_FALSE(AnalyzeNirImages(wrong_size).face_found);
  EXPECT_FALSE(AnalyzeNirImages(NirImageSet{}).face_found);

  const std::vector<uint8_t> black(kNirImageSize, 0), white(kNirImageSize, 255);
  EXPECT_FALSE(AnalyzeNirImages(black.data(), black.data(), black.data(), black.data(), kNirImageSize).face_found);
  EXPECT_FALSE(AnalyzeNirImages(white.data(), white.data(), white.data(), white.data(), kNirImageSize).face_found);
  EXPECT_FALSE(AnalyzeNirImages(nullptr, black.data(), black.data(), black.data(), kNirImageSize).face_found);

  // A bright blob in a corner passes as a face whose grid runs off the image: sampling clips.
  std::vector<uint8_t> corner(kNirImageSize, 0);
  for (int y = 0; y < 160; ++y)
    for (int x = 0; x < 160; ++x) corner[static_cast<size_t>(y) * kNirImageWidth + x] = 200;
  const NirFaceAnalysis analysis =
      AnalyzeNirImages(corner.data(), corner.data(), corner.data(), corner.data(), kNirImageSize);
  EXPECT_TRUE(analysis.face_found);
  for (float value : analysis.embedding) EXPECT_TRUE(std::isfinite(value));
}

TEST(NirStereoTest, ProjectionAndBackProjectionAgree) {
  const NirStereoRig rig = DefaultNirStereoRig();
  for (const auto& [u, v, depth] : {std::tuple{0.0, 0.0, 0.3}, {319.5, 239.5, 0.45}, {600.0, 20.0, 2.0}}) {
    NirVec3 point;
    ASSERT_TRUE(LeftPixelToPlane(rig, u, v, depth, &point));
    EXPECT_DOUBLE_EQ(point.z, depth);
    double lu = 0, lv = 0, ru = 0, rv = 0;
    ASSERT_TRUE(ProjectToLeft(rig, point, &lu, &lv));
    EXPECT_NEAR(lu, u, 1e-9);
    EXPECT_NEAR(lv, v, 1e-9);
    ASSERT_TRUE(ProjectToRight(rig, point, &ru, &rv));
    NirVec3 again;
    ASSERT_TRUE(RightPixelToPlane(rig, ru, rv, depth, &again));
    EXPECT_NEAR(again.x, point.x, 1e-12);
    EXPECT_NEAR(again.y, point.y, 1e-12);
    // Disparity is f * b / z, plus the right camera's small turn (f * 0.002) and principal
    // point offset.
    EXPECT_NEAR(u - ru, 443.5 * 0.04 / depth, 2.0);
  }
  NirVec3 point;
  EXPECT_FALSE(LeftPixelToPlane(rig, 10, 10, -1.0, &point));
  double u = 0, v = 0;
  EXPECT_FALSE(ProjectToLeft(rig, NirVec3{0, 0, -1}, &u, &v));
  const auto identity = NirRotationMatrix(NirVec3{});
  EXPECT_EQ(identity, (std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  const auto quarter = NirRotationMatrix(NirVec3{0, 0, M_PI / 2});  // x onto y
  EXPECT_NEAR(quarter[3], 1.0, 1e-12);
  EXPECT_NEAR(quarter[0], 0.0, 1e-12);
}

// The dots the detector finds in both images sit where the geometry puts them, so a matcher can
// be checked against the true correspondences.
TEST(NirStereoTest, FoundDotsMatchTheProjectedOnes) {
  for (double depth : {0.3, kNirDefaultFaceDepth, 0.8}) {
    SCOPED_TRACE(depth);
    NirScene scene = Scene(5, 10, -5);
    scene.face_depth = depth;
    const NirStereoRig rig = DefaultNirStereoRig();
    NirImageSet set;
    ASSERT_TRUE(RenderNirImageSetThroughRig(scene, rig, &set));
    const std::vector<NirDotPair> truth = ProjectedDots(scene, rig);
    const std::vector<NirDot> left = FindNirDots(set.dot_left.data(), set.dot_left.size());
    const std::vector<NirDot> right = FindNirDots(set.dot_right.data(), set.dot_right.size());
    size_t on_face = 0, found_left = 0, found_right = 0;
    for (const NirDotPair& pair : truth) {
      if (!pair.on_face) continue;
      ++on_face;
      EXPECT_DOUBLE_EQ(pair.depth, depth);
      const auto near = [](const std::vector<NirDot>& dots, double x, double y) {
        return std::any_of(dots.begin(), dots.end(), [&](const NirDot& d) {
          return std::abs(d.x - x) <= 0.75 && std::abs(d.y - y) <= 0.75;
        });
      };
      found_left += near(left, pair.left_x, pair.left_y);
      found_right += near(right, pair.right_x, pair.right_y);
    }
    EXPECT_GT(on_face, 100u);
    // Dots at the face's rim may be cut by it; nearly all others are found.
    EXPECT_GE(found_left, on_face * 95 / 100);
    EXPECT_GE(found_right, on_face * 90 / 100);
    EXPECT_LE(left.size(), on_face + 5);  // background dots stay below the threshold
  }
  NirScene no_laser = Scene(5, 0, 0);
  no_laser.laser_on = false;
  EXPECT_TRUE(ProjectedDots(no_laser, DefaultNirStereoRig()).empty());
  EXPECT_TRUE(FindNirDots(nullptr, kNirImageSize).empty());
  const std::vector<uint8_t> short_image(100, 255);
  EXPECT_TRUE(FindNirDots(short_image.data(), short_image.size()).empty());
}

TEST(NirStereoTest, TheRigDecidesWhereTheRightCameraSeesTheFace) {
  NirScene scene = Scene(5, 0, 0);
  NirStereoRig wide = DefaultNirStereoRig();
  wide.right_position.x = 0.08;  // twice the baseline: twice the disparity
  const NirFaceAnalysis normal = AnalyzeNirImages(Render(scene));
  NirImageSet set;
  ASSERT_TRUE(RenderNirImageSetThroughRig(scene, wide, &set));
  const NirFaceAnalysis analysed = AnalyzeNirImages(set);
  ASSERT_TRUE(analysed.face_found);
  EXPECT_NEAR(analysed.disparity, 2 * normal.disparity, 2);
  // The left images do not depend on the rig.
  EXPECT_EQ(set.flood_left, Render(scene).flood_left);

  NirScene bad = scene;
  bad.face_depth = bad.background_depth;
  EXPECT_FALSE(RenderNirImageSet(bad, &set));
  bad.face_depth = 0;
  EXPECT_FALSE(RenderNirImageSet(bad, &set));
}

}  // namespace
}  // namespace host
