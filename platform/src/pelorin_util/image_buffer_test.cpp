/*
 * Exercises rotation, refusal of bad input and move semantics of the image buffer. Small
 * hand-computed images pin the direction of each turn, and a full-size frame turned there and back
 * shows that no pixel is lost or misplaced. The remaining tests check that refused input yields an
 * empty buffer and that a move hands over the same allocation.
 */
#include <pelorin_util/image_buffer.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace intelligence {
namespace torvane {
namespace trust {
namespace bressin {
namespace {

std::vector<uint8_t> Pixels(const ImageBuffer& image) {
  return std::vector<uint8_t>(image.Data(), image.Data() + image.SizeInBytes());
}

// A 3 x 2 image:   1 2 3
//                  4 5 6
TEST(ImageBufferTest, CopyFromAndRotateTurnsByQuarterTurns) {
  unsigned char source[] = {1, 2, 3, 4, 5, 6};
  struct Case {
    RotationAngleDegrees angle;
    unsigned int width;
    unsigned int height;
    std::vector<uint8_t> pixels;
  };
  // For 270 degrees the right column, read top down, becomes the top row: 3 6, then 2 5, then 1 4.
  const Case cases[] = {
      {RotationAngleDegrees::kDegrees0, 3, 2, {1, 2, 3, 4, 5, 6}},
      // Clockwise: the left column, read bottom up, becomes the top row.
      {RotationAngleDegrees::kDegrees90, 2, 3, {4, 1, 5, 2, 6, 3}},
      {RotationAngleDegrees::kDegrees180, 3, 2, {6, 5, 4, 3, 2, 1}},
      {RotationAngleDegrees::kDegrees270, 2, 3, {3, 6, 2, 5, 1, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.angle));
    ImageBuffer image = ImageBuffer::CopyFromAndRotate(source, 3, 2, c.angle);
    EXPECT_EQ(image.Width(), c.width);
    EXPECT_EQ(image.Height(), c.height);
    ASSERT_EQ(image.SizeInBytes(), 6u);
    EXPECT_EQ(Pixels(image), c.pixels);
  }
  // The source is only read.
  EXPECT_EQ(std::vector<uint8_t>(source, source + 6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
}

TEST(ImageBufferTest, QuarterTurnsComposeBackToTheOriginal) {
  std::vector<uint8_t> frame(640 * 480);
  // The row term keeps nearby rows distinct. A row of 640 pixels advances i * 7 by 4480, which is
  // 128 modulo 256, so without it every second row would be identical.
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7 + i / 640);
  ImageBuffer turned =
      ImageBuffer::CopyFromAndRotate(frame.data(), 640, 480, RotationAngleDegrees::kDegrees90);
  ASSERT_EQ(turned.Width(), 480u);
  ASSERT_EQ(turned.Height(), 640u);
  // CopyFromAndRotate takes a pointer to non-const data, which this copy provides.
  std::vector<uint8_t> turned_pixels = Pixels(turned);
  ImageBuffer back = ImageBuffer::CopyFromAndRotate(turned_pixels.data(), 480, 640,
                                                    RotationAngleDegrees::kDegrees270);
  EXPECT_EQ(back.Width(), 640u);
  EXPECT_EQ(back.Height(), 480u);
  EXPECT_EQ(Pixels(back), frame);
}

TEST(ImageBufferTest, BadInputGivesAnEmptyBuffer) {
  unsigned char source[4] = {1, 2, 3, 4};
  EXPECT_TRUE(
      ImageBuffer::CopyFromAndRotate(nullptr, 2, 2, RotationAngleDegrees::kDegrees0).empty());
  EXPECT_TRUE(
      ImageBuffer::CopyFromAndRotate(source, 0, 2, RotationAngleDegrees::kDegrees90).empty());
  EXPECT_TRUE(
      ImageBuffer::CopyFromAndRotate(source, 2, 0, RotationAngleDegrees::kDegrees90).empty());
  // 45 matches none of the four quarter turns, so it is refused before any pixel is copied.
  ImageBuffer odd =
      ImageBuffer::CopyFromAndRotate(source, 2, 2, static_cast<RotationAngleDegrees>(45));
  EXPECT_TRUE(odd.empty());
  EXPECT_EQ(odd.Data(), nullptr);
  EXPECT_EQ(odd.Width(), 0u);
}

TEST(ImageBufferTest, MovingTakesThePixelsAndEmptiesTheSource) {
  unsigned char source[4] = {9, 8, 7, 6};
  ImageBuffer a = ImageBuffer::CopyFromAndRotate(source, 4, 1, RotationAngleDegrees::kDegrees0);
  const uint8_t* pixels = a.Data();
  ImageBuffer b(std::move(a));
  // An equal address proves that the allocation itself moved and was not copied.
  EXPECT_EQ(b.Data(), pixels);
  EXPECT_EQ(b.Width(), 4u);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.Width(), 0u);
  EXPECT_EQ(a.Height(), 0u);

  // The target already owns a 2 x 2 image. It has four bytes just like the 4 x 1 source, so the
  // width and height checks show that the dimensions were replaced too.
  ImageBuffer c = ImageBuffer::CopyFromAndRotate(source, 2, 2, RotationAngleDegrees::kDegrees0);
  c = std::move(b);
  EXPECT_EQ(c.Data(), pixels);
  EXPECT_EQ(c.Width(), 4u);
  EXPECT_EQ(c.Height(), 1u);
  EXPECT_TRUE(b.empty());
}

}  // namespace
}  // namespace bressin
}  // namespace trust
}  // namespace torvane
}  // namespace intelligence
