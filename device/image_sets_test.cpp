#include "device/image_sets.h"

#include <host/temp_dir.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/eval/eval_files.h"

namespace host {
namespace device {
namespace {

using ::nimbra::pelorin::test::CreateInputFilePath;
using ::nimbra::pelorin::test::kImageSizeBytes;
namespace eval = ::nimbra::pelorin::test;

// What the sets hold is read back with the evaluation tool's own loaders.
TEST(ImageSetsTest, SetsReadBackWithTheToolsLoaders) {
  TemporaryDirectory dir("image_sets");
  ImageSetSpec authentication;
  authentication.scene.identity = 9;
  authentication.scene.pan = -12;
  authentication.use_for_enrollment = false;
  std::string error;
  ASSERT_TRUE(WriteImageSets(dir.path(), {ImageSetSpec(), authentication}, &error)) << error;

  const android::biometrics::face::SOSCalibration expected = RigCalibration();
  for (int index : {0, 1}) {
    SCOPED_TRACE(index);
    NirImageSet images;
    ASSERT_TRUE(RenderNirImageSet(index == 0 ? ImageSetSpec().scene : authentication.scene, &images));
    const struct {
      eval::InputFileType type;
      const std::vector<uint8_t>& bytes;
    } files[] = {{eval::kFloodLeft, images.flood_left},
                 {eval::kFloodRight, images.flood_right},
                 {eval::kDotLeft, images.dot_left},
                 {eval::kDotRight, images.dot_right}};
    for (const auto& file : files) {
      std::vector<uint8_t> read;
      ASSERT_TRUE(eval::LoadBinaryFile(CreateInputFilePath(dir.path(), file.type, index),
                                       kImageSizeBytes, &read));
      EXPECT_TRUE(read == file.bytes) << file.type;
    }
    android::biometrics::face::SOSCalibration calibration;
    ASSERT_TRUE(eval::ParseCalibrationFile(CreateInputFilePath(dir.path(), eval::kCalibration, index),
                                           &calibration));
    EXPECT_EQ(std::memcmp(&calibration, &expected, sizeof(expected)), 0);
    bool use_for_enrollment = index != 0;
    ASSERT_TRUE(eval::ParseExtraParamsFile(
        CreateInputFilePath(dir.path(), eval::kExtraParams, index), &use_for_enrollment));
    EXPECT_EQ(use_for_enrollment, index == 0);
  }
}

TEST(ImageSetsTest, FailuresAreReported) {
  TemporaryDirectory dir("image_sets");
  ImageSetSpec undrawable;
  undrawable.scene.pan = 80;
  std::string error;
  EXPECT_FALSE(WriteImageSet(dir.path(), 3, undrawable, &error));
  EXPECT_EQ(error, "cannot draw image set 3");
  EXPECT_FALSE(WriteImageSet(dir.File("missing"), 0, ImageSetSpec(), &error));
  EXPECT_EQ(error.rfind("cannot write " + dir.File("missing") + "/0000_flood_left.bin: ", 0), 0u)
      << error;
}

}  // namespace
}  // namespace device
}  // namespace host
