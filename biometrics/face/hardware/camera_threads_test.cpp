// The camera's threads against each other: cancels from another thread racing captures, opens
// and closes, and the rig's sensor and the NDK's callback threads racing all of them.

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "biometrics/face/debug/debug.h"
#include "tests/support/camera_test_support.h"
#include "biometrics/face/hardware/logical_camera.h"

namespace android {
namespace biometrics {
namespace face {
namespace {

using host::camera::CameraRig;

// A bound that a loaded sanitizer build keeps well within.
LogicalCamera::Options Patient() {
  LogicalCamera::Options options;
  options.await_timeout = std::chrono::milliseconds(10000);
  return options;
}

NirFrame Capture(NirCamera& camera) {
  Debug debug("threads");
  return camera.CaptureFrame(&debug);
}

class CameraThreadsTest : public RigTest {
 protected:
  void SetUp() override {
    RigTest::SetUp();
    rig_->SetClock(CameraRig::Clock::kRealTime, 8.0);
  }
};

TEST_F(CameraThreadsTest, CancelRacingACapture) {
  LogicalCamera camera(Patient());
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(camera.Open(CameraFramerate::k60Fps));
    std::promise<void> started;
    std::future<NirFrame> capture = std::async(std::launch::async, [&] {
      started.set_value();
      return Capture(camera);
    });
    started.get_future().wait();
    if (round % 2 == 1) std::this_thread::yield();
    camera.Cancel();
    const NirFrame frame = capture.get();
    EXPECT_TRUE(frame.status == NirFrame::kFrameSuccess || frame.status == NirFrame::kFrameCancelled)
        << frame.status;
    // Cancelled for good, whichever way the race went.
    EXPECT_EQ(Capture(camera).status, NirFrame::kFrameCancelled);
    camera.Close();
  }
  ASSERT_TRUE(camera.Open(CameraFramerate::k60Fps));
  EXPECT_EQ(Capture(camera).status, NirFrame::kFrameSuccess);
  camera.Close();
}

TEST_F(CameraThreadsTest, CancelRacingOpenAndClose) {
  {
    LogicalCamera camera(Patient());
    std::atomic<bool> done{false};
    std::thread canceller([&] {
      while (!done.load()) {
        camera.Cancel();
        std::this_thread::yield();
      }
    });
    for (int round = 0; round < 15; ++round) {
      ASSERT_TRUE(camera.Open(CameraFramerate::k60Fps));
      const NirFrame frame = Capture(camera);
      EXPECT_TRUE(frame.status == NirFrame::kFrameSuccess || frame.status == NirFrame::kFrameCancelled)
          << frame.status;
      camera.Close();
    }
    done = true;
    canceller.join();
  }
  ExpectNothingLeaked();
}

TEST_F(CameraThreadsTest, RigThreadsAgainstOpenCaptureAndClose) {
  {
    LogicalCamera camera(Patient());
    std::atomic<bool> done{false};
    // The control surface is used from a thread of its own while the camera streams.
    std::thread controller([&] {
      uint32_t identity = 1;
      while (!done.load()) {
        host::NirScene scene;
        scene.identity = identity++ % 4;
        rig_->SetScene(scene);
        std::this_thread::yield();
      }
    });
    for (int round = 0; round < 10; ++round) {
      ASSERT_TRUE(camera.Open(round % 2 == 0 ? CameraFramerate::k60Fps : CameraFramerate::k30Fps));
      for (int i = 0; i < 3; ++i) {
        const NirFrame frame = Capture(camera);
        EXPECT_EQ(frame.status, NirFrame::kFrameSuccess);
        EXPECT_EQ(ReadImage(frame.flood_left).size(), host::kNirImageSize);
      }
      EXPECT_TRUE(camera.UpdateFramerate(CameraFramerate::k30Fps));
      EXPECT_EQ(Capture(camera).status, NirFrame::kFrameSuccess);
      camera.Close();
    }
    done = true;
    controller.join();
  }
  ExpectNothingLeaked();
}

}  // namespace
}  // namespace face
}  // namespace biometrics
}  // namespace android
