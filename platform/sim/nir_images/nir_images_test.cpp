/*
 * Renders synthetic face scenes and feeds the images back through the analysis, so the renderer
 * and the analyser check each other. Most expectations compare what was asked for in the scene,
 * such as pose, identity or exposure, with what the analysis measures. The last tests cover
 * refusals: scenes that cannot be drawn must leave the output alone, and malformed images must
 * yield no face.
 */
#include "platform/sim/nir_images/nir_images.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace host {
namespace {

// Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value; after a
// failed render the test goes on with whatever the set holds.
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
  // Only the session number differs between a and c, so it alone must change the pixels.
  EXPECT_NE(a.flood_left, c.flood_left);
  EXPECT_NE(a.flood_left, a.flood_right);
}

TEST(NirImagesTest, AnalysisMeasuresTheExpectedPose) {
  // The poses include corners at 45 degrees, just inside the limit that the refusal test crosses
  // with 46, and half degrees, where rounding could go either way.
  struct Case {
    float pan, tilt;
  } cases[] = {{0, 0}, {20, 20}, {-20, 10}, {12.4f, -7.6f}, {45, -45}, {-45, 45}, {0.5f, -0.5f}};
  for (const Case& c : cases) {
    const NirScene scene = Scene(3, c.pan, c.tilt);
    const NirFaceAnalysis analysis = AnalyzeNirImages(Render(scene));
    ASSERT_TRUE(analysis.face_found) << c.pan << "," << c.tilt;
    EXPECT_EQ(analysis.pose, ExpectedPose(scene)) << c.pan << "," << c.tilt;
    EXPECT_EQ(analysis.disparity, 20);
    EXPECT_TRUE(analysis.eyes_open);
  }
  // Pins the rounding with literal numbers, since the loop would not notice an error that
  // ExpectedPose and the analysis share.
  EXPECT_EQ(ExpectedPose(Scene(0, 12.4f, -7.6f)), (NirPose{12, -8}));
}

TEST(NirImagesTest, EmbeddingsMatchOneIdentityAndSeparateOthers) {
  const NirEmbedding reference = AnalyzeNirImages(Render(Scene(11, 0, 0, 1))).embedding;
  // Pose and session change together, so neither a turned head nor a new session may lower the
  // score to 0.95.
  for (const auto& [pan, tilt, session] :
       {std::tuple{20.f, 20.f, 2u}, {-40.f, -10.f, 3u}, {5.f, 35.f, 9u}, {45.f, -45.f, 4u}}) {
    const NirEmbedding other = AnalyzeNirImages(Render(Scene(11, pan, tilt, session))).embedding;
    EXPECT_GT(EmbeddingSimilarity(reference, other), 0.95f) << pan << "," << tilt;
  }
  // Includes the direct neighbours of identity 11 and both ends of the 32-bit range. The gap
  // between 0.6 and 0.95 leaves room for a match threshold.
  for (uint32_t identity : {0u, 10u, 12u, 1000u, 0xFFFFFFFFu}) {
    const NirEmbedding other = AnalyzeNirImages(Render(Scene(identity, 0, 0, 1))).embedding;
    EXPECT_LT(EmbeddingSimilarity(reference, other), 0.6f) << identity;
  }
  EXPECT_NEAR(EmbeddingSimilarity(reference, reference), 1.0f, 1e-4f);
}

// Each scene departs from the normal one in a single setting, so a failure points at that setting.
// The brightness bands do not overlap: below 60, 100 to 160, above 200.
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
  // Three marker bytes that a refused render must not overwrite; they are compared at the end.
  set.flood_left = {1, 2, 3};
  // NaN needs its own case because every ordered comparison with it is false, so a test for "too
  // large" alone would let it pass.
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
  // One byte short in a single image is enough to reject the whole set.
  wrong_size.flood_right.pop_back();
  EXPECT_FALSE(AnalyzeNirImages(wrong_size).face_found);
  EXPECT_FALSE(AnalyzeNirImages(NirImageSet{}).face_found);

  // Uniform images have no contrast at either extreme, so brightness alone must not pass for a
  // face.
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
  // A single NaN or infinity would spoil any similarity computed from the embedding.
  for (float value : analysis.embedding) EXPECT_TRUE(std::isfinite(value));
}

}  // namespace
}  // namespace host
