/*
 * Checks the contents, validity and release of hardware buffers on the host, where allocate, lock
 * and unlock can each be made to fail. Contents are read back through the descriptor, the way a
 * consumer without the CPU mapping reaches them. The fixture compares the number of live buffers
 * and open descriptors before and after a test; buffers local to the test body are destroyed by
 * then, so a difference means that something was not released.
 */
#include "biometrics/face/hardware/simple_hardware_buffer.h"

#include <host/descriptors.h>
#include <host/hardware_buffer.h>
#include <host/log_capture.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace android {
namespace biometrics {
namespace face {
namespace {

constexpr char kTag[] = "SimpleHardwareBuffer@1.0";

std::vector<uint8_t> ReadThroughFd(int fd, size_t size) {
  std::vector<uint8_t> bytes(size);
  // A short or failed read gives an empty vector, which cannot equal the non-empty data the tests
  // compare it with.
  if (pread(fd, bytes.data(), size, 0) != static_cast<ssize_t>(size)) return {};
  return bytes;
}

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  // Seed 3 gives 3, 16, 29 and so on, modulo 256. Two different seeds differ at every index, so
  // old contents cannot pass for new ones.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 13);
  return bytes;
}

// Every test must give back each buffer and descriptor it made, whatever failed on the way.
class SimpleHardwareBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fds_before_ = host::OpenDescriptorCount();
    live_before_ = host::LiveHardwareBufferCount();
  }
  void TearDown() override {
    // A failure that was armed but not used up would otherwise strike in the next test.
    host::ClearHardwareBufferFailures();
    EXPECT_EQ(live_before_, host::LiveHardwareBufferCount());
    EXPECT_EQ(fds_before_, host::OpenDescriptorCount());
  }

  size_t fds_before_ = 0;
  size_t live_before_ = 0;
};

TEST_F(SimpleHardwareBufferTest, EmptyBufferHasNoHandleAndNoDescriptor) {
  SimpleHardwareBuffer buffer;
  EXPECT_FALSE(buffer.valid());
  EXPECT_EQ(nullptr, buffer.GetHandle());
  EXPECT_EQ(-1, buffer.GetIonFd());
}

TEST_F(SimpleHardwareBufferTest, DataIsReadableThroughTheDescriptorInTheHandle) {
  const std::vector<uint8_t> data = Pattern(307200, 3);
  SimpleHardwareBuffer buffer(data.data(), data.size());
  ASSERT_TRUE(buffer.valid());
  const native_handle_t* handle = buffer.GetHandle();
  ASSERT_NE(nullptr, handle);
  ASSERT_GE(handle->numFds, 1);
  EXPECT_EQ(handle->data[0], buffer.GetIonFd());
  EXPECT_EQ(data, ReadThroughFd(buffer.GetIonFd(), data.size()));
  // One object accounts for exactly one live buffer, and the copy in the constructor creates no
  // second one.
  EXPECT_EQ(live_before_ + 1, host::LiveHardwareBufferCount());

  // A later copy replaces the contents.
  const std::vector<uint8_t> other = Pattern(307200, 99);
  EXPECT_TRUE(buffer.SetData(other.data(), other.size()));
  EXPECT_EQ(other, ReadThroughFd(buffer.GetIonFd(), other.size()));
}

TEST_F(SimpleHardwareBufferTest, NullDataGivesAnAllocatedValidBuffer) {
  // Null data skips the copy, so the buffer is valid without having been written; its contents are
  // undefined and are not compared.
  SimpleHardwareBuffer buffer(nullptr, 164);
  EXPECT_TRUE(buffer.valid());
  EXPECT_GE(buffer.GetIonFd(), 0);
}

TEST_F(SimpleHardwareBufferTest, ZeroBytesIsAnAllocationFailure) {
  host::ScopedLogCapture log;
  uint8_t byte = 0;
  // The pointer is not null, so the size alone causes the failure. The class has no check for
  // zero: the allocator refuses it, and its -22 (-EINVAL) is what gets logged.
  SimpleHardwareBuffer buffer(&byte, 0);
  EXPECT_FALSE(buffer.valid());
  EXPECT_EQ(-1, buffer.GetIonFd());
  EXPECT_EQ(1u, log.Count("Unable to allocate SimpleHardwareBuffer buffer. Code: -22", kTag));
}

// The description's width is 32 bits: a larger size must fail, not wrap to a small buffer.
TEST_F(SimpleHardwareBufferTest, SizeBeyondThirtyTwoBitsIsAnAllocationFailure) {
  host::ScopedLogCapture log;
  const size_t live = host::LiveHardwareBufferCount();
  // Cut to 32 bits this size would be 16, and the allocation would succeed with a tiny buffer. The
  // size check refuses it before the allocator is called, hence the unchanged live count.
  SimpleHardwareBuffer buffer(nullptr, (size_t{1} << 32) + 16);
  EXPECT_FALSE(buffer.valid());
  EXPECT_EQ(-1, buffer.GetIonFd());
  EXPECT_EQ(host::LiveHardwareBufferCount(), live);
  EXPECT_EQ(1u, log.Count("Unable to allocate SimpleHardwareBuffer buffer. Code: -22", kTag));
}

TEST_F(SimpleHardwareBufferTest, FailuresAreLoggedWithTheCodeAndLeaveTheBufferNotValid) {
  struct Case {
    host::HardwareBufferCall call;
    int status;
    const char* message;
  };
  // The lock and unlock failures also strike inside the constructor, because it copies the data it
  // is given. The expected codes are the Linux errno values: ENOMEM 12, EIO 5 and EPIPE 32.
  const Case cases[] = {
      {host::HardwareBufferCall::kAllocate, -ENOMEM,
       "Unable to allocate SimpleHardwareBuffer buffer. Code: -12"},
      {host::HardwareBufferCall::kLock, -EIO, "Unable to lock SimpleHardwareBuffer buffer. Code: -5"},
      {host::HardwareBufferCall::kUnlock, -EPIPE,
       "Unable to unlock SimpleHardwareBuffer buffer. Code: -32"},
  };
  const std::vector<uint8_t> data = Pattern(64, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    host::ScopedLogCapture log;
    // Armed before the object is made, since all three calls happen during construction.
    host::FailHardwareBufferCall(c.call, c.status);
    SimpleHardwareBuffer buffer(data.data(), data.size());
    EXPECT_FALSE(buffer.valid());
    EXPECT_EQ(nullptr, buffer.GetHandle());
    EXPECT_EQ(-1, buffer.GetIonFd());
    host::LogRecord record;
    ASSERT_TRUE(log.Find(c.message, &record));
    EXPECT_EQ(kTag, record.tag);
    EXPECT_EQ(android::base::ERROR, record.severity);
    EXPECT_EQ(c.message, record.text);
  }
}

TEST_F(SimpleHardwareBufferTest, FailedCopyKeepsTheBufferNotValidEvenAfterALaterCopy) {
  const std::vector<uint8_t> data = Pattern(64, 1);
  SimpleHardwareBuffer buffer(data.data(), data.size());
  ASSERT_TRUE(buffer.valid());
  // Armed after construction, so it hits the lock taken by the next `SetData`.
  host::FailHardwareBufferCall(host::HardwareBufferCall::kLock, -EIO);
  EXPECT_FALSE(buffer.SetData(data.data(), data.size()));
  EXPECT_FALSE(buffer.valid());
  // The result speaks for this copy alone, which succeeds because the buffer is still held.
  // Writing does not set `valid_` back to true, so the object stays not valid and consumers keep
  // getting no descriptor.
  EXPECT_TRUE(buffer.SetData(data.data(), data.size()));
  EXPECT_FALSE(buffer.valid());
}

TEST_F(SimpleHardwareBufferTest, MoveAssignmentReleasesTheOldBufferAndEmptiesTheSource) {
  const std::vector<uint8_t> first_data = Pattern(128, 1);
  const std::vector<uint8_t> second_data = Pattern(128, 2);
  SimpleHardwareBuffer target(first_data.data(), first_data.size());
  SimpleHardwareBuffer source(second_data.data(), second_data.size());
  ASSERT_TRUE(target.valid());
  ASSERT_TRUE(source.valid());
  // Both numbers are taken before the move, because afterwards the old buffer can no longer be
  // asked for its descriptor.
  const int old_fd = target.GetIonFd();
  const int source_fd = source.GetIonFd();
  ASSERT_EQ(live_before_ + 2, host::LiveHardwareBufferCount());

  target = std::move(source);
  EXPECT_EQ(live_before_ + 1, host::LiveHardwareBufferCount());
  // F_GETFD fails on a closed descriptor, which shows that the target's old buffer was really
  // released and not just forgotten.
  EXPECT_EQ(-1, fcntl(old_fd, F_GETFD));
  EXPECT_TRUE(target.valid());
  // The same number as before the move shows that the buffer itself changed owner, without a copy
  // or a duplicated descriptor.
  EXPECT_EQ(source_fd, target.GetIonFd());
  EXPECT_EQ(second_data, ReadThroughFd(target.GetIonFd(), second_data.size()));
  EXPECT_FALSE(source.valid());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(-1, source.GetIonFd());

  SimpleHardwareBuffer constructed(std::move(target));
  EXPECT_EQ(source_fd, constructed.GetIonFd());
  EXPECT_FALSE(target.valid());  // NOLINT(bugprone-use-after-move)
  // Move construction neither allocates nor releases, so the count stays where the assignment left
  // it.
  EXPECT_EQ(live_before_ + 1, host::LiveHardwareBufferCount());

  // Moving an empty buffer in releases what the target held.
  constructed = SimpleHardwareBuffer();
  EXPECT_FALSE(constructed.valid());
  EXPECT_EQ(live_before_, host::LiveHardwareBufferCount());
}

TEST_F(SimpleHardwareBufferTest, BufferWhoseCopyFailedIsStillReleased) {
  const std::vector<uint8_t> data = Pattern(64, 1);
  {
    // An unlock failure comes after the allocation and the write, which leaves an object that is
    // not valid but still holds a buffer.
    host::FailHardwareBufferCall(host::HardwareBufferCall::kUnlock, -EIO);
    SimpleHardwareBuffer buffer(data.data(), data.size());
    EXPECT_FALSE(buffer.valid());
    EXPECT_EQ(live_before_ + 1, host::LiveHardwareBufferCount());
  }
  // The destructor releases by looking at the buffer pointer, not at `valid_`; testing `valid_`
  // there would leak this buffer.
  EXPECT_EQ(live_before_, host::LiveHardwareBufferCount());
}

// The constructor takes the first 64 of the 65 bytes, which fit exactly; the following `SetData`
// with all 65 trips the size check and aborts. The death test runs the statement in a child
// process, so the fixture with its counts is not needed.
TEST(SimpleHardwareBufferDeathTest, CopyLargerThanTheBufferIsAProgrammingError) {
  const std::vector<uint8_t> data(65);
  EXPECT_DEATH(
      {
        SimpleHardwareBuffer buffer(data.data(), 64);
        buffer.SetData(data.data(), data.size());
      },
      "Check failed: size <= desc.width");
}

TEST_F(SimpleHardwareBufferTest, FillWritesInPlaceAndRefusesABufferNotValid) {
  // Null data leaves the writing to `Fill`, so the contents compared below can only come from the
  // callback.
  SimpleHardwareBuffer buffer(nullptr, 64);
  ASSERT_TRUE(buffer.valid());
  const std::vector<uint8_t> data = Pattern(64, 7);
  size_t seen = 0;
  EXPECT_TRUE(buffer.Fill([&](void* address, size_t size) {
    seen = size;
    std::memcpy(address, data.data(), data.size());
  }));
  // The callback is told the allocated size, which here is the size asked for.
  EXPECT_EQ(64u, seen);
  EXPECT_EQ(data, ReadThroughFd(buffer.GetIonFd(), 64));

  for (host::HardwareBufferCall call :
       {host::HardwareBufferCall::kLock, host::HardwareBufferCall::kUnlock}) {
    SimpleHardwareBuffer failing(data.data(), data.size());
    host::ScopedLogCapture log;
    // Armed after the constructor's own copy, so that the failure falls on `Fill`.
    host::FailHardwareBufferCall(call, -EIO);
    bool called = false;
    EXPECT_FALSE(failing.Fill([&](void*, size_t) { called = true; }));
    // A failed lock returns before the callback, as there is no address to write to. A failed
    // unlock is noticed only after the callback has run, so false from `Fill` does not mean that
    // nothing was written.
    EXPECT_EQ(call == host::HardwareBufferCall::kUnlock, called);
    EXPECT_FALSE(failing.valid());
    called = false;
    // The refusal now comes from the validity check, ahead of any lock, so the callback is not run
    // in either case.
    EXPECT_FALSE(failing.Fill([&](void*, size_t) { called = true; }));
    EXPECT_FALSE(called);
  }
  // An object that holds no buffer has to refuse as well; the callback fails the test if it is
  // ever run.
  EXPECT_FALSE(SimpleHardwareBuffer().Fill([](void*, size_t) { ADD_FAILURE(); }));
}

}  // namespace
}  // namespace face
}  // namespace biometrics
}  // namespace android
