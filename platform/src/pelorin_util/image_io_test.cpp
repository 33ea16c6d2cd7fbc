/*
 * Exercises the PNG reader and writer through real files in a temporary directory. Input files are
 * encoded by libpng directly or damaged by hand, so the reader is not judged only against the
 * writer. The tests cover the angle handling, a write and read round trip, files the reader must
 * refuse and arguments the writer must refuse. A refused read must also leave the output image
 * empty.
 */
#include <pelorin_util/image_io.h>

#include <android-base/file.h>
#include <host/temp_dir.h>

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

namespace intelligence {
namespace torvane {
namespace trust {
namespace bressin {
namespace {

std::vector<uint8_t> Pixels(const ImageBuffer& image) {
  return std::vector<uint8_t>(image.Data(), image.Data() + image.SizeInBytes());
}

// A PNG file encoded by libpng itself, independent of the writer under test. `samples` holds
// width * height pixels of `format` (16-bit samples for the linear formats).
std::string EncodePng(uint32_t width, uint32_t height, uint32_t format, const void* samples,
                      const void* colormap = nullptr, uint32_t colormap_entries = 0) {
  // libpng requires a zeroed structure with the version set before any other use.
  png_image image;
  std::memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = format;
  image.colormap_entries = colormap_entries;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only reports the size needed, and the second call then fills a
  // buffer of that size. The row stride of 0 means tightly packed rows.
  EXPECT_NE(png_image_write_to_memory(&image, nullptr, &size, 0, samples, 0, colormap), 0);
  std::string bytes(size, '\0');
  EXPECT_NE(png_image_write_to_memory(&image, bytes.data(), &size, 0, samples, 0, colormap), 0);
  // The second call stores the number of bytes actually written, so the string is cut to that.
  bytes.resize(size);
  return bytes;
}

// The vector must hold at least width * height bytes, since libpng reads that many without knowing
// its length.
std::string GreyPng(uint32_t width, uint32_t height, const std::vector<uint8_t>& pixels) {
  return EncodePng(width, height, PNG_FORMAT_GRAY, pixels.data());
}

// Rewrites the dimensions in the header chunk, with a valid checksum, so that only the
// dimensions are wrong.
std::string WithDimensions(std::string png, uint32_t width, uint32_t height) {
  // Writes big-endian, as PNG requires: 100000 is 0x000186A0 and is stored as 00 01 86 A0.
  auto put32 = [&png](size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>(value >> (24 - 8 * i));
  };
  // After the 8-byte signature come the chunk length at 8 and the chunk type at 12, so the width
  // lies at 16 and the height at 20.
  put32(16, width);
  put32(20, height);
  // The checksum covers the chunk type and its 13 data bytes.
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17);
  // The 17 bytes covered start at 12, so the checksum follows at 29.
  put32(29, static_cast<uint32_t>(crc));
  return png;
}

class ImageIoTest : public ::testing::Test {
 protected:
  // Writing the same name again replaces the earlier contents.
  std::string Write(const std::string& name, const std::string& bytes) {
    std::string path = dir_.File(name);
    EXPECT_TRUE(android::base::WriteStringToFile(bytes, path));
    return path;
  }

  // gtest builds a new fixture for each test, so tests do not share this directory object.
  host::TemporaryDirectory dir_{"pelorin_util"};
};

TEST_F(ImageIoTest, ReadPngTurnsByTheAngleGiven) {
  // 3 x 2:  1 2 3 / 4 5 6
  const std::string path = Write("small.png", GreyPng(3, 2, {1, 2, 3, 4, 5, 6}));
  struct Case {
    int angle;
    unsigned int width;
    std::vector<uint8_t> pixels;
  };
  // Angles are reduced modulo 360 first: 360 becomes 0, -270 becomes 90 and -90 becomes 270, so
  // each such pair expects the same pixels.
  const Case cases[] = {
      {0, 3, {1, 2, 3, 4, 5, 6}},   {360, 3, {1, 2, 3, 4, 5, 6}},
      {90, 2, {4, 1, 5, 2, 6, 3}},  {-270, 2, {4, 1, 5, 2, 6, 3}},
      {180, 3, {6, 5, 4, 3, 2, 1}}, {270, 2, {3, 6, 2, 5, 1, 4}},
      {-90, 2, {3, 6, 2, 5, 1, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.angle);
    ImageBuffer image;
    ASSERT_TRUE(ImageReaderExternal::ReadPNG(path.c_str(), c.angle, &image));
    EXPECT_EQ(image.Width(), c.width);
    // The image always has six pixels, so a width of 2 means a height of 3.
    EXPECT_EQ(image.Height(), 6u / c.width);
    EXPECT_EQ(Pixels(image), c.pixels);
  }

  ImageBuffer image;
  EXPECT_FALSE(ImageReaderExternal::ReadPNG(path.c_str(), 45, &image));
  EXPECT_TRUE(image.empty());
  EXPECT_FALSE(ImageReaderExternal::ReadPNG(path.c_str(), 0, nullptr));
  EXPECT_FALSE(ImageReaderExternal::ReadPNG(nullptr, 0, &image));
}

// The debug sink writes camera frames turned by 90 degrees; the fake cameras read them back
// turned by 270 and must get the camera frame again.
TEST_F(ImageIoTest, FrameWrittenTurnedReadsBackAsTheCameraFrame) {
  std::vector<uint8_t> frame(640 * 480);
  // The shifted term keeps rows apart. Two rows are 1280 pixels, and 1280 * 31 is 0 modulo 256, so
  // without it pixel 1280 would equal pixel 0; 1280 >> 9 makes it 2.
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>((i * 31) ^ (i >> 9));
  ImageBuffer turned =
      ImageBuffer::CopyFromAndRotate(frame.data(), 640, 480, RotationAngleDegrees::kDegrees90);
  const std::string path = dir_.File("10000_flood_left.png");
  ASSERT_TRUE(ImageWriterExternal::WritePNG(path.c_str(), turned, 0, 0));

  // An ordinary 8-bit grey PNG, 480 wide and 640 high.
  png_image header;
  // Reads the header with libpng itself, so a mistake shared by the writer and the reader cannot
  // hide here.
  std::memset(&header, 0, sizeof(header));
  header.version = PNG_IMAGE_VERSION;
  ASSERT_NE(png_image_begin_read_from_file(&header, path.c_str()), 0) << header.message;
  EXPECT_EQ(header.width, 480u);
  EXPECT_EQ(header.height, 640u);
  EXPECT_EQ(header.format, static_cast<png_uint_32>(PNG_FORMAT_GRAY));
  // The pixels are never decoded, so the read state opened above has to be released explicitly.
  png_image_free(&header);

  ImageBuffer read;
  // 90 and 270 degrees add up to a full turn, which restores both the dimensions and the pixel
  // order.
  ASSERT_TRUE(ImageReaderExternal::ReadPNG(path.c_str(), 270, &read));
  EXPECT_EQ(read.Width(), 640u);
  EXPECT_EQ(read.Height(), 480u);
  ASSERT_EQ(read.SizeInBytes(), 307200u);
  EXPECT_EQ(Pixels(read), frame);
}

TEST_F(ImageIoTest, MalformedFilesAreRefusedAndLeaveTheOutputEmpty) {
  const std::string good = GreyPng(8, 8, std::vector<uint8_t>(64, 0x40));
  std::string bad_crc = good;
  // The first byte of the compressed data: the image chunk's checksum no longer matches.
  const size_t idat = bad_crc.find("IDAT");
  ASSERT_NE(idat, std::string::npos);
  // Skips the four letters of the chunk type. XOR with a non-zero value is certain to change the
  // byte.
  bad_crc[idat + 4] ^= 0x55;

  // These samples go into well-formed PNG files that the reader must refuse for their pixel format
  // alone.
  const uint16_t deep[4] = {0, 1000, 20000, 65535};
  const uint8_t rgb[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const uint8_t grey_alpha[8] = {1, 255, 2, 255, 3, 0, 4, 128};
  const uint8_t palette[6] = {10, 20, 30, 40, 50, 60};
  const uint8_t indices[4] = {0, 1, 1, 0};

  struct Case {
    const char* name;
    std::string bytes;
  };
  // The huge case asks for 10,000,000,000 pixels, far above the reader's limit of 67,108,864. The
  // last case asks for only 32,000, which passes that limit, so the refusal has to come from
  // decoding when the data runs out.
  const Case cases[] = {
      {"empty", ""},
      {"text", "this is not an image\n"},
      {"signature only", good.substr(0, 8)},
      {"truncated", good.substr(0, good.size() / 2)},
      {"bad checksum", bad_crc},
      {"16-bit grey", EncodePng(2, 2, PNG_FORMAT_LINEAR_Y, deep)},
      {"colour", EncodePng(2, 2, PNG_FORMAT_RGB, rgb)},
      {"grey and alpha", EncodePng(2, 2, PNG_FORMAT_GA, grey_alpha)},
      {"palette", EncodePng(2, 2, PNG_FORMAT_RGB_COLORMAP, indices, palette, 2)},
      {"huge", WithDimensions(good, 100000, 100000)},
      {"zero width", WithDimensions(good, 0, 8)},
      {"more rows than data", WithDimensions(good, 8, 4000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write("bad.png", c.bytes);
    // Starts from a filled image, because an empty one could not show that the failed read cleared
    // it. The pixel values do not matter; the first eight bytes of the good file serve as a 4 x 2
    // image.
    ImageBuffer image = ImageBuffer::CopyFromAndRotate(
        reinterpret_cast<unsigned char*>(const_cast<char*>(good.data())), 4, 2,
        RotationAngleDegrees::kDegrees0);
    ASSERT_FALSE(image.empty());
    EXPECT_FALSE(ImageReaderExternal::ReadPNG(path.c_str(), 270, &image));
    EXPECT_TRUE(image.empty());
  }

  ImageBuffer image;
  // A missing file and a directory must both fail as ordinary read errors.
  EXPECT_FALSE(ImageReaderExternal::ReadPNG(dir_.File("missing.png").c_str(), 0, &image));
  EXPECT_FALSE(ImageReaderExternal::ReadPNG(dir_.path().c_str(), 0, &image));
}

TEST_F(ImageIoTest, WritePngRefusesWhatItCannotWrite) {
  unsigned char pixels[4] = {1, 2, 3, 4};
  ImageBuffer image =
      ImageBuffer::CopyFromAndRotate(pixels, 2, 2, RotationAngleDegrees::kDegrees0);
  const std::string path = dir_.File("out.png");

  // Covers an empty image, each reserved argument being non-zero, a null path and a parent
  // directory that does not exist.
  EXPECT_FALSE(ImageWriterExternal::WritePNG(path.c_str(), ImageBuffer(), 0, 0));
  EXPECT_FALSE(ImageWriterExternal::WritePNG(path.c_str(), image, 1, 0));
  EXPECT_FALSE(ImageWriterExternal::WritePNG(path.c_str(), image, 0, -1));
  EXPECT_FALSE(ImageWriterExternal::WritePNG(nullptr, image, 0, 0));
  EXPECT_FALSE(ImageWriterExternal::WritePNG(dir_.File("no/such/dir.png").c_str(), image, 0, 0));
  std::string ignored;
  // None of the refused calls may have created the file.
  EXPECT_FALSE(android::base::ReadFileToString(path, &ignored));

  // An existing file is replaced.
  ASSERT_TRUE(android::base::WriteStringToFile("old contents", path));
  ASSERT_TRUE(ImageWriterExternal::WritePNG(path.c_str(), image, 0, 0));
  // Reading the pixels back shows that the old text is gone and a complete PNG has taken its
  // place.
  ImageBuffer read;
  ASSERT_TRUE(ImageReaderExternal::ReadPNG(path.c_str(), 0, &read));
  EXPECT_EQ(Pixels(read), (std::vector<uint8_t>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace bressin
}  // namespace trust
}  // namespace torvane
}  // namespace intelligence
