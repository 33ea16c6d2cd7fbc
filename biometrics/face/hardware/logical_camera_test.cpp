/*
 * Runs the production camera, and once its helper directly, against a simulated rig and checks the
 * status, images, loop passes and log text of each capture. A typical test scripts faults or sets
 * the rig's clock, opens the camera, captures, compares with the expected images and closes. Two
 * exposures make one frame set, so scripted faults are counted in pairs wherever a whole set has
 * to be bad. The clock mode decides whether exposures come on their own or only when the test
 * steps them, which is what makes the timing cases repeatable. Tests that check for leaks let the
 * camera go out of scope first.
 */
#include "biometrics/face/hardware/logical_camera.h"

#include <host/log_capture.h>
#include <host/temp_dir.h>

#include <chrono>
#include <future>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "biometrics/face/debug/debug.h"
#include "tests/support/camera_test_support.h"
#include "sim/trustzone/trustzone.h"

namespace android {
namespace biometrics {
namespace face {
namespace {

using host::camera::CameraRig;
using host::camera::FrameFault;

// The timestamps the helper holds queued for one camera, from its debug text.
std::vector<int64_t> QueuedTimestamps(CameraHelper& helper, const std::string& label) {
  // Expects each number to be followed by a comma, the last one too, as in "logical image(6):
  // [100,200,]", which gives 100 and 200. An unknown label gives an empty vector, just like a
  // camera with nothing queued.
  const std::string text = helper.GetDebugString();
  std::vector<int64_t> stamps;
  const size_t at = text.find(label + ": [");
  if (at == std::string::npos) return stamps;
  // Skips the label and the three characters ": [" to land on the first number or on the closing
  // bracket.
  size_t pos = at + label.size() + 3;
  while (pos < text.size() && text[pos] != ']') {
    const size_t comma = text.find(',', pos);
    if (comma == std::string::npos) break;
    stamps.push_back(std::stoll(text.substr(pos, comma - pos)));
    pos = comma + 1;
  }
  return stamps;
}

FrameFault Partial() {
  FrameFault fault;
  fault.partial = true;
  return fault;
}

FrameFault Laser(int status) {
  FrameFault fault;
  fault.laser_status = status;
  return fault;
}

class LogicalCameraTest : public RigTest {
 protected:
  // The default bound is five times the camera's own 1000 ms, so that a slow machine does not turn
  // an ordinary capture into a camera error. The test of the bound itself passes a shorter one.
  std::unique_ptr<LogicalCamera> MakeCamera(std::chrono::milliseconds await_timeout =
                                                std::chrono::milliseconds(5000)) {
    LogicalCamera::Options options;
    options.await_timeout = await_timeout;
    return std::make_unique<LogicalCamera>(options);
  }

  NirFrame Capture(LogicalCamera& camera) {
    Debug debug("test");
    return camera.CaptureFrame(&debug);
  }

  // Passes of the capture loop that one capture took.
  NirFrame CaptureCounting(LogicalCamera& camera, uint32_t* passes) {
    // The counter runs on across captures, so the difference is taken: 1 before and 10 after means
    // this capture took 9 passes.
    const uint32_t before = camera.frame_attempts();
    NirFrame frame = Capture(camera);
    *passes = camera.frame_attempts() - before;
    return frame;
  }

  // Tests that loop over cases clear this after each one; otherwise a message from an earlier case
  // could satisfy a later check.
  host::ScopedLogCapture log_;
};

TEST_F(LogicalCameraTest, CapturesTheFaceInFrontOfTheRig) {
  {
    // The inner scope destroys the frame and then the camera before the leak check below counts
    // what is left.
    auto camera = MakeCamera();
    ASSERT_TRUE(camera->Open(CameraFramerate::k60Fps));
    EXPECT_EQ(rig_->RunningFps(), 0) << "the request starts with the first capture";
    NirFrame frame = Capture(*camera);
    ASSERT_EQ(frame.status, NirFrame::kFrameSuccess);
    EXPECT_EQ(rig_->RunningFps(), 60);
    EXPECT_EQ(frame.dot_left.kind(), ImageProxy::kCameraImage);
    EXPECT_EQ(ReadImage(frame.dot_left), expected_.dot_left);
    EXPECT_EQ(ReadImage(frame.dot_right), expected_.dot_right);
    EXPECT_EQ(ReadImage(frame.flood_left), expected_.flood_left);
    EXPECT_EQ(ReadImage(frame.flood_right), expected_.flood_right);
    const host::NirFaceAnalysis analysis = host::AnalyzeNirImages(
        ReadImage(frame.dot_left).data(), ReadImage(frame.dot_right).data(),
        ReadImage(frame.flood_left).data(), ReadImage(frame.flood_right).data(), host::kNirImageSize);
    EXPECT_TRUE(analysis.face_found);
    EXPECT_EQ(analysis.pose, host::ExpectedPose(scene_));
    // The images belong to the camera's queue and end with Close, so all reading of them comes
    // before it.
    EXPECT_TRUE(camera->Close());
    EXPECT_TRUE(log_.Contains("Total dropped frames: 0/1"));
  }
  ExpectNothingLeaked();
}

// The first pass and twenty retries make 21 passes. With 20 bad sets the 21st pass meets a good
// one and succeeds; with 21 bad sets the 21st pass is bad too and the capture times out. Both rows
// therefore expect 21 passes and differ only in the status.
TEST_F(LogicalCameraTest, InvalidSetsAreRetriedTwentyTimes) {
  struct Case {
    int invalid_sets;
    NirFrame::FrameStatus status;
    uint32_t passes;
  };
  for (const Case& c : {Case{20, NirFrame::kFrameSuccess, 21}, Case{21, NirFrame::kFrameTimedOut, 21}}) {
    SCOPED_TRACE(c.invalid_sets);
    // A set takes two exposures, so 20 bad sets need 40 faults and 21 need 42.
    rig_->ScriptFaults(std::vector<FrameFault>(2 * c.invalid_sets, Partial()));
    auto camera = MakeCamera();
    ASSERT_TRUE(camera->Open(CameraFramerate::k60Fps));
    uint32_t passes = 0;
    NirFrame frame = CaptureCounting(*camera, &passes);
    EXPECT_EQ(frame.status, c.status);
    EXPECT_EQ(passes, c.passes);
    EXPECT_EQ(camera->dropped_frames(), static_cast<uint32_t>(std::min(c.invalid_sets, 21)));
    // One check for both rows: on success the image must match, and on a timeout it must not.
    EXPECT_EQ(frame.Success(), ReadImage(frame.dot_left) == expected_.dot_left);
    EXPECT_TRUE(log_.Contains("Captures do not have both dot and flood images."));
    // The timeout message has to appear in the second row and be absent in the first, which works
    // only with a log that is cleared between rows.
    EXPECT_EQ(c.status == NirFrame::kFrameTimedOut, log_.Contains("It took too long to capture a valid frame"));
    camera->Close();
    log_.Clear();
  }
}

// The number of passes shows the state that lasts from one capture to the next: 1 for the first
// unconverged set, 9 for the next capture (eight retries, then the set that is let through), then
// 1 again because the limit stays used up.
TEST_F(LogicalCameraTest, UnconvergedSetsPassFirstThenRetryEightThenPass) {
  rig_->SetAeConvergenceFrames(1 << 30);  // never converges
  auto camera = MakeCamera();
  ASSERT_TRUE(camera->Open(CameraFramerate::k60Fps));
  uint32_t passes = 0;
  EXPECT_EQ(CaptureCounting(*camera, &passes).status, NirFrame::kFrameSuccess);
  EXPECT_EQ(passes, 1u);
  EXPECT_TRUE(log_.Contains("Passing first unconverged frame."));
  EXPECT_EQ(CaptureCounting(*camera, &passes).status, NirFrame::kFrameSuccess);
  EXPECT_EQ(passes, 9u);
  EXPECT_TRUE(log_.Contains("The camera kept searching for convergence past the maximum count allowed."));
  EXPECT_EQ(CaptureCounting(*camera, &passes).status, NirFrame::kFrameSuccess);
  EXPECT_EQ(passes, 1u);
  // Unconverged sets that are retried do not count as dropped, unlike the invalid sets of the
  // retry test.
  EXPECT_EQ(camera->dropped_frames(), 0u);

  // A close starts the count again.
  camera->Close();
  log_.Clear();
  ASSERT_TRUE(camera->Open(CameraFramerate::k60Fps));
  EXPECT_EQ(CaptureCounting(*camera, &passes).status, NirFrame::kFrameSuccess);
  EXPECT_EQ(passes, 1u);
  EXPECT_TRUE(log_.Contains("Passing first unconverged frame."));
  EXPECT_EQ(CaptureCounting(*camera, &passes).status, NirFrame::kFrameSuccess);
  EXPECT_EQ(passes, 9u);
}

TEST_F(LogicalCameraTest, EveryLaserStatus) {
  struct Case {
    int laser_status;
    NirFrame::FrameStatus status;
    // Null when the status has no message of its own; the general laser status message is expected
    // in every row.
    const char* message;
  };
  // The rows sit on both sides of each boundary: 247 and 250 are plain camera errors next to the
  // special values 248 and 249, and 251 borders on 252.
  const Case cases[] = {
      {0, NirFrame::kFrameCameraError, nullptr},
      {100, NirFrame::kFrameCameraError, nullptr},
      {247, NirFrame::kFrameCameraError, nullptr},
      {248, NirFrame::kFrameTooClose, "Lasers are disabled while the user's face is too close."},
      {249, NirFrame::kFrameCertificateError, "A certificate error has been detected: 249"},
      {250, NirFrame::kFrameCameraError, nullptr},
      {251, NirFrame::kFrameCameraError, nullptr},
      {252, NirFrame::kFrameSensorCrack, "A crack on the sensor has been detected: 252"},
      {253, NirFrame::kFrameCertificateError, "A certificate error has been detected: 253"},
      {254, NirFrame::kFrameCertificateError, "A certificate error has been detected: 254"},
      {255, NirFrame::kFrameCertificateError, "A certificate error has been detected: 255"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.laser_status);
    // One exposure only: a lit exposure after it would clear a recoverable condition while the
    // capture loop races to see it, and a second fault would raise it again.
    rig_->SetClock(CameraRig::Clock::kManual);
    rig_->ScriptFaults({Laser(c.laser_status)});
    // The only exposure granted under the manual clock, so the laser status that ends the capture
    // below must come from it.
    rig_->Step(1);
    auto camera = MakeCamera();
    ASSERT_TRUE(camera->Open(CameraFramerate::k60Fps));
    NirFrame frame = Capture(*camera);
    // Exposures have to flow again before the second capture, since after the recoverable status
    // that capture is expected to succeed and needs a fresh frame set.
    rig_->SetClock(CameraRig::Clock::kLockstep);
    EXPECT_EQ(frame.status, c.status);
    // A capture that ends with an error hands out no camera images.
    EXPECT_EQ(frame.dot_left.kind(), ImageProxy::kEmpty);
    EXPECT_TRUE(log_.Contains("A laser status error has been detected: " + std::to_string(c.laser_status)));
    if (c.message != nullptr) {
      EXPECT_TRUE(log_.Contains(c.message));
    }
    // Too close is recoverable: the next capture starts clean. Everything else stops the camera.
    const NirFrame::FrameStatus next =
        c.status == NirFrame::kFrameTooClose ? NirFrame::kFrameSuccess : c.status;
    EXPECT_EQ(Capture(*camera).status, next);
    camera->Close();
    log_.Clear();
  }
}

TEST_F(LogicalCameraTest, CancelEndsAWaitingCaptureAndEveryLaterOneUntilReopened) {
  rig_->SetClock(CameraRig::Clock::kManual);  // nothing arrives: the capture waits
  auto camera = MakeCamera();
  camera->Cancel();  // closed: nothing to cancel
  ASSERT_TRUE(camera->Open(CameraFramerate::k60Fps));
  // The launch policy matters: a deferred task would start only at get(), and the loop below,
  // which waits for the request to run, would never end.
  std::future<NirFrame> capture = std::async(std::launch::async, [&] { return Capture(*camera); });
  // The repeating request is running, so the capture has begun its pass.
  while (rig_->RunningFps() == 0) std::this_thread::yield();
  camera->Cancel();
  NirFrame frame = capture.get();
  EXPECT_EQ(frame.status, NirFrame::kFrameCancelled);
  EXPECT_TRUE(log_.Contains("BaseNativeCamera::CaptureFrame was cancelled"));
  EXPECT_TRUE(log_.Contains("Camera operation cancelled"));
  // With exposures available again, the next capture could succeed, so its cancelled status can
  // come only from the earlier Cancel.
  rig_->SetClock(CameraRig::Clock::kLockstep);
  EXPECT_EQ(Capture(*camera).status, NirFrame::kFrameCancelled);
  camera->Close();
  // Close and Open together lift the cancellation; the same camera object is used again.
  ASSERT_TRUE(camera->Open(CameraFramerate::k60Fps));
  EXPECT_EQ(Capture(*camera).status, NirFrame::kFrameSuccess);
  camera->Close();
}

TEST_F(LogicalCameraTest, ClosedCameraAnswersCamerasClosed) {
  auto camera = MakeCamera();
  // The list has one entry even while closed, and that entry is null, so callers must check the
  // pointer and not the size.
  ASSERT_EQ(camera->GetActiveCameraHelpers().size(), 1u);
  EXPECT_EQ(camera->GetActiveCameraHelpers()[0], nullptr);
  NirFrame frame = Capture(*camera);
  EXPECT_EQ(frame.status, NirFrame::kFrameCamerasClosed);
  EXPECT_EQ(frame.flood_right.kind(), ImageProxy::kEmpty);
  EXPECT_TRUE(log_.Contains("Cannot capture frames when the cameras are closed"));
  // Without an open helper there is no request to restart, so the change is refused, while Close
  // succeeds even on a camera that was never opened.
  EXPECT_FALSE(camera->UpdateFramerate(CameraFramerate::k30Fps));
  EXPECT_TRUE(camera->Close());
}

TEST_F(LogicalCameraTest, OpenTwiceKeepsTheHelper) {
  auto camera = MakeCamera();
  ASSERT_TRUE(camera->Open(CameraFramerate::k60Fps));
  // Holding this reference keeps the first helper alive, so a newly created helper could not have
  // the same address and the comparison below is meaningful.
  std::shared_ptr<CameraHelper> helper = camera->GetActiveCameraHelpers()[0];
  EXPECT_TRUE(camera->Open(CameraFramerate::k30Fps));
  EXPECT_EQ(camera->GetActiveCameraHelpers()[0], helper);
  EXPECT_EQ(rig_->OpenCount(), 1);
  // The second Open reports success but its 30 FPS is ignored; changing the rate of an open camera
  // takes UpdateFramerate.
  EXPECT_EQ(camera->GetFramerate(), CameraFramerate::k60Fps);
  // Given up before Close, so that the test does not keep the helper alive beyond it.
  helper.reset();
  EXPECT_TRUE(camera->Close());
  EXPECT_TRUE(camera->Close());
}

TEST_F(LogicalCameraTest, FramerateChangeRestartsTheRequest) {
  auto camera = MakeCamera();
  ASSERT_TRUE(camera->Open(CameraFramerate::k60Fps));
  ASSERT_EQ(Capture(*camera).status, NirFrame::kFrameSuccess);
  ASSERT_TRUE(camera->UpdateFramerate(CameraFramerate::k30Fps));
  EXPECT_EQ(camera->GetFramerate(), CameraFramerate::k30Fps);
  // The request already runs at the new rate here, before any further capture is made.
  EXPECT_EQ(rig_->RunningFps(), 30);
  EXPECT_TRUE(log_.Contains("CameraHelper: Requesting 30 FPS"));
  // Frames at the old rate are dropped or rejected; the capture ends with a set at 30.
  uint32_t passes = 0;
  NirFrame frame = CaptureCounting(*camera, &passes);
  EXPECT_EQ(frame.status, NirFrame::kFrameSuccess);
  ASSERT_TRUE(camera->UpdateFramerate(CameraFramerate::k60Fps));
  EXPECT_EQ(Capture(*camera).status, NirFrame::kFrameSuccess);
  camera->Close();
}

TEST_F(LogicalCameraTest, MisalignedTimestampsAreInvalidAndTheCamerasResynchronise) {
  // The right camera loses one image: the cameras' queues are one frame apart.
  FrameFault lost;
  // With exposures 1, 2, 3 the left queue starts at 1 and the right one at 2. The first pass
  // compares 1 with 2 and is invalid, and the second finds an aligned set, hence two passes.
  lost.drop_right_image = true;
  rig_->ScriptFaults({lost});
  auto camera = MakeCamera();
  ASSERT_TRUE(camera->Open(CameraFramerate::k60Fps));
  uint32_t passes = 0;
  EXPECT_EQ(CaptureCounting(*camera, &passes).status, NirFrame::kFrameSuccess);
  EXPECT_EQ(passes, 2u);
  EXPECT_TRUE(log_.Contains("Image timestamps do not align between physical devices."));
  // A second capture shows that the queues stay aligned and that the first success was no single
  // lucky match.
  EXPECT_EQ(Capture(*camera).status, NirFrame::kFrameSuccess);
  camera->Close();
}

TEST_F(LogicalCameraTest, NdkErrorsEndTheCapture) {
  struct Case {
    const char* name;
    std::function<void(CameraRig&)> inject;
    const char* message;
  };
  const Case cases[] = {
      {"disconnect", [](CameraRig& rig) { rig.Disconnect(); }, "The camera has been disconnected: logical"},
      {"device error", [](CameraRig& rig) { rig.RaiseDeviceError(4); },
       "The camera has entered an error state: 4, logical"},
      {"capture failure",
       [](CameraRig& rig) {
         FrameFault fail;
         fail.fail = true;
         rig.ScriptFaults({fail});
       },
       "Failed to capture image: 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto camera = MakeCamera();
    ASSERT_TRUE(camera->Open(CameraFramerate::k60Fps));
    // A good capture comes first, so that the error hits a camera whose request is already
    // running.
    ASSERT_EQ(Capture(*camera).status, NirFrame::kFrameSuccess);
    c.inject(rig_.rig());
    EXPECT_EQ(Capture(*camera).status, NirFrame::kFrameCameraError);
    EXPECT_TRUE(log_.Contains(c.message));
    // These errors stick: without a new fault the next capture still fails, until the camera is
    // closed.
    EXPECT_EQ(Capture(*camera).status, NirFrame::kFrameCameraError);
    camera->Close();
    log_.Clear();
  }
}

TEST_F(LogicalCameraTest, SilentCameraEndsWithCameraErrorAfterTheBound) {
  struct Case {
    const char* name;
    std::function<void(CameraRig&)> inject;
  };
  const Case cases[] = {
      {"nothing delivered", [](CameraRig& rig) { rig.SetDelivering(false); }},
      {"right camera stopped", [](CameraRig& rig) { rig.SetImagesDelivered("7", false); }},
      {"images never arrive",
       [](CameraRig& rig) {
         FrameFault drop;
         drop.drop_images = true;
         rig.SetPersistentFault(drop);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Real time, fast: the rig keeps streaming while the capture waits.
    rig_->SetClock(CameraRig::Clock::kRealTime, 8.0);
    c.inject(rig_.rig());
    // Short enough to keep the test quick. Only the lower limit of the elapsed time is checked,
    // since a loaded machine may take longer than 300 ms.
    auto camera = MakeCamera(std::chrono::milliseconds(300));
    ASSERT_TRUE(camera->Open(CameraFramerate::k60Fps));
    const auto start = std::chrono::steady_clock::now();
    NirFrame frame = Capture(*camera);
    EXPECT_EQ(frame.status, NirFrame::kFrameCameraError);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_TRUE(log_.Contains("CameraHelper::AwaitCaptures: no complete frame set within 300 ms"));
    // What the rig kept sending stayed bounded: at most a reader's worth of images and a bounded
    // number of results.
    std::shared_ptr<CameraHelper> helper = camera->GetActiveCameraHelpers()[0];
    const std::string debug = helper->GetDebugString();
    const size_t start_of_list = debug.find("metadata timestamp: [");
    const size_t end_of_list = debug.find(']', start_of_list);
    const std::string stamps = debug.substr(start_of_list, end_of_list - start_of_list);
    // Each listed timestamp ends in a comma, so counting commas counts the metadata entries that
    // are still held.
    EXPECT_LE(std::count(stamps.begin(), stamps.end(), ','), 16);
    // Measured against the count taken before the test; the eight allowed are four images for each
    // of the two physical cameras.
    EXPECT_LE(host::camera::GetLiveObjects().images, live_before_.images + 8);
    helper.reset();
    camera->Close();
    // All three switches are put back whichever case ran, so that the next one starts from a rig
    // that delivers everything.
    rig_->SetDelivering(true);
    rig_->SetImagesDelivered("7", true);
    rig_->SetPersistentFault(FrameFault());
    log_.Clear();
  }
  ExpectNothingLeaked();
}

TEST_F(LogicalCameraTest, LentImagesStayValidUntilTheNextPass) {
  rig_->SetClock(CameraRig::Clock::kRealTime, 8.0);
  auto camera = MakeCamera();
  ASSERT_TRUE(camera->Open(CameraFramerate::k60Fps));
  NirFrame frame = Capture(*camera);
  ASSERT_EQ(frame.status, NirFrame::kFrameSuccess);
  int fd = -1;
  ASSERT_TRUE(frame.flood_left.GetIonFd(&fd));
  // The repeating request goes on while the frame is used: many more exposures than the queues
  // hold arrive, of another face, and the frame's images must keep the face they showed. A
  // buffer given back to the stream would be written with the new face.
  host::NirScene other = scene_;
  other.identity = scene_.identity + 1;
  other.pan = scene_.pan + 10;
  host::NirImageSet other_images;
  // Renders what the rig will show next, to prove that it differs from the expected images. Were
  // the two alike, the checks below would pass even if the lent buffers had been overwritten.
  ASSERT_TRUE(host::RenderNirImageSet(other, &other_images));
  ASSERT_NE(other_images.flood_left, expected_.flood_left);
  ASSERT_NE(other_images.dot_right, expected_.dot_right);
  rig_->SetScene(other);
  const int64_t seen = rig_->Exposures();
  // Counts from the exposures already made: with 5 seen, it waits for the 17th. That is three
  // times the four frames a queue holds.
  ASSERT_TRUE(rig_->WaitForExposures(seen + 12, std::chrono::seconds(10)));
  EXPECT_TRUE(ReadImage(frame.flood_left) == expected_.flood_left) << "flood_left";
  EXPECT_TRUE(ReadImage(frame.flood_right) == expected_.flood_right) << "flood_right";
  EXPECT_TRUE(ReadImage(frame.dot_left) == expected_.dot_left) << "dot_left";
  EXPECT_TRUE(ReadImage(frame.dot_right) == expected_.dot_right) << "dot_right";
  std::shared_ptr<CameraHelper> helper = camera->GetActiveCameraHelpers()[0];
  // Has to be read before the next capture, whose first step drops the lent frames.
  const std::vector<int64_t> lent = QueuedTimestamps(*helper, "logical image(6)");
  // The next pass drops them and captures afresh.
  NirFrame next = Capture(*camera);
  ASSERT_EQ(next.status, NirFrame::kFrameSuccess);
  const std::vector<int64_t> fresh = QueuedTimestamps(*helper, "logical image(6)");
  ASSERT_FALSE(fresh.empty());
  // The oldest frame now queued must be newer than the second lent one, which shows that both lent
  // frames are gone.
  EXPECT_GT(fresh[0], lent[1]);
  helper.reset();
  camera->Close();
}

TEST_F(LogicalCameraTest, EntriesWithoutValuesReadAsMissing) {
  // An illumination entry without a value reads as no illumination: a laser error.
  FrameFault empty_type;
  // Both entries are present but empty: the missing type reads as no illumination, and the missing
  // status as 0, the number in the expected message.
  empty_type.empty_tags = {host::camera::kLaserTypeTag, host::camera::kLaserStatusTag};
  rig_->ScriptFaults({empty_type});
  auto camera = MakeCamera();
  ASSERT_TRUE(camera->Open(CameraFramerate::k60Fps));
  EXPECT_EQ(Capture(*camera).status, NirFrame::kFrameCameraError);
  EXPECT_TRUE(log_.Contains("A laser status error has been detected: 0"));
  camera->Close();

  // A frame-rate range without values is fps 0: not at the target rate, retried.
  FrameFault empty_range;
  empty_range.empty_tags = {ACAMERA_CONTROL_AE_TARGET_FPS_RANGE, ACAMERA_CONTROL_AE_STATE};
  // Two faulty exposures spoil exactly one set, so the first pass is rejected and the second
  // succeeds.
  rig_->ScriptFaults({empty_range, empty_range});
  ASSERT_TRUE(camera->Open(CameraFramerate::k60Fps));
  uint32_t passes = 0;
  EXPECT_EQ(CaptureCounting(*camera, &passes).status, NirFrame::kFrameSuccess);
  EXPECT_EQ(passes, 2u);
  EXPECT_TRUE(log_.Contains("Not all frames are at target framerate (60 FPS)"));
  camera->Close();

  // A result without a timestamp cannot be matched with its images; the stream goes on.
  rig_->SetClock(CameraRig::Clock::kRealTime, 8.0);
  FrameFault no_timestamp;
  // Here the entry is left out altogether, while the cases above keep it without a value.
  no_timestamp.missing_tags = {ACAMERA_SENSOR_TIMESTAMP};
  rig_->ScriptFaults({no_timestamp});
  ASSERT_TRUE(camera->Open(CameraFramerate::k60Fps));
  EXPECT_EQ(Capture(*camera).status, NirFrame::kFrameSuccess);
  EXPECT_TRUE(log_.Contains("Capture result without a sensor timestamp"));
  camera->Close();
}

TEST_F(LogicalCameraTest, OpenFailuresLeaveNothingOpen) {
  struct Case {
    const char* name;
    std::function<void(CameraRig&)> configure;
    const char* message;
  };
  // Stream configurations come in groups of four values. In the first such row one group has the
  // right size and another the right format, but no single group has both. In the other, the
  // matching Y8 640 x 480 entry lacks its fourth value and must not count.
  const Case cases[] = {
      {"no camera 2", [](CameraRig& rig) { rig.SetCameraIds({"0", "1"}); }, "Could not find target camera: 2"},
      {"no cameras", [](CameraRig& rig) { rig.SetCameraIds({}); }, "Could not find any camera devices"},
      {"no 640 x 480 Y8",
       [](CameraRig& rig) { rig.SetStreamConfigurations("2", {0x23, 640, 480, 0, AIMAGE_FORMAT_Y8, 320, 240, 0}); },
       "Target stream config is not supported by this camera!"},
      {"incomplete group",
       [](CameraRig& rig) { rig.SetStreamConfigurations("2", {0x23, 640, 480, 0, AIMAGE_FORMAT_Y8, 640, 480}); },
       "Target stream config is not supported by this camera!"},
      {"in use", [](CameraRig& rig) { rig.FailOpen(ACAMERA_ERROR_CAMERA_IN_USE); }, "Could not open camera: -10010"},
      {"no vendor tags", [](CameraRig& rig) { rig.SetVendorTagsPublished(false); },
       "Could not get laser status tag: -10004"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      host::camera::ScopedCameraRig rig;  // a fresh rig, configured before the camera is made
      c.configure(rig.rig());
      auto camera = MakeCamera();
      EXPECT_FALSE(camera->Open(CameraFramerate::k60Fps));
      EXPECT_TRUE(log_.Contains(c.message));
      EXPECT_EQ(camera->GetActiveCameraHelpers()[0], nullptr);
      // Also after a failure late in opening, such as the missing vendor tags, the device must not
      // stay open.
      EXPECT_FALSE(rig->IsOpen());
    }
    // Placed after the inner scope, so that whatever the camera and the rig log while being
    // destroyed is cleared too.
    log_.Clear();
  }
  // The installed rig is back in place.
  rig_->SetClock(CameraRig::Clock::kLockstep);
  host::camera::SetCameraProvider(nullptr);
  ExpectNothingLeaked();
}

TEST_F(LogicalCameraTest, SecureCameraStartsTheAppsAndStreamsProtectedBuffers) {
  host::TemporaryDirectory images("seccam");
  host::trustzone::Reset();
  // Both application images must be in the directory before Open, which loads them from there.
  ASSERT_TRUE(host::trustzone::WriteAppImage(images.File("wexlomar.mbn"), "wexlomar", true));
  ASSERT_TRUE(host::trustzone::WriteAppImage(images.File("seccamdemo64.mbn"), "seccamdemo64", true));
  host::ScopedProperty secure("vendor.pelorin.use_secure_camera", "true");
  {
    LogicalCamera::Options options;
    options.trustzone_image_directory = images.path();
    LogicalCamera camera(options);
    ASSERT_TRUE(camera.Open(CameraFramerate::k60Fps));
    EXPECT_TRUE(log_.Contains("The secure camera is being used"));
    EXPECT_TRUE(host::trustzone::IsLoaded("wexlomar"));
    EXPECT_TRUE(host::trustzone::IsLoaded("seccamdemo64"));
    for (const host::camera::StreamConfig& stream : rig_->ConfiguredStreams()) {
      // Checked for each configured stream, since one camera set up differently would be enough to
      // break the secure path; a failure prints that camera's id.
      EXPECT_EQ(stream.usage, 0x4000u) << stream.physical_id;
    }
    NirFrame frame = Capture(camera);
    ASSERT_EQ(frame.status, NirFrame::kFrameSuccess);
    // The CPU of the service may not read them; the co-processor reads them through the
    // descriptor.
    EXPECT_EQ(ReadImage(frame.dot_left), expected_.dot_left);
    camera.Close();
    {
      // Overrides the outer property for this block only. The same camera object is opened again,
      // which shows that the mode is chosen at each Open and not when the camera is made.
      host::ScopedProperty insecure("vendor.pelorin.use_secure_camera", "false");
      ASSERT_TRUE(camera.Open(CameraFramerate::k60Fps));
      EXPECT_FALSE(host::trustzone::IsLoaded("wexlomar"));
      camera.Close();
    }
  }
  // Counted after the camera is gone, so handles released by its destructor are included.
  EXPECT_EQ(0u, host::trustzone::OpenHandleCount());
  host::trustzone::Reset();
}

TEST_F(LogicalCameraTest, SecureCameraThatCannotStartFailsTheOpen) {
  host::TemporaryDirectory empty("seccam");
  host::ScopedProperty secure("vendor.pelorin.use_secure_camera", "true");
  LogicalCamera::Options options;
  // The directory exists but holds no application images, so the start fails. Open must then fail
  // before it touches the camera device.
  options.trustzone_image_directory = empty.path();
  LogicalCamera camera(options);
  EXPECT_FALSE(camera.Open(CameraFramerate::k60Fps));
  EXPECT_TRUE(log_.Contains("Could not start the secure camera application."));
  EXPECT_FALSE(rig_->IsOpen());
}

TEST_F(LogicalCameraTest, HelperQueuesHoldFourFramesAndDropInPairs) {
  // Images arrive only when the test steps the rig, so exact queue lengths can be expected.
  rig_->SetClock(CameraRig::Clock::kManual);
  {
    // Used without a LogicalCamera around it, and never closed explicitly: the leak check at the
    // end therefore also covers what the destructor releases.
    LogicalCameraHelper helper(2, "logical", {{6, "left"}, {7, "right"}}, 4, CameraFramerate::k60Fps);
    ASSERT_EQ(helper.Open(), 0);
    ASSERT_EQ(helper.BeginCapture(), 0);
    // Both cameras' queues as the helper holds them, once `count` images of each arrived.
    auto queued = [&](size_t count) {
      std::vector<int64_t> left;
      std::vector<int64_t> right;
      do {
        std::this_thread::yield();
        left = QueuedTimestamps(helper, "logical image(6)");
        right = QueuedTimestamps(helper, "logical image(7)");
      } while (left.size() != count || right.size() != count);
      EXPECT_EQ(left, right);
      return left;
    };
    rig_->Step(1);
    const std::vector<int64_t> one = queued(1);
    // A camera short of a pair: nothing is dropped.
    helper.ClearLeastRecent();
    EXPECT_TRUE(log_.Contains("Physical cameras have been updated out of order."));
    EXPECT_EQ(queued(1), one);
    // One frame is already queued, so three more fill the queues to four.
    rig_->Step(3);
    const std::vector<int64_t> four = queued(4);
    EXPECT_EQ(four[0], one[0]);
    // The fifth image of a camera drops the two oldest of every camera first.
    rig_->Step(1);
    // Four queued, minus the two oldest, plus the new one makes three; the former third and fourth
    // frames move to the front.
    const std::vector<int64_t> three = queued(3);
    EXPECT_EQ(three[0], four[2]);
    EXPECT_EQ(three[1], four[3]);
    // A frame-rate change drops the two oldest as well.
    ASSERT_EQ(helper.CaptureAtFramerate(CameraFramerate::k30Fps), 0);
    EXPECT_EQ(helper.GetFramerate(), CameraFramerate::k30Fps);
    // Of the three frames, the two oldest are dropped and only the newest stays.
    EXPECT_EQ(queued(1)[0], three[2]);
    EXPECT_EQ(rig_->RunningFps(), 30);
  }
  ExpectNothingLeaked();
}

TEST_F(LogicalCameraTest, HundredFrameSetsAtSixtyPerSecond) {
  rig_->SetClock(CameraRig::Clock::kRealTime, 4.0);
  {
    auto camera = MakeCamera();
    ASSERT_TRUE(camera->Open(CameraFramerate::k60Fps));
    std::shared_ptr<CameraHelper> helper = camera->GetActiveCameraHelpers()[0];
    int64_t last_timestamp = 0;
    for (int i = 0; i < 100; ++i) {
      SCOPED_TRACE(i);
      NirFrame frame = Capture(*camera);
      ASSERT_EQ(frame.status, NirFrame::kFrameSuccess);
      // Both cameras' images of the set carry one timestamp each, equal between the cameras,
      // and every set is newer than the one before.
      const std::vector<int64_t> left = QueuedTimestamps(*helper, "logical image(6)");
      const std::vector<int64_t> right = QueuedTimestamps(*helper, "logical image(7)");
      // The running stream may have queued more than two by now, but the lent pair stays in front,
      // so indexes 0 and 1 are the frames of this set.
      ASSERT_GE(left.size(), 2u);
      ASSERT_GE(right.size(), 2u);
      EXPECT_EQ(left[0], right[0]);
      EXPECT_EQ(left[1], right[1]);
      EXPECT_GT(left[0], last_timestamp);
      // The newer frame of the pair is remembered, so the next set's older frame must be later
      // than it and no frame can serve two sets.
      last_timestamp = left[1];
      EXPECT_EQ(ReadImage(frame.dot_left), expected_.dot_left);
      EXPECT_EQ(ReadImage(frame.dot_right), expected_.dot_right);
      EXPECT_EQ(ReadImage(frame.flood_left), expected_.flood_left);
      EXPECT_EQ(ReadImage(frame.flood_right), expected_.flood_right);
    }
    helper.reset();
    camera->Close();
  }
  ExpectNothingLeaked();
}

}  // namespace
}  // namespace face
}  // namespace biometrics
}  // namespace android
