/*
 * Checks that a proxy hands out a descriptor exactly when it stands for a well-shaped image with a
 * hardware buffer behind it, and who owns that buffer. The helpers build known pixel patterns,
 * wrap them as an image buffer or a camera image, and read them back through the descriptor for
 * comparison. Ownership is checked by counting live hardware buffers before, during and after a
 * proxy's life. Log captures tell apart the different reasons for having no descriptor. The last
 * tests carry the same checks over to whole frames.
 */
#include "biometrics/face/hardware/image_proxy.h"

#include <host/hardware_buffer.h>
#include <host/log_capture.h>
#include <host/ndk_image.h>
#include <vndk/hardware_buffer.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace android {
namespace biometrics {
namespace face {
namespace {

using ::intelligence::torvane::trust::bressin::ImageBuffer;
using ::intelligence::torvane::trust::bressin::RotationAngleDegrees;

// One byte per grey pixel, 307200 in all.
constexpr size_t kFrameBytes = 640 * 480;

// Values wrap at 256: seed 3 gives 3, 16, 29 and so on, and index 20 gives 263, stored as 7. Seeds
// that differ by less than 256 give patterns that differ at every index, so mixed-up images cannot
// compare equal.
std::vector<uint8_t> FramePixels(uint8_t seed) {
  std::vector<uint8_t> pixels(kFrameBytes);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(seed + i * 13);
  return pixels;
}

// No rotation, so the buffer's bytes keep the order of `pixels` and can be compared with them
// directly.
ImageBuffer FrameBuffer(std::vector<uint8_t>& pixels) {
  return ImageBuffer::CopyFromAndRotate(pixels.data(), 640, 480, RotationAngleDegrees::kDegrees0);
}

// What a consumer of the descriptor (the co-processor) reads through it.
std::vector<uint8_t> ReadThrough(int fd, size_t size) {
  std::vector<uint8_t> bytes(size);
  // Reading at an explicit offset leaves the descriptor's own position alone, so the same
  // descriptor can be read repeatedly. EXPECT is used because ASSERT cannot return from a function
  // with a result.
  EXPECT_EQ(pread(fd, bytes.data(), size, 0), static_cast<ssize_t>(size));
  return bytes;
}

// A camera image over its own hardware buffer holding `pixels`.
AImage* NewCameraImage(const std::vector<uint8_t>& pixels, int32_t width = 640, int32_t height = 480,
                       int32_t format = AIMAGE_FORMAT_Y8) {
  // The storage is a single row as long as `pixels`, independent of the shape passed in. Width,
  // height and format only go to the image, so a test can describe the same bytes as another
  // shape.
  AHardwareBuffer_Desc desc = {};
  desc.width = static_cast<uint32_t>(pixels.size());
  desc.height = 1;
  desc.layers = 1;
  desc.format = AHARDWAREBUFFER_FORMAT_BLOB;
  desc.usage = AHARDWAREBUFFER_USAGE_CPU_WRITE_RARELY;
  AHardwareBuffer* buffer = nullptr;
  EXPECT_EQ(AHardwareBuffer_allocate(&desc, &buffer), 0);
  const int fd = AHardwareBuffer_getNativeHandle(buffer)->data[0];
  EXPECT_EQ(pwrite(fd, pixels.data(), pixels.size(), 0), static_cast<ssize_t>(pixels.size()));
  return host::NewAImage(buffer, width, height, format, 1000);
}

class ImageProxyTest : public ::testing::Test {
 protected:
  // Clears injected allocation failures even when a test stops early, so that none reaches the
  // next test.
  ~ImageProxyTest() override { host::ClearHardwareBufferFailures(); }
};

TEST_F(ImageProxyTest, EmptyProxyHasNoDescriptor) {
  ImageProxy proxy;
  // An arbitrary value that must survive the failed call: the output is written only on success.
  int fd = 1234;
  EXPECT_EQ(proxy.kind(), ImageProxy::kEmpty);
  EXPECT_FALSE(proxy.GetIonFd(&fd));
  EXPECT_EQ(fd, 1234);
  EXPECT_FALSE(proxy.GetIonFd(nullptr));
  EXPECT_TRUE(proxy.GetImageBuffer().empty());
}

TEST_F(ImageProxyTest, ImageBufferProxyOwnsACopyReachableThroughItsDescriptor) {
  std::vector<uint8_t> pixels = FramePixels(3);
  ImageBuffer buffer = FrameBuffer(pixels);
  // Taken before the move, so the comparison below shows that the proxy took over the same storage
  // instead of duplicating it.
  const uint8_t* bytes = buffer.Data();
  const size_t live_before = host::LiveHardwareBufferCount();
  {
    ImageProxy proxy(std::move(buffer));
    EXPECT_EQ(proxy.kind(), ImageProxy::kImageBuffer);
    EXPECT_EQ(proxy.GetImageBuffer().Data(), bytes);  // the buffer passed in
    EXPECT_EQ(proxy.GetImageBuffer().SizeInBytes(), kFrameBytes);
    EXPECT_FALSE(proxy.GetIonFd(nullptr));
    int fd = -1;
    ASSERT_TRUE(proxy.GetIonFd(&fd));
    EXPECT_EQ(ReadThrough(fd, kFrameBytes), pixels);
    // The one extra buffer is the proxy's copy, and it must be gone once the scope ends.
    EXPECT_EQ(host::LiveHardwareBufferCount(), live_before + 1);
  }
  EXPECT_EQ(host::LiveHardwareBufferCount(), live_before);
}

// An unreadable PNG gives an empty buffer; a failed allocation loses the copy. Neither may
// hand out a descriptor.
TEST_F(ImageProxyTest, ImageBufferProxyWithoutACopyHasNoDescriptor) {
  host::ScopedLogCapture capture;
  ImageProxy from_empty{ImageBuffer()};
  int fd = -1;
  EXPECT_EQ(from_empty.kind(), ImageProxy::kImageBuffer);
  EXPECT_FALSE(from_empty.GetIonFd(&fd));
  EXPECT_TRUE(from_empty.GetImageBuffer().empty());

  std::vector<uint8_t> pixels = FramePixels(5);
  // Armed only after the empty case, so it hits the allocation for the full-sized buffer below.
  // The log shows -ENOMEM as -12.
  host::FailHardwareBufferCall(host::HardwareBufferCall::kAllocate, -ENOMEM);
  ImageProxy unallocated(FrameBuffer(pixels));
  EXPECT_FALSE(unallocated.GetIonFd(&fd));
  // Losing the hardware copy costs only the descriptor; the image bytes are still held.
  EXPECT_EQ(unallocated.GetImageBuffer().SizeInBytes(), kFrameBytes);
  EXPECT_TRUE(capture.Contains("Unable to allocate SimpleHardwareBuffer buffer. Code: -12"));
}

TEST_F(ImageProxyTest, CameraImageProxyUsesTheImageBufferAndNeverDeletesTheImage) {
  std::vector<uint8_t> pixels = FramePixels(7);
  AImage* image = NewCameraImage(pixels);
  ASSERT_NE(image, nullptr);
  // Counted while the image exists, so an unchanged count after the scope shows that the proxy
  // released nothing.
  const size_t live_with_image = host::LiveHardwareBufferCount();
  {
    ImageProxy proxy(image);
    EXPECT_EQ(proxy.kind(), ImageProxy::kCameraImage);
    EXPECT_TRUE(proxy.GetImageBuffer().empty());
    int fd = -1;
    ASSERT_TRUE(proxy.GetIonFd(&fd));
    EXPECT_EQ(ReadThrough(fd, kFrameBytes), pixels);
  }
  // The image stays with its queue; deleting it here would also be a double free.
  EXPECT_EQ(host::LiveHardwareBufferCount(), live_with_image);
  AImage_delete(image);
}

TEST_F(ImageProxyTest, CameraImageWithoutHardwareBufferHasNoDescriptor) {
  // The shape is correct, so the constructor gets past its shape check and fails at the missing
  // hardware buffer.
  AImage* image = host::NewAImage(nullptr, 640, 480, AIMAGE_FORMAT_Y8, 1000);
  host::ScopedLogCapture capture;
  ImageProxy proxy(image);
  int fd = -1;
  EXPECT_FALSE(proxy.GetIonFd(&fd));
  host::LogRecord record;
  ASSERT_TRUE(capture.Find("Could not extract hardware buffer from AImage.", &record));
  EXPECT_EQ(record.tag, "ImageProxy@1.0");
  EXPECT_EQ(record.severity, android::base::ERROR);
  AImage_delete(image);
}

TEST_F(ImageProxyTest, ImagesOfAnotherShapeAreRefused) {
  // A PNG of another size, or one read without its turn: never handed on as a frame image.
  std::vector<uint8_t> pixels = FramePixels(5);
  struct BufferCase {
    unsigned width;
    unsigned height;
  };
  // 480 x 640 has the same 307200 bytes as a proper frame, so a check of the size alone would miss
  // it. 320 x 240 needs 76800 bytes and uses just the start of `pixels`.
  for (const BufferCase& c : {BufferCase{480, 640}, BufferCase{320, 240}}) {
    SCOPED_TRACE(c.width);
    host::ScopedLogCapture capture;
    const size_t live = host::LiveHardwareBufferCount();
    ImageProxy proxy(
        ImageBuffer::CopyFromAndRotate(pixels.data(), c.width, c.height, RotationAngleDegrees::kDegrees0));
    int fd = -1;
    EXPECT_FALSE(proxy.GetIonFd(&fd));
    // The refusal comes before the copy, so no hardware buffer was allocated.
    EXPECT_EQ(host::LiveHardwareBufferCount(), live);
    host::LogRecord record;
    ASSERT_TRUE(capture.Find("Refusing an image of " + std::to_string(c.width) + " x " +
                                 std::to_string(c.height),
                             &record));
    EXPECT_EQ(record.tag, "ImageProxy@1.0");
  }
  // A camera image of another format or size.
  struct CameraCase {
    int32_t width;
    int32_t height;
    int32_t format;
  };
  // The first case differs only in format. The second has the right format and again 1280 * 240 =
  // 307200 bytes, so only its dimensions give it away.
  for (const CameraCase& c : {CameraCase{640, 480, 0x23}, CameraCase{1280, 240, AIMAGE_FORMAT_Y8}}) {
    SCOPED_TRACE(c.format);
    AImage* image = NewCameraImage(pixels, c.width, c.height, c.format);
    host::ScopedLogCapture capture;
    ImageProxy proxy(image);
    int fd = -1;
    EXPECT_FALSE(proxy.GetIonFd(&fd));
    EXPECT_TRUE(capture.Contains("Refusing a camera image of"));
    // Without this message, the constructor must have returned before it asked for the hardware
    // buffer, which this image does have.
    EXPECT_FALSE(capture.Contains("Could not extract hardware buffer from AImage."));
    AImage_delete(image);
  }
}

TEST_F(ImageProxyTest, MoveHandsOverEverythingAndEmptiesTheSource) {
  std::vector<uint8_t> camera_pixels = FramePixels(11);
  AImage* image = NewCameraImage(camera_pixels);
  std::vector<uint8_t> owned_pixels = FramePixels(17);
  // The baseline already includes the camera image's own buffer.
  const size_t live_before = host::LiveHardwareBufferCount();

  ImageProxy target(FrameBuffer(owned_pixels));
  ASSERT_EQ(host::LiveHardwareBufferCount(), live_before + 1);
  ImageProxy source(image);
  // Assigning across kinds needs both the owned copy released and the handle replaced.
  target = std::move(source);
  // The target's own copy is gone; it now stands for the camera image.
  EXPECT_EQ(host::LiveHardwareBufferCount(), live_before);
  EXPECT_EQ(target.kind(), ImageProxy::kCameraImage);
  int fd = -1;
  ASSERT_TRUE(target.GetIonFd(&fd));
  EXPECT_EQ(ReadThrough(fd, kFrameBytes), camera_pixels);
  EXPECT_EQ(source.kind(), ImageProxy::kEmpty);
  EXPECT_FALSE(source.GetIonFd(&fd));

  // Move construction of an owning proxy keeps the copy alive in the new one.
  ImageProxy owning(FrameBuffer(owned_pixels));
  ImageProxy moved(std::move(owning));
  ASSERT_TRUE(moved.GetIonFd(&fd));
  EXPECT_EQ(ReadThrough(fd, kFrameBytes), owned_pixels);
  EXPECT_EQ(moved.GetImageBuffer().SizeInBytes(), kFrameBytes);
  EXPECT_FALSE(owning.GetIonFd(&fd));
  EXPECT_TRUE(owning.GetImageBuffer().empty());

  // Assigning an empty proxy empties the target: no stale descriptor survives.
  moved = ImageProxy();
  EXPECT_EQ(moved.kind(), ImageProxy::kEmpty);
  EXPECT_FALSE(moved.GetIonFd(&fd));
  EXPECT_TRUE(moved.GetImageBuffer().empty());
  // The camera image's buffer is still counted here, so equality means that just the moved copy
  // was released.
  EXPECT_EQ(host::LiveHardwareBufferCount(), live_before);

  // Emptied before the image is deleted, because the target still borrows the image's handle.
  target = ImageProxy();
  AImage_delete(image);
}

TEST_F(ImageProxyTest, FrameFromStatusHasFourEmptyImages) {
  // The literal pins the numeric value of kFrameCamerasClosed as well as the way the status is
  // passed on.
  NirFrame closed = NirFrame::FromStatus(4);
  EXPECT_EQ(closed.status, NirFrame::kFrameCamerasClosed);
  EXPECT_FALSE(closed.Success());
  for (const ImageProxy* image :
       {&closed.dot_left, &closed.dot_right, &closed.flood_left, &closed.flood_right}) {
    EXPECT_EQ(image->kind(), ImageProxy::kEmpty);
    EXPECT_FALSE(image->GetIonFd(nullptr));
  }
  EXPECT_TRUE(NirFrame::FromStatus(NirFrame::kFrameSuccess).Success());
  // A default frame has status 0, which must not count as success (1).
  EXPECT_FALSE(NirFrame().Success());
}

TEST_F(ImageProxyTest, FrameMoveCarriesEachSlotAndTheStatus) {
  // A different seed for each slot, so an exchange of left and right or of dot and flood would
  // show in the bytes.
  std::vector<std::vector<uint8_t>> pixels = {FramePixels(1), FramePixels(2), FramePixels(3),
                                              FramePixels(4)};
  NirFrame frame;
  frame.dot_left = ImageProxy(FrameBuffer(pixels[0]));
  frame.dot_right = ImageProxy(FrameBuffer(pixels[1]));
  frame.flood_left = ImageProxy(FrameBuffer(pixels[2]));
  frame.flood_right = ImageProxy(FrameBuffer(pixels[3]));
  frame.status = NirFrame::kFrameSuccess;

  NirFrame moved(std::move(frame));
  // Starts with an error status, so the success seen below can only have come from the assignment.
  NirFrame assigned = NirFrame::FromStatus(NirFrame::kFrameCameraError);
  assigned = std::move(moved);
  EXPECT_TRUE(assigned.Success());
  // Same order as `pixels`, since the loop matches slot and pattern by index.
  const ImageProxy* slots[] = {&assigned.dot_left, &assigned.dot_right, &assigned.flood_left,
                               &assigned.flood_right};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    int fd = -1;
    ASSERT_TRUE(slots[i]->GetIonFd(&fd));
    EXPECT_EQ(ReadThrough(fd, kFrameBytes), pixels[i]);
  }
  // Covers both kinds of move: `frame` was emptied by the construction, `moved` by the assignment.
  for (const ImageProxy* image : {&moved.dot_left, &moved.flood_right, &frame.dot_right}) {
    EXPECT_EQ(image->kind(), ImageProxy::kEmpty);
  }
}

}  // namespace
}  // namespace face
}  // namespace biometrics
}  // namespace android
