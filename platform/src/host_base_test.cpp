#include <android-base/logging.h>
#include <host/log_capture.h>

#include <gtest/gtest.h>

TEST(HostLogging, CapturesTaggedLines) {
  host::ScopedLogCapture capture;
  LOG(INFO) << "hello " << 42;
  EXPECT_TRUE(capture.Contains("hello 42"));
}
