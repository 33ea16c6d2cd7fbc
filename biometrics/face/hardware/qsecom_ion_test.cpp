/*
 * Exercises the ION buffer calls on the host, with injected faults to reach the error paths. The
 * fixture notes how many descriptors are open before a test and expects the same number
 * afterwards, so a forgotten deallocation fails the test even when its body does not look for one.
 * Records are checked field by field, and buffer contents through the mapping or by reading the
 * descriptor.
 */
#include "biometrics/face/hardware/qsecom_ion.h"

#include <host/descriptors.h>
#include <host/ion.h>
#include <host/log_capture.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace android {
namespace biometrics {
namespace face {
namespace {

class QsecomIonTest : public ::testing::Test {
 protected:
  void SetUp() override { fds_before_ = host::OpenDescriptorCount(); }
  void TearDown() override {
    // A fault still armed here would otherwise hit the first allocation of a later test. The
    // record has no destructor, so each test must deallocate what it allocated before the count
    // below is compared.
    host::ion::ClearFaults();
    EXPECT_EQ(fds_before_, host::OpenDescriptorCount());
  }

  static void ExpectCleared(const ion_info& info) {
    EXPECT_EQ(-1, info.ion_fd);
    EXPECT_EQ(-1, info.data_fd);
    EXPECT_EQ(-1, info.handle);
    EXPECT_EQ(nullptr, info.buffer);
    EXPECT_EQ(0u, info.length);
  }

  static off_t AllocatedSize(int fd) {
    struct stat st;
    // -1 matches no expected size, so a failed fstat shows up as a failed comparison.
    return fstat(fd, &st) == 0 ? st.st_size : -1;
  }

  size_t fds_before_ = 0;
};

TEST_F(QsecomIonTest, SizeZeroFailsWithoutOpeningTheDevice) {
  host::ScopedLogCapture log;
  // Armed before the call with size 0, so that the next call can show whether that one reached the
  // device.
  host::ion::FailNext(host::ion::Fault::kOpenFails);
  ion_info info;
  EXPECT_EQ(-1, qsecom_ion_alloc(&info, 0, false));
  ExpectCleared(info);
  EXPECT_TRUE(log.Contains("Requested allocation of size 0"));
  // The armed open failure is still pending: the device was never opened.
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, qsecom_ion_alloc(&info, 4096, false));
  EXPECT_EQ("Error: Cannot open /dev/ion\n", testing::internal::GetCapturedStderr());
  EXPECT_TRUE(log.Contains("Cannot open ION device"));
  ExpectCleared(info);
}

TEST_F(QsecomIonTest, NonSecureBufferIsRoundedMappedAndFreed) {
  ion_info info;
  ASSERT_EQ(0, qsecom_ion_alloc(&info, 5000, false));
  EXPECT_EQ(5000u, info.length);
  EXPECT_EQ(info.data_fd, info.handle);
  EXPECT_GE(info.ion_fd, 0);
  EXPECT_EQ(8192, AllocatedSize(info.data_fd));
  EXPECT_TRUE(host::ion::IsIonBuffer(info.data_fd));
  EXPECT_FALSE(host::ion::IsSecureBuffer(info.data_fd));
  ASSERT_NE(nullptr, info.buffer);
  // The mapping is the buffer itself, as the secure world will see it.
  memset(info.buffer, 0x5a, info.length);
  unsigned char byte = 0;
  // Offset 4999 is the last byte asked for. Reading through the descriptor instead of the mapping
  // shows that the write reached the shared buffer and not a private copy.
  ASSERT_EQ(1, pread(info.data_fd, &byte, 1, 4999));
  EXPECT_EQ(0x5a, byte);

  EXPECT_EQ(0, qsecom_ion_dealloc(&info));
  ExpectCleared(info);
}

TEST_F(QsecomIonTest, SecureBufferHasNoMapping) {
  ion_info info;
  ASSERT_EQ(0, qsecom_ion_alloc(&info, 4096, true));
  EXPECT_EQ(nullptr, info.buffer);
  EXPECT_TRUE(host::ion::IsSecureBuffer(info.data_fd));
  // 4096 is already a whole page: (4096 + 4095) / 4096 is 1, so the rounding adds nothing.
  EXPECT_EQ(4096, AllocatedSize(info.data_fd));
  EXPECT_EQ(0, qsecom_ion_dealloc(&info));
  ExpectCleared(info);
}

TEST_F(QsecomIonTest, ZallocZeroesAndReallocCopies) {
  ion_info zeroed;
  ASSERT_EQ(0, qsecom_ion_zalloc(&zeroed, 307200));
  EXPECT_EQ(std::vector<unsigned char>(307200, 0),
            std::vector<unsigned char>(zeroed.buffer, zeroed.buffer + zeroed.length));

  std::vector<unsigned char> bytes(1000);
  // The cast keeps the low 8 bits, so index 37 gives 259 and is stored as 3. Neighbouring bytes
  // differ, which would expose a shifted copy.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7);
  ion_info copy;
  ASSERT_EQ(0, qsecom_ion_realloc(&copy, bytes.data(), bytes.size()));
  EXPECT_EQ(1000u, copy.length);
  EXPECT_EQ(bytes, std::vector<unsigned char>(copy.buffer, copy.buffer + copy.length));

  ion_info none;
  EXPECT_EQ(-1, qsecom_ion_realloc(&none, nullptr, 16));
  ExpectCleared(none);

  EXPECT_EQ(0, qsecom_ion_dealloc(&zeroed));
  EXPECT_EQ(0, qsecom_ion_dealloc(&copy));
}

TEST_F(QsecomIonTest, FailuresLeaveNothingOpen) {
  struct Case {
    host::ion::Fault fault;
    bool secure;
    const char* log_line;
  };
  // errno 12 is ENOMEM. The mapping failure has no secure row because a secure allocation does not
  // call mmap.
  const Case cases[] = {
      {host::ion::Fault::kAllocFails, false, "Couldn't do ioctl(ION_IOC_NEW_ALLOC): errno=12"},
      {host::ion::Fault::kAllocFails, true, "Couldn't do ioctl(ION_IOC_NEW_ALLOC): errno=12"},
      {host::ion::Fault::kUnmappableBuffer, false, "Error: mmap() failed"},
  };
  for (const Case& c : cases) {
    host::ScopedLogCapture log;
    host::ion::FailNext(c.fault);
    ion_info info;
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, qsecom_ion_alloc(&info, 4096, c.secure)) << c.log_line;
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(log.Contains(c.log_line)) << c.log_line;
    ExpectCleared(info);
    // Compared inside the loop so that a leak is reported with the case that caused it, not just
    // at the end of the test.
    EXPECT_EQ(fds_before_, host::OpenDescriptorCount()) << c.log_line;
  }
}

TEST_F(QsecomIonTest, DeallocOfAnEmptyRecordClosesNothing) {
  ion_info info;
  EXPECT_EQ(-1, qsecom_ion_dealloc(&info));
  ion_info twice;
  ASSERT_EQ(0, qsecom_ion_alloc(&twice, 100, false));
  EXPECT_EQ(0, qsecom_ion_dealloc(&twice));
  // The first call reset the descriptors to -1, so the second finds nothing to close. Without that
  // reset it could close a number that has since been given to another file.
  EXPECT_EQ(-1, qsecom_ion_dealloc(&twice));
}

}  // namespace
}  // namespace face
}  // namespace biometrics
}  // namespace android
