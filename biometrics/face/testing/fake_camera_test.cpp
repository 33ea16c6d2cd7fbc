#include "biometrics/face/testing/FakeCamera.h"

#include <host/log_capture.h>
#include <host/temp_dir.h>
#include <pelorin_util/image_io.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "biometrics/face/debug/debug.h"
#include "tests/support/camera_test_support.h"
#include "biometrics/face/testing/fake_logical_camera.h"

namespace android {
namespace biometrics {
namespace face {
namespace testing {
namespace {

using ::intelligence::torvane::trust::bressin::ImageBuffer;
using ::intelligence::torvane::trust::bressin::ImageWriterExternal;
using ::intelligence::torvane::trust::bressin::RotationAngleDegrees;

const char* const kSlots[] = {"flood_left", "flood_right", "dot_left", "dot_right"};

// Four distinct 640 x 480 images per set, keyed by slot name.
std::map<std::string, std::vector<uint8_t>> SetPixels(uint8_t seed) {
  // The slots get seeds 17 apart: seed 1 gives 1, 18, 35 and 52, seed 100 gives 100, 117, 134 and
  // 151. No two images match, so a swapped slot or a wrong set fails the comparison.
  std::map<std::string, std::vector<uint8_t>> pixels;
  uint8_t slot_seed = seed;
  for (const char* slot : kSlots) {
    std::vector<uint8_t> image(640 * 480);
    // A step of 1 along the row and 3 down the column makes a wrong turn or a mirrored image
    // visible. Values wrap at 256: with seed 1, the first pixel of the last row is 1 + 3 * 479 =
    // 1438, stored as 158.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(slot_seed + (i % 640) + 3 * (i / 640));
    pixels[slot] = image;
    slot_seed = static_cast<uint8_t>(slot_seed + 17);
  }
  return pixels;
}

// Writes the set the way the debug sink does: each image turned by 90 degrees.
void WriteSet(const host::TemporaryDirectory& dir, const std::string& prefix,
              const std::map<std::string, std::vector<uint8_t>>& pixels) {
  for (const auto& [slot, image] : pixels) {
    std::vector<uint8_t> copy = image;
    ImageBuffer turned = ImageBuffer::CopyFromAndRotate(copy.data(), 640, 480, RotationAngleDegrees::kDegrees90);
    // A failed ASSERT leaves only this helper; the calling test carries on and fails later at Open
    // or capture.
    ASSERT_EQ(turned.Width(), 480u);
    ASSERT_TRUE(ImageWriterExternal::WritePNG(dir.File(prefix + slot + ".png").c_str(), turned, 0, 0));
  }
}

void ExpectFrameIs(const NirFrame& frame, const std::map<std::string, std::vector<uint8_t>>& pixels) {
  EXPECT_EQ(frame.status, NirFrame::kFrameSuccess);
  EXPECT_EQ(frame.flood_left.kind(), ImageProxy::kImageBuffer);
  EXPECT_EQ(ReadImage(frame.flood_left), pixels.at("flood_left"));
  EXPECT_EQ(ReadImage(frame.flood_right), pixels.at("flood_right"));
  EXPECT_EQ(ReadImage(frame.dot_left), pixels.at("dot_left"));
  EXPECT_EQ(ReadImage(frame.dot_right), pixels.at("dot_right"));
}

// Taking the interface lets both camera types share this helper. CaptureFrame aborts on a null
// Debug, so each capture gets its own.
NirFrame Capture(NirCamera& camera) {
  Debug debug("test");
  return camera.CaptureFrame(&debug);
}

class FakeCameraTest : public ::testing::Test {
 protected:
  host::TemporaryDirectory dir_{"fake_camera"};
  host::ScopedLogCapture log_;
};

TEST_F(FakeCameraTest, ServesSetsInNameOrderAndRestartsAtOpen) {
  const auto a = SetPixels(1);
  const auto b = SetPixels(100);
  // Set b is written before a, so serving a first shows sorting by name and not by creation.
  WriteSet(dir_, "b_", b);
  WriteSet(dir_, "a_", a);
  // The name contains the marker but does not end with it. If it were accepted, Open would list a
  // third set and the third capture below would fail.
  std::ofstream(dir_.File("x_flood_left.png.bak")) << "not a set";
  FakeCamera camera;
  camera.Initialize(dir_.path());
  ASSERT_TRUE(camera.Open(CameraFramerate::k30Fps));
  EXPECT_EQ(camera.GetFramerate(), CameraFramerate::k30Fps);
  ExpectFrameIs(Capture(camera), a);
  ExpectFrameIs(Capture(camera), b);
  ExpectFrameIs(Capture(camera), a);
  EXPECT_TRUE(camera.Close());
  ASSERT_TRUE(camera.Open(CameraFramerate::k60Fps));
  // The third capture left b as the next set, so getting a here shows that reopening restarts the
  // cycle.
  ExpectFrameIs(Capture(camera), a);
  EXPECT_TRUE(camera.UpdateFramerate(CameraFramerate::k30Fps));
  EXPECT_EQ(camera.GetFramerate(), CameraFramerate::k30Fps);
}

TEST_F(FakeCameraTest, SetWithTheEmptyPrefix) {
  const auto pixels = SetPixels(9);
  WriteSet(dir_, "", pixels);
  FakeCamera camera;
  // The path already ends with a slash, and Initialize must not need it to be absent.
  camera.Initialize(dir_.path() + "/");
  ASSERT_TRUE(camera.Open(CameraFramerate::k60Fps));
  ExpectFrameIs(Capture(camera), pixels);
  // With a single set, the second capture wraps straight back to it.
  ExpectFrameIs(Capture(camera), pixels);
}

TEST_F(FakeCameraTest, OpenFailures) {
  FakeCamera camera;
  camera.Initialize("/nonexistent/sets");
  EXPECT_FALSE(camera.Open(CameraFramerate::k60Fps));
  // The slash before the closing quote was added by Initialize.
  EXPECT_TRUE(log_.Contains("couldn't open directory \"/nonexistent/sets/\""));

  camera.Initialize("");
  EXPECT_FALSE(camera.Open(CameraFramerate::k60Fps));
  EXPECT_TRUE(log_.Contains("couldn't open directory \"\""));

  // A directory without sets has nothing to serve.
  std::ofstream(dir_.File("x_flood_left.png.bak")) << "not a set";
  camera.Initialize(dir_.path());
  EXPECT_FALSE(camera.Open(CameraFramerate::k60Fps));
  EXPECT_TRUE(log_.Contains("No image sets in"));
  // The failed Open left the list of sets empty, which a capture reports as a closed camera and
  // not as an image error.
  EXPECT_EQ(Capture(camera).status, NirFrame::kFrameCamerasClosed);
}

// Each case damages dot_right, the last slot to be loaded. The other three images have been read
// by then, so an empty flood_left proves that no partly filled frame gets out.
TEST_F(FakeCameraTest, UnreadableOrMisshapenImageIsACameraError) {
  struct Case {
    const char* name;
    std::function<void(const host::TemporaryDirectory&)> damage;
  };
  const Case cases[] = {
      {"missing", [](const host::TemporaryDirectory& dir) { std::remove(dir.File("s_dot_right.png").c_str()); }},
      {"not a png", [](const host::TemporaryDirectory& dir) { std::ofstream(dir.File("s_dot_right.png")) << "junk"; }},
      {"wrong size",
       [](const host::TemporaryDirectory& dir) {
         std::vector<uint8_t> small(100 * 50, 7);
         // This is a well-formed PNG, so reading it can succeed and the size check has to reject
         // it.
         ImageBuffer image = ImageBuffer::CopyFromAndRotate(small.data(), 100, 50, RotationAngleDegrees::kDegrees0);
         ImageWriterExternal::WritePNG(dir.File("s_dot_right.png").c_str(), image, 0, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory per case keeps the damage of one case out of the next.
    host::TemporaryDirectory dir("fake_camera");
    WriteSet(dir, "s_", SetPixels(3));
    c.damage(dir);
    FakeCamera camera;
    camera.Initialize(dir.path());
    // Open still succeeds because s_flood_left.png is intact; the damage shows only at capture.
    ASSERT_TRUE(camera.Open(CameraFramerate::k60Fps));
    NirFrame frame = Capture(camera);
    EXPECT_EQ(frame.status, NirFrame::kFrameCameraError);
    EXPECT_EQ(frame.flood_left.kind(), ImageProxy::kEmpty);
    EXPECT_TRUE(log_.Contains("Could not load image \"" + dir.File("s_dot_right.png") + "\""));
  }
}

TEST_F(FakeCameraTest, NamedPipeIsACameraErrorNotAWait) {
  WriteSet(dir_, "s_", SetPixels(3));
  const std::string pipe = dir_.File("s_flood_right.png");
  ASSERT_EQ(std::remove(pipe.c_str()), 0);
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  FakeCamera camera;
  camera.Initialize(dir_.path());
  ASSERT_TRUE(camera.Open(CameraFramerate::k60Fps));
  std::promise<int> status;
  std::future<int> done = status.get_future();
  std::thread capture([&] { status.set_value(Capture(camera).status); });
  const bool answered = done.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  // A capture stuck in the pipe is let go by a writer that comes and leaves at once, so that the
  // test ends either way.
  for (int i = 0; i < 100 && done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready; ++i) {
    const int fd = open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) close(fd);
  }
  ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  capture.join();
  EXPECT_TRUE(answered) << "the capture waited for a writer of the pipe";
  EXPECT_EQ(done.get(), NirFrame::kFrameCameraError);
  EXPECT_TRUE(log_.Contains("Could not load image \"" + pipe + "\""));
}

class FakeLogicalCameraTest : public RigTest {
 protected:
  host::TemporaryDirectory dir_{"fake_camera"};
  host::ScopedLogCapture log_;
};

TEST_F(FakeLogicalCameraTest, SwapsImagesOnValidSetsOnly) {
  const auto a = SetPixels(1);
  const auto b = SetPixels(100);
  WriteSet(dir_, "a_", a);
  WriteSet(dir_, "b_", b);
  {
    // The inner scope destroys the camera before the leak check at the end of the test.
    FakeLogicalCamera camera;
    camera.Initialize(dir_.path());
    ASSERT_TRUE(camera.Open(CameraFramerate::k60Fps));
    ExpectFrameIs(Capture(camera), a);

    // A real set that fails reaches the caller unchanged and reads no stored set.
    host::camera::FrameFault too_close;
    too_close.laser_status = 248;
    // One exposure only, so that no lit exposure clears it before the capture loop sees it.
    rig_->SetClock(host::camera::CameraRig::Clock::kManual);
    rig_->ScriptFaults({too_close});
    rig_->Step(1);
    NirFrame frame = Capture(camera);
    // Lockstep is restored before the next capture, which is made without a manual Step.
    rig_->SetClock(host::camera::CameraRig::Clock::kLockstep);
    EXPECT_EQ(frame.status, NirFrame::kFrameTooClose);
    EXPECT_EQ(frame.dot_left.kind(), ImageProxy::kEmpty);
    // Set b comes next after a, so the failed capture in between did not use up a stored set. Had
    // it done so, the cycle would have wrapped to a.
    ExpectFrameIs(Capture(camera), b);

    // Frame-rate changes act on the real camera.
    ASSERT_TRUE(camera.UpdateFramerate(CameraFramerate::k30Fps));
    EXPECT_EQ(camera.GetFramerate(), CameraFramerate::k30Fps);
    // Asking the rig as well as the camera shows that the new rate reached the device and was not
    // merely remembered.
    EXPECT_EQ(rig_->RunningFps(), 30);
    // This is the third valid capture over two sets, so the cycle is back at a.
    ExpectFrameIs(Capture(camera), a);
    EXPECT_TRUE(camera.Close());
    EXPECT_FALSE(rig_->IsOpen());
  }
  ExpectNothingLeaked();
}

TEST_F(FakeLogicalCameraTest, OpenFailsWithoutItsImages) {
  FakeLogicalCamera camera;
  // The temporary directory exists but this entry in it does not, so the failure comes from the
  // stored images.
  camera.Initialize(dir_.File("missing"));
  EXPECT_FALSE(camera.Open(CameraFramerate::k60Fps));
  EXPECT_TRUE(log_.Contains("Failed to open the fake camera."));
  // Close is called after the failed Open too, and its result is left unchecked.
  camera.Close();

  // With "0" as the rig's only camera id, the logical camera cannot be opened. The directory
  // exists this time, and the expected message names the logical camera instead of the fake one.
  rig_->SetCameraIds({"0"});
  FakeLogicalCamera no_camera;
  no_camera.Initialize(dir_.path());
  EXPECT_FALSE(no_camera.Open(CameraFramerate::k60Fps));
  EXPECT_TRUE(log_.Contains("Failed to open the logical camera."));
}

}  // namespace
}  // namespace testing
}  // namespace face
}  // namespace biometrics
}  // namespace android
