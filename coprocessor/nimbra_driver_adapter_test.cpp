/*
 * Runs the adapter against real pipes, so the kernel's own answers show that the request, the
 * argument and errno pass through unchanged.
 */
#include "coprocessor/nimbra_driver_adapter.h"

#include <android-base/unique_fd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace nimbra {
namespace {

using android::base::unique_fd;

TEST(NimbraDriverAdapterTest, PassesRequestAndArgumentToTheKernel) {
  unique_fd read_end, write_end;
  // Flags 0 replace the default close-on-exec, so that FIOCLEX below has a visible effect.
  ASSERT_TRUE(android::base::Pipe(&read_end, &write_end, 0));
  ASSERT_EQ(write(write_end.get(), "abc", 3), 3);

  NimbraDriverAdapter adapter;
  int available = -1;
  // FIONREAD writes the number of unread bytes through the pointer, which proves that the argument
  // arrived.
  ASSERT_EQ(adapter.CallIoctl(read_end.get(), FIONREAD, reinterpret_cast<uintptr_t>(&available)), 0);
  EXPECT_EQ(available, 3);

  ASSERT_EQ(fcntl(read_end.get(), F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_EQ(adapter.CallIoctl(read_end.get(), FIOCLEX), 0);
  EXPECT_NE(fcntl(read_end.get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(NimbraDriverAdapterTest, ReportsFailuresThroughErrno) {
  NimbraDriverAdapter adapter;
  errno = 0;
  EXPECT_EQ(adapter.CallIoctl(-1, FIOCLEX), -1);
  EXPECT_EQ(errno, EBADF);

  unique_fd read_end, write_end;
  ASSERT_TRUE(android::base::Pipe(&read_end, &write_end));
  // Cleared so that the EBADF from above cannot linger into the next check.
  errno = 0;
  // A pipe knows no driver request of type 'f' number 2.
  EXPECT_EQ(adapter.CallIoctl(read_end.get(), 0xc0ab6602ul, 0), -1);
  EXPECT_EQ(errno, ENOTTY);
}

}  // namespace
}  // namespace nimbra
