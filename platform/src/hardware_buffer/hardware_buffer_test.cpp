/*
 * Exercises the buffer calls from one thread: contents shared through the handle's descriptor,
 * refused descriptions and arguments, injected failures, and release of a locked buffer. The
 * fixture notes the number of open descriptors and live buffers before a test and compares them
 * afterwards, so a test that leaks a buffer fails in TearDown even if its own checks pass. A test
 * therefore has to release what it allocates, including buffers that survived an injected failure
 * of another call.
 */
#include <android/hardware_buffer.h>
#include <host/descriptors.h>
#include <host/hardware_buffer.h>
#include <vndk/hardware_buffer.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Fills in what allocate insists on for a blob; the fields not set here stay zero, as the reserved
// words must. Callers that pass no usage get a buffer that the CPU may lock for writing but not
// for reading.
AHardwareBuffer_Desc BlobDesc(uint32_t size, uint64_t usage = AHARDWAREBUFFER_USAGE_CPU_WRITE_RARELY) {
  AHardwareBuffer_Desc desc = {};
  desc.width = size;
  desc.height = 1;
  desc.layers = 1;
  desc.format = AHARDWAREBUFFER_FORMAT_BLOB;
  desc.usage = usage;
  return desc;
}

class HardwareBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fds_before_ = host::OpenDescriptorCount();
    live_before_ = host::LiveHardwareBufferCount();
  }
  void TearDown() override {
    // Failures are process-wide, so one left armed would hit a later test.
    host::ClearHardwareBufferFailures();
    EXPECT_EQ(live_before_, host::LiveHardwareBufferCount());
    EXPECT_EQ(fds_before_, host::OpenDescriptorCount());
  }

  size_t fds_before_ = 0;
  size_t live_before_ = 0;
};

TEST_F(HardwareBufferTest, WrittenBytesAreReadableThroughTheHandleDescriptor) {
  AHardwareBuffer* buffer = nullptr;
  AHardwareBuffer_Desc desc = BlobDesc(4096);
  ASSERT_EQ(0, AHardwareBuffer_allocate(&desc, &buffer));
  ASSERT_NE(nullptr, buffer);
  EXPECT_EQ(live_before_ + 1, host::LiveHardwareBufferCount());

  AHardwareBuffer_Desc described = {};
  AHardwareBuffer_describe(buffer, &described);
  EXPECT_EQ(4096u, described.width);
  EXPECT_EQ(1u, described.height);
  EXPECT_EQ(1u, described.layers);
  EXPECT_EQ(static_cast<uint32_t>(AHARDWAREBUFFER_FORMAT_BLOB), described.format);
  EXPECT_EQ(static_cast<uint64_t>(AHARDWAREBUFFER_USAGE_CPU_WRITE_RARELY), described.usage);

  void* address = nullptr;
  ASSERT_EQ(0, AHardwareBuffer_lock(buffer, AHARDWAREBUFFER_USAGE_CPU_WRITE_RARELY, -1, nullptr,
                                    &address));
  ASSERT_NE(nullptr, address);
  std::vector<uint8_t> pattern(4096);
  // The values run 0, 7, 14 and so on modulo 256; as 7 is odd they repeat only after 256 bytes, so
  // a shift by fewer bytes shows up in the comparison.
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7);
  memcpy(address, pattern.data(), pattern.size());
  // Starts at 5 so that the -1 checked below must have been written by unlock.
  int32_t fence = 5;
  ASSERT_EQ(0, AHardwareBuffer_unlock(buffer, &fence));
  EXPECT_EQ(-1, fence);

  const native_handle_t* handle = AHardwareBuffer_getNativeHandle(buffer);
  ASSERT_NE(nullptr, handle);
  EXPECT_EQ(static_cast<int>(sizeof(native_handle_t)), handle->version);
  EXPECT_EQ(1, handle->numFds);
  EXPECT_EQ(0, handle->numInts);
  // Copied out now because the handle is gone after release, while the number is still needed to
  // test that it was closed.
  const int fd = handle->data[0];
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> read_back(4096);
  // Reads the file, not the mapping, which shows that both are the same memory.
  ASSERT_EQ(4096, pread(fd, read_back.data(), read_back.size(), 0));
  EXPECT_EQ(pattern, read_back);
  // A receiver cannot resize the memory under the owner's mapping.
  EXPECT_NE(0, ftruncate(fd, 8192));
  // Growing met F_SEAL_GROW above; shrinking to 1 byte meets F_SEAL_SHRINK.
  EXPECT_NE(0, ftruncate(fd, 1));

  AHardwareBuffer_release(buffer);
  // Release closed the descriptor and nothing has reused its number in between, so the kernel no
  // longer knows it.
  EXPECT_EQ(-1, fcntl(fd, F_GETFD));
  EXPECT_EQ(EBADF, errno);
}

TEST_F(HardwareBufferTest, RejectsInvalidDescriptions) {
  struct Case {
    const char* name;
    AHardwareBuffer_Desc desc;
  };
  // Changes one field of a description that would be accepted, so the rejection can be put down to
  // that field.
  auto with = [](auto change) {
    AHardwareBuffer_Desc desc = BlobDesc(64);
    change(&desc);
    return desc;
  };
  const Case cases[] = {
      {"zero size", with([](AHardwareBuffer_Desc* d) { d->width = 0; })},
      {"two rows", with([](AHardwareBuffer_Desc* d) { d->height = 2; })},
      {"no rows", with([](AHardwareBuffer_Desc* d) { d->height = 0; })},
      {"two layers", with([](AHardwareBuffer_Desc* d) { d->layers = 2; })},
      {"unknown format", with([](AHardwareBuffer_Desc* d) { d->format = 1; })},
      {"reserved word", with([](AHardwareBuffer_Desc* d) { d->rfu0 = 1; })},
      {"reserved long", with([](AHardwareBuffer_Desc* d) { d->rfu1 = 1; })},
      {"protected and cpu", with([](AHardwareBuffer_Desc* d) {
         // Either usage alone is accepted in other tests here; the combination is what IsValidDesc
         // refuses.
         d->usage = AHARDWAREBUFFER_USAGE_PROTECTED_CONTENT | AHARDWAREBUFFER_USAGE_CPU_WRITE_RARELY;
       })},
  };
  for (const Case& c : cases) {
    // Points at itself merely to be non-null: the check for nullptr then proves that allocate
    // cleared it on failure.
    AHardwareBuffer* buffer = reinterpret_cast<AHardwareBuffer*>(&buffer);
    EXPECT_EQ(-EINVAL, AHardwareBuffer_allocate(&c.desc, &buffer)) << c.name;
    EXPECT_EQ(nullptr, buffer) << c.name;
  }
  AHardwareBuffer* buffer = nullptr;
  EXPECT_EQ(-EINVAL, AHardwareBuffer_allocate(nullptr, &buffer));
  AHardwareBuffer_Desc desc = BlobDesc(64);
  EXPECT_EQ(-EINVAL, AHardwareBuffer_allocate(&desc, nullptr));
}

TEST_F(HardwareBufferTest, ProtectedBufferIsAllocatedButNeverLockedByTheCpu) {
  AHardwareBuffer* buffer = nullptr;
  AHardwareBuffer_Desc desc = BlobDesc(64, AHARDWAREBUFFER_USAGE_PROTECTED_CONTENT);
  ASSERT_EQ(0, AHardwareBuffer_allocate(&desc, &buffer));
  void* address = nullptr;
  // The buffer was allocated without CPU bits, so the read request finds no matching usage.
  EXPECT_EQ(-EINVAL, AHardwareBuffer_lock(buffer, AHARDWAREBUFFER_USAGE_CPU_READ_RARELY, -1,
                                          nullptr, &address));
  EXPECT_NE(nullptr, AHardwareBuffer_getNativeHandle(buffer));
  AHardwareBuffer_release(buffer);
}

TEST_F(HardwareBufferTest, LockAndUnlockCheckTheirArguments) {
  AHardwareBuffer* buffer = nullptr;
  AHardwareBuffer_Desc desc = BlobDesc(64);
  ASSERT_EQ(0, AHardwareBuffer_allocate(&desc, &buffer));
  void* address = nullptr;
  // Reading was not requested at allocation; GPU bits and an empty usage are no CPU lock.
  EXPECT_EQ(-EINVAL, AHardwareBuffer_lock(buffer, AHARDWAREBUFFER_USAGE_CPU_READ_OFTEN, -1,
                                          nullptr, &address));
  // 0x100 is outside the CPU mask, and the valid write bit beside it does not help.
  EXPECT_EQ(-EINVAL, AHardwareBuffer_lock(buffer, 0x100 | AHARDWAREBUFFER_USAGE_CPU_WRITE_RARELY,
                                          -1, nullptr, &address));
  EXPECT_EQ(-EINVAL, AHardwareBuffer_lock(buffer, 0, -1, nullptr, &address));
  EXPECT_EQ(-EINVAL, AHardwareBuffer_lock(buffer, AHARDWAREBUFFER_USAGE_CPU_WRITE_RARELY, 3,
                                          nullptr, &address));
  EXPECT_EQ(-EINVAL, AHardwareBuffer_lock(buffer, AHARDWAREBUFFER_USAGE_CPU_WRITE_RARELY, -1,
                                          nullptr, nullptr));
  // This call returns before it touches address, which is null from the earlier failures.
  EXPECT_EQ(-EINVAL, AHardwareBuffer_lock(nullptr, AHARDWAREBUFFER_USAGE_CPU_WRITE_RARELY, -1,
                                          nullptr, &address));
  EXPECT_EQ(nullptr, address);
  // Unlocking needs a lock to end.
  EXPECT_EQ(-EINVAL, AHardwareBuffer_unlock(buffer, nullptr));
  EXPECT_EQ(-EINVAL, AHardwareBuffer_unlock(nullptr, nullptr));
  // Frequent writing is granted on a buffer allocated for rare writing, as both fall under the
  // write mask.
  ASSERT_EQ(0, AHardwareBuffer_lock(buffer, AHARDWAREBUFFER_USAGE_CPU_WRITE_OFTEN, -1, nullptr,
                                    &address));
  EXPECT_EQ(0, AHardwareBuffer_unlock(buffer, nullptr));
  // The first unlock took the count from 1 to 0, leaving nothing for the second.
  EXPECT_EQ(-EINVAL, AHardwareBuffer_unlock(buffer, nullptr));

  EXPECT_EQ(nullptr, AHardwareBuffer_getNativeHandle(nullptr));
  AHardwareBuffer_release(nullptr);
  AHardwareBuffer_release(buffer);
}

TEST_F(HardwareBufferTest, InjectedFailuresHitTheChosenCallOnceWithoutEffect) {
  AHardwareBuffer_Desc desc = BlobDesc(64);
  AHardwareBuffer* first = nullptr;
  AHardwareBuffer* second = nullptr;
  // With skip 1 the first allocation passes and lowers skip to 0, the second fails and disarms the
  // failure, and the third passes again.
  host::FailHardwareBufferCall(host::HardwareBufferCall::kAllocate, -ENOMEM, /*skip=*/1);
  ASSERT_EQ(0, AHardwareBuffer_allocate(&desc, &first));
  EXPECT_EQ(-ENOMEM, AHardwareBuffer_allocate(&desc, &second));
  EXPECT_EQ(nullptr, second);
  EXPECT_EQ(live_before_ + 1, host::LiveHardwareBufferCount());
  ASSERT_EQ(0, AHardwareBuffer_allocate(&desc, &second));

  void* address = nullptr;
  host::FailHardwareBufferCall(host::HardwareBufferCall::kLock, -EIO);
  EXPECT_EQ(-EIO, AHardwareBuffer_lock(first, AHARDWAREBUFFER_USAGE_CPU_WRITE_RARELY, -1, nullptr,
                                       &address));
  EXPECT_EQ(nullptr, address);
  // The failed lock left nothing to unlock.
  EXPECT_EQ(-EINVAL, AHardwareBuffer_unlock(first, nullptr));

  ASSERT_EQ(0, AHardwareBuffer_lock(first, AHARDWAREBUFFER_USAGE_CPU_WRITE_RARELY, -1, nullptr,
                                    &address));
  host::FailHardwareBufferCall(host::HardwareBufferCall::kUnlock, -EPIPE);
  // The count is still 1 after this failure, which is why the next unlock succeeds.
  EXPECT_EQ(-EPIPE, AHardwareBuffer_unlock(first, nullptr));
  EXPECT_EQ(0, AHardwareBuffer_unlock(first, nullptr));

  // Cleared failures never fire.
  host::FailHardwareBufferCall(host::HardwareBufferCall::kAllocate, -ENOMEM);
  host::ClearHardwareBufferFailures();
  AHardwareBuffer* third = nullptr;
  ASSERT_EQ(0, AHardwareBuffer_allocate(&desc, &third));

  AHardwareBuffer_release(first);
  AHardwareBuffer_release(second);
  AHardwareBuffer_release(third);
}

// A released buffer whose lock was never ended still gives back its memory and descriptor.
TEST_F(HardwareBufferTest, ReleasingALockedBufferFreesIt) {
  AHardwareBuffer* buffer = nullptr;
  AHardwareBuffer_Desc desc = BlobDesc(1 << 20);
  ASSERT_EQ(0, AHardwareBuffer_allocate(&desc, &buffer));
  void* address = nullptr;
  ASSERT_EQ(0, AHardwareBuffer_lock(buffer, AHARDWAREBUFFER_USAGE_CPU_WRITE_RARELY, -1, nullptr,
                                    &address));
  // Release does not look at the lock count; TearDown confirms that the live count and the
  // descriptors are back to where they were.
  AHardwareBuffer_release(buffer);
}

}  // namespace
