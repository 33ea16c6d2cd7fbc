/*
 * Runs several threads that allocate, fill, check and release buffers at once, to show that
 * buffers do not share memory and that the live count stays right under contention.
 */
#include <android/hardware_buffer.h>
#include <host/hardware_buffer.h>
#include <vndk/hardware_buffer.h>

#include <unistd.h>

#include <cstring>
#include <future>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Camera callback threads and operation threads allocate and fill buffers at the same time.
TEST(HardwareBufferThreads, ConcurrentBuffersStayApartAndAreAllFreed) {
  const size_t live_before = host::LiveHardwareBufferCount();
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  std::promise<void> go;
  // A shared future lets the waiting threads start together once go is set.
  std::shared_future<void> start = go.get_future().share();
  std::vector<std::future<bool>> results;
  for (int t = 0; t < kThreads; ++t) {
    // std::launch::async forces real threads; deferred tasks would run one by one inside get().
    results.push_back(std::async(std::launch::async, [start, t] {
      start.wait();
      for (int round = 0; round < kRounds; ++round) {
        AHardwareBuffer_Desc desc = {};
        desc.width = 256;
        desc.height = 1;
        desc.layers = 1;
        desc.format = AHARDWAREBUFFER_FORMAT_BLOB;
        desc.usage = AHARDWAREBUFFER_USAGE_CPU_WRITE_RARELY;
        AHardwareBuffer* buffer = nullptr;
        if (AHardwareBuffer_allocate(&desc, &buffer) != 0) return false;
        void* address = nullptr;
        if (AHardwareBuffer_lock(buffer, AHARDWAREBUFFER_USAGE_CPU_WRITE_RARELY, -1, nullptr,
                                 &address) != 0) {
          return false;
        }
        // Threads write 1 to 4, not the 0 of fresh memory, so a foreign or missing write is
        // noticed.
        memset(address, t + 1, 256);
        if (AHardwareBuffer_unlock(buffer, nullptr) != 0) return false;
        unsigned char byte = 0;
        const int fd = AHardwareBuffer_getNativeHandle(buffer)->data[0];
        // Offset 255 is the last of the 256 bytes.
        if (pread(fd, &byte, 1, 255) != 1 || byte != t + 1) return false;
        AHardwareBuffer_release(buffer);
      }
      return true;
    }));
  }
  go.set_value();
  for (auto& result : results) EXPECT_TRUE(result.get());
  // get() has waited for each thread, so no release is still pending.
  EXPECT_EQ(live_before, host::LiveHardwareBufferCount());
}

}  // namespace
