/*
 * Checks that an image reports what it was built with, owns its buffer, and answers bad arguments
 * with error codes. Ownership is measured by the count of live hardware buffers before and after.
 */
#include <media/NdkImage.h>

#include <host/hardware_buffer.h>
#include <host/ndk_image.h>

#include <gtest/gtest.h>

namespace {

// A blob buffer is one row whose width is its size in bytes, so the height must be 1.
AHardwareBuffer* NewBlob(uint32_t size) {
  AHardwareBuffer_Desc desc = {};
  desc.width = size;
  desc.height = 1;
  desc.layers = 1;
  desc.format = AHARDWAREBUFFER_FORMAT_BLOB;
  desc.usage = AHARDWAREBUFFER_USAGE_CPU_WRITE_RARELY;
  AHardwareBuffer* buffer = nullptr;
  EXPECT_EQ(AHardwareBuffer_allocate(&desc, &buffer), 0);
  return buffer;
}

TEST(NdkImageTest, ImageDescribesItselfAndOwnsItsBuffer) {
  const size_t live_before = host::LiveHardwareBufferCount();
  // One byte for each Y8 pixel, 640 * 480 = 307200 bytes.
  AHardwareBuffer* buffer = NewBlob(640 * 480);
  ASSERT_NE(buffer, nullptr);
  AImage* image = host::NewAImage(buffer, 640, 480, AIMAGE_FORMAT_Y8, 123456789);
  ASSERT_NE(image, nullptr);

  int32_t width = 0, height = 0, format = 0;
  int64_t timestamp = 0;
  AHardwareBuffer* got = nullptr;
  EXPECT_EQ(AImage_getWidth(image, &width), AMEDIA_OK);
  EXPECT_EQ(AImage_getHeight(image, &height), AMEDIA_OK);
  EXPECT_EQ(AImage_getFormat(image, &format), AMEDIA_OK);
  EXPECT_EQ(AImage_getTimestamp(image, &timestamp), AMEDIA_OK);
  EXPECT_EQ(AImage_getHardwareBuffer(image, &got), AMEDIA_OK);
  EXPECT_EQ(width, 640);
  EXPECT_EQ(height, 480);
  EXPECT_EQ(format, AIMAGE_FORMAT_Y8);
  EXPECT_EQ(timestamp, 123456789);
  EXPECT_EQ(got, buffer);

  // Compared with the count at the start, so buffers alive from elsewhere don't matter.
  EXPECT_EQ(host::LiveHardwareBufferCount(), live_before + 1);
  AImage_delete(image);
  EXPECT_EQ(host::LiveHardwareBufferCount(), live_before);
  // Deleting null must do nothing.
  AImage_delete(nullptr);
}

TEST(NdkImageTest, MissingBufferAndBadArgumentsAreErrors) {
  AImage* image = host::NewAImage(nullptr, 640, 480, AIMAGE_FORMAT_Y8, 0);
  ASSERT_NE(image, nullptr);
  // Starts non-null, so the null check below proves that the call wrote its output.
  AHardwareBuffer* got = reinterpret_cast<AHardwareBuffer*>(&got);
  EXPECT_EQ(AImage_getHardwareBuffer(image, &got), AMEDIA_ERROR_UNSUPPORTED);
  EXPECT_EQ(got, nullptr);

  int32_t value = 0;
  int64_t timestamp = 0;
  EXPECT_EQ(AImage_getWidth(nullptr, &value), AMEDIA_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(AImage_getHeight(image, nullptr), AMEDIA_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(AImage_getFormat(nullptr, &value), AMEDIA_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(AImage_getTimestamp(nullptr, &timestamp), AMEDIA_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(AImage_getHardwareBuffer(image, nullptr), AMEDIA_ERROR_INVALID_PARAMETER);
  AImage_delete(image);
}

}  // namespace
