#include "biometrics/face/hardware/autocal.h"

#include <host/descriptors.h>
#include <host/ion.h>
#include <host/log_capture.h>

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/autocal_test_support.h"
#include "sim/candrel/candrel.h"
#include "sim/trustzone/autocal_vision.h"

namespace android {
namespace biometrics {
namespace face {
namespace {

using ::android::frameworks::stats::V1_0::VendorAtom;
using testing_support::AutocalFixture;
using testing_support::DrawSet;
using testing_support::FrameChange;
using testing_support::FrameOf;

// The full command series of a split run: 14 stages from 2 to 15, then one command 100 per packet,
// so three packets make 17 commands.
std::vector<uint64_t> SplitCommands(int packets) {
  std::vector<uint64_t> commands;
  for (uint64_t stage = 2; stage <= 15; ++stage) commands.push_back(stage);
  for (int i = 0; i < packets; ++i) commands.push_back(100);
  return commands;
}

// Matches true to the factory rig: points at depths between 0.3 and 1.5 m seen by both cameras.
std::vector<uint8_t> ConsistentMatches(size_t count) {
  const host::NirStereoRig rig = host::DefaultNirStereoRig();
  std::vector<host::autocal::Match> matches;
  for (size_t i = 0; i < count; ++i) {
    // Steps through the image so that neighbouring matches lie far apart; x stays within 20 to 619
    // and y within 20 to 459, inside a 640 by 480 image.
    const double x = 20.0 + static_cast<double>((i * 37) % 600);
    const double y = 20.0 + static_cast<double>((i * 53) % 440);
    host::NirVec3 point;
    double u = 0, v = 0;
    // Cycles through seven depths, 0.3 to 1.5 in steps of 0.2, since points on a single plane
    // would tie the cameras' relative pose down less well.
    EXPECT_TRUE(host::LeftPixelToPlane(rig, x, y, 0.3 + 0.2 * static_cast<double>(i % 7), &point));
    EXPECT_TRUE(host::ProjectToRight(rig, point, &u, &v));
    matches.push_back({static_cast<float>(x), static_cast<float>(y), static_cast<float>(u),
                       static_cast<float>(v)});
  }
  return host::autocal::SerializeMatches(matches);
}

// What a calibration made from the drawn dots may keep of their error: they sit on whole pixels,
// so up to half a pixel over the focal length (radians), and a fraction of a pixel off the true
// epipolar lines.
constexpr double kRotationTolerance = 1.2e-3;
constexpr double kEpipolarTolerance = 0.3;

class AutocalTest : public AutocalFixture {
 protected:
  void SetUp() override {
    AutocalFixture::SetUp();
    // The solver's call count is shared by the tests of this process and would otherwise carry
    // over.
    host::candrel::ResetCounters();
  }
};

TEST_F(AutocalTest, SplitRunFetchesMatchesSolvesReportsAndStores) {
  host::ScopedProperty split("persist.vendor.pelorin.split_autocal", "true");
  AutoCalibration* autocal = Loaded();
  NirFrame frame = FrameOf(DrawSet());
  // Capture begins after loading, so the messages checked below come from the run.
  host::ScopedLogCapture log;
  auto run = autocal->Start(&frame);
  ASSERT_TRUE(run->WaitForResult());
  const _calibration result = run->GetLatestCalibrationResult();
  // The second atom and the file are written on the pool after the result is already known;
  // checking them without this would be a race.
  run.reset();  // finishes the statistics and the file

  // The application's matches of the images, in three packets of at most 16432 bytes.
  const host::NirImageSet set = DrawSet();
  // Counts the matches with the application's own matcher on a second drawing of the same images,
  // so the expected sizes follow from the pictures instead of a fixed number.
  const size_t matches = host::autocal::MatchDots(host::autocal::FindDots(set.dot_left.data()),
                                                  host::autocal::FindDots(set.dot_right.data()),
                                                  factory_).size();
  // Guards the premise of three packets: the byte count, 4 plus 16 per match, has to lie above
  // 32864 and at most at 49296.
  ASSERT_GT(4 + 16 * matches, 2 * 16432u);
  ASSERT_LE(4 + 16 * matches, 3 * 16432u);
  EXPECT_EQ(SplitCommands(3), host::autocal::Commands());
  EXPECT_EQ(1, host::candrel::CallCount());
  EXPECT_EQ(4 + 16 * matches, host::candrel::LastMatchBytes());
  EXPECT_TRUE(log.Contains("Run split pipeline in autocal TZ app with multiple commands:"));
  // The last stage still answers -1, and the matches are fetched all the same.
  EXPECT_TRUE(log.Contains("Autocal command = 15, status = -1"));
  EXPECT_TRUE(log.Contains("Autocal command = 100, status = 1"));
  EXPECT_TRUE(log.Contains("TrustZone app reported 1 for command 0"));
  // Images true to the factory calibration give it back.
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(factory_.extrinsics[1].rotation[i], result.extrinsics[1].rotation[i],
                kRotationTolerance);
  }
  EXPECT_LT(host::NirEpipolarRms(result, host::ProjectedDots(host::NirScene(), host::DefaultNirStereoRig())),
            kEpipolarTolerance);
  // Compared byte for byte, because the solver may move the second camera but must hand the
  // intrinsics through untouched.
  EXPECT_EQ(0, memcmp(&factory_.intrinsics, &result.intrinsics, sizeof(result.intrinsics)));

  // Has to stop the test on a mismatch, since both atoms are indexed below.
  ASSERT_EQ(2u, stats_->AtomCount());
  const std::vector<VendorAtom> atoms = stats_->Atoms();
  for (size_t a = 0; a < 2; ++a) {
    EXPECT_EQ("com.qelvar.vopel", std::string(atoms[a].reverseDomainName));
    EXPECT_EQ(100017, atoms[a].atomId);
    // 3 cameras with 6 pose values, 3 with 12 intrinsics, and the marker: 18 + 36 + 1.
    ASSERT_EQ(55u, atoms[a].values.size());
    // The marker is 1 for the factory calibration, which comes first, and 2 for the result.
    EXPECT_EQ(static_cast<int32_t>(a + 1), atoms[a].values[54].intValue());
  }
  // Camera 1's pose starts at index 6 and its rotation at 9; the intrinsics of camera i start at
  // 18 + 12 * i, so camera 2's height is at 18 + 24 + 11 = 53.
  const auto& before = atoms[0].values;
  EXPECT_FLOAT_EQ(0.04f, before[6].floatValue());      // camera 1 translation x
  EXPECT_FLOAT_EQ(0.002f, before[10].floatValue());    // camera 1 rotation y
  EXPECT_FLOAT_EQ(442.125f, before[18].floatValue());  // camera 0 fx, the file's (fx + fy) / 2
  EXPECT_FLOAT_EQ(239.5f, before[21].floatValue());    // camera 0 cy
  EXPECT_EQ(640, before[28].intValue());               // camera 0 width
  EXPECT_EQ(480, before[29].intValue());
  EXPECT_EQ(1080, before[53].intValue());              // camera 2 height

  std::optional<_calibration> stored = StoredResult();
  ASSERT_TRUE(stored.has_value());
  EXPECT_DOUBLE_EQ(0.04, stored->extrinsics[1].translation[0]);
  struct stat st;
  // The temporary file must be gone once the result is in place.
  EXPECT_NE(0, stat(dir_.File("autocal.pb.tmp").c_str(), &st));
}

TEST_F(AutocalTest, ShiftedRightImageTurnsTheSecondCamera) {
  struct Case {
    const char* split;
    int shift;
  };
  // Both signs in the split pipeline, where the library solves, and one shift in a full run, where
  // the application does.
  for (const Case& c : {Case{"true", 3}, Case{"true", -2}, Case{"false", 3}}) {
    SCOPED_TRACE(std::string("split ") + c.split + ", shift " + std::to_string(c.shift));
    host::ScopedProperty split("persist.vendor.pelorin.split_autocal", c.split);
    AutoCalibration* autocal = Loaded();
    NirFrame frame = FrameOf(DrawSet({c.shift, 0}));
    auto run = autocal->Start(&frame);
    ASSERT_TRUE(run->WaitForResult());
    const _calibration result = run->GetLatestCalibrationResult();
    // A camera turned down by a about its x axis sees everything tan(a) * f pixels lower; an
    // image shift is no exact turn, so allow 15 per cent.
    const double expected = std::atan(c.shift / factory_.intrinsics[1].fy);
    const double* factory = factory_.extrinsics[1].rotation;
    const double* turned = result.extrinsics[1].rotation;
    EXPECT_NEAR(expected, turned[0] - factory[0], std::abs(expected) * 0.15);
    // The other two axes may move by the dots' rounding alone: half a pixel over 442 is about
    // 0.00113, just under the tolerance.
    EXPECT_NEAR(factory[1], turned[1], kRotationTolerance);
    EXPECT_NEAR(factory[2], turned[2], kRotationTolerance);
    // Cameras 0 and 2 take no part in the fit and must come back bit for bit.
    EXPECT_EQ(0, memcmp(&factory_.extrinsics[0], &result.extrinsics[0], sizeof(_camera_extrinsics)));
    EXPECT_EQ(0, memcmp(&factory_.extrinsics[2], &result.extrinsics[2], sizeof(_camera_extrinsics)));
    run.reset();
    // The invocation refers to its owner by plain pointer, so the owner goes after it.
    autocal_.reset();
  }
}

TEST_F(AutocalTest, StageAnsweringZeroEndsTheLoop) {
  host::ScopedProperty split("persist.vendor.pelorin.split_autocal", "true");
  AutoCalibration* autocal = Loaded();
  NirFrame frame = FrameOf(DrawSet());
  host::autocal::Fault fault;
  fault.command = 5;
  // A status of 0 is neither success nor a request for more, unlike a failed send, so no error is
  // logged and the application is not reloaded.
  fault.status = 0;
  host::autocal::InjectFault(fault);
  host::ScopedLogCapture log;
  auto run = autocal->Start(&frame);
  EXPECT_FALSE(run->WaitForResult());
  run.reset();
  EXPECT_EQ((std::vector<uint64_t>{2, 3, 4, 5}), host::autocal::Commands());
  EXPECT_TRUE(log.Contains("Autocal command = 5, status = 0"));
  EXPECT_TRUE(log.Contains("TrustZone app reported 0 for command 0"));
  // No command 100 was sent, so there was nothing to solve.
  EXPECT_EQ(0, host::candrel::CallCount());
  EXPECT_EQ(1u, stats_->AtomCount());  // the factory calibration only
  EXPECT_FALSE(StoredResult().has_value());
}

TEST_F(AutocalTest, ThreePacketsFillTheMatchBufferExactly) {
  host::ScopedProperty split("persist.vendor.pelorin.split_autocal", "true");
  AutoCalibration* autocal = Loaded();
  // Two full packets of 16432 bytes and a last one of 100, which ends exactly at the announced
  // total.
  host::autocal::SetMatchesOverride(ConsistentMatches(2060));  // 4 + 16 * 2060 = 32964 bytes
  NirFrame frame = FrameOf(DrawSet());
  host::ScopedLogCapture log;
  auto run = autocal->Start(&frame);
  ASSERT_TRUE(run->WaitForResult());
  EXPECT_EQ(SplitCommands(3), host::autocal::Commands());
  EXPECT_EQ(32964u, host::candrel::LastMatchBytes());
  // -1 on the first two packets and 1 on the last.
  EXPECT_EQ(2u, log.Count("Autocal command = 100, status = -1"));
  EXPECT_EQ(1u, log.Count("Autocal command = 100, status = 1"));
}

// Sizes the secure world may send that would read or write outside the buffers.
TEST_F(AutocalTest, MalformedMatchPacketsFailTheRun) {
  host::ScopedProperty split("persist.vendor.pelorin.split_autocal", "true");
  // An empty optional leaves that field as the application filled it in, so each case bends a
  // single size unless it needs two.
  struct Case {
    const char* name;
    int skip;  // packets that pass first
    std::optional<int64_t> status;
    std::optional<int32_t> packet;
    std::optional<int32_t> total;
    std::optional<int32_t> struct_size;
  };
  const int32_t kMax = std::numeric_limits<int32_t>::max();
  // Each row breaks one check. 464 + 16433 is one byte past the response; 16432 bytes fit the
  // response but not a total of 100; the changed total appears in the second packet, after the
  // buffer was sized by the first. The last row has correct sizes but claims success with bytes
  // still to come.
  const Case cases[] = {
      {"total zero", 0, std::nullopt, std::nullopt, 0, std::nullopt},
      {"total negative", 0, std::nullopt, std::nullopt, -1, std::nullopt},
      {"total huge", 0, std::nullopt, std::nullopt, kMax, std::nullopt},
      {"packet zero", 0, std::nullopt, 0, std::nullopt, std::nullopt},
      {"packet negative", 0, std::nullopt, -16432, std::nullopt, std::nullopt},
      {"struct zero", 0, std::nullopt, std::nullopt, std::nullopt, 0},
      {"struct negative", 0, std::nullopt, std::nullopt, std::nullopt, -464},
      {"past the response", 0, std::nullopt, 16433, std::nullopt, std::nullopt},
      {"struct past the response", 0, std::nullopt, std::nullopt, std::nullopt, kMax},
      {"past the match buffer", 0, std::nullopt, 16432, 100, std::nullopt},
      {"total changes", 1, std::nullopt, std::nullopt, 16432 * 2, std::nullopt},
      {"success before the end", 0, 1, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left in the simulated application before the object is loaded
    // again.
    host::autocal::Reset();
    host::candrel::ResetCounters();
    AutoCalibration* autocal = Loaded();
    host::autocal::Fault fault;
    fault.command = 100;
    fault.skip = c.skip;
    fault.status = c.status;
    fault.packet_bytes = c.packet;
    fault.total_bytes = c.total;
    fault.struct_size = c.struct_size;
    host::autocal::InjectFault(fault);
    NirFrame frame = FrameOf(DrawSet());
    host::ScopedLogCapture log;
    auto run = autocal->Start(&frame);
    EXPECT_FALSE(run->WaitForResult());
    run.reset();
    // The bad sizes must be caught before the solver sees any match data.
    EXPECT_EQ(0, host::candrel::CallCount());
    EXPECT_FALSE(StoredResult().has_value());
    // The early success is reported by a message of its own, the other cases by the malformed
    // packet message.
    EXPECT_TRUE(log.Contains("Malformed autocal matches packet") ||
                log.Contains("Autocal reported success with"));
    autocal_.reset();
  }
}

TEST_F(AutocalTest, FailedSendReloadsTheAppAtMostEvery31Seconds) {
  host::ScopedProperty split("persist.vendor.pelorin.split_autocal", "true");
  AutoCalibration* autocal = Loaded();
  NirFrame frame = FrameOf(DrawSet());
  host::autocal::Fault fault;
  fault.command = 2;
  fault.send_result = -3;
  host::autocal::InjectFault(fault);
  // Injected twice because each failing run below uses up one; the third run then meets none.
  host::autocal::InjectFault(fault);

  // One second short of the interval, so the failure is logged but the application stays.
  now_ += std::chrono::seconds(30);
  {
    host::ScopedLogCapture log;
    EXPECT_FALSE(autocal->Start(&frame)->WaitForResult());
    EXPECT_TRUE(log.Contains("Error - send_cmd failed: -3"));
    EXPECT_TRUE(log.Contains("Not reloading TZ app. Last app start was 30seconds ago.\n"));
    EXPECT_EQ(1, host::trustzone::StartCount("autocal"));
  }
  // Exactly 31 seconds since the start, which already counts as long enough.
  now_ += std::chrono::seconds(1);
  {
    host::ScopedLogCapture log;
    EXPECT_FALSE(autocal->Start(&frame)->WaitForResult());
    EXPECT_FALSE(log.Contains("Not reloading TZ app"));
    EXPECT_EQ(2, host::trustzone::StartCount("autocal"));
    // The reload shuts the old application down before starting it a second time.
    EXPECT_EQ(1, host::trustzone::ShutdownCount("autocal"));
  }
  // The reloaded app calibrates again.
  EXPECT_TRUE(autocal->Start(&frame)->WaitForResult());
}

TEST_F(AutocalTest, SolverThatCannotFitFailsTheRunAsASend) {
  host::ScopedProperty split("persist.vendor.pelorin.split_autocal", "true");
  AutoCalibration* autocal = Loaded();
  // The packets themselves are well formed, so the solver is called and it is the solver that
  // refuses.
  host::autocal::SetMatchesOverride(ConsistentMatches(10));  // too few to fit
  NirFrame frame = FrameOf(DrawSet());
  host::ScopedLogCapture log;
  EXPECT_FALSE(autocal->Start(&frame)->WaitForResult());
  EXPECT_EQ(1, host::candrel::CallCount());
  // The solver's failure shares the message and the reload rule of a failed send; the clock has
  // not moved since loading, so no reload follows.
  EXPECT_TRUE(log.Contains("Error - send_cmd failed: -1"));
  EXPECT_TRUE(log.Contains("Not reloading TZ app"));
}

TEST_F(AutocalTest, SmudgeComparesTheValueAboveTheThreshold) {
  AutoCalibration* autocal = Loaded();
  NirFrame frame = FrameOf(DrawSet());
  struct Case {
    int32_t value;
    const char* threshold;
    bool smudged;
  };
  // A value equal to the threshold is no smudge. The last row uses a threshold above the int32
  // range, which would turn into -1 if it were cut to 32 bits and make the largest value count as
  // smudged.
  const Case cases[] = {
      {21600, "21600", false},
      {21601, "21600", true},
      {-5, "21600", false},
      {std::numeric_limits<int32_t>::max(), "4294967295", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    host::ScopedProperty threshold("vendor.pelorin.smudge_ux_threshold", c.threshold);
    host::autocal::Fault fault;
    fault.command = 1;
    fault.smudge_value = c.value;
    host::autocal::InjectFault(fault);
    EXPECT_EQ(c.smudged, autocal->IsSmudgeDetected(frame));
  }
  // The application's own measure: sharp images are clean, a smudged lens is not.
  EXPECT_FALSE(autocal->IsSmudgeDetected(frame));
  // Same dots, but blurred; no fault is pending now, so the application measures the images
  // itself.
  NirFrame blurred = FrameOf(DrawSet({0, 2}));
  EXPECT_TRUE(autocal->IsSmudgeDetected(blurred));
  // A run that fails measured nothing.
  host::autocal::Fault failed;
  failed.command = 1;
  failed.send_result = -1;
  host::autocal::InjectFault(failed);
  // The same blurred frame was found smudged just before, so a false here can come only from the
  // failed run.
  EXPECT_FALSE(autocal->IsSmudgeDetected(blurred));
  // Calibrations are reported for full runs only, not for smudge checks.
  EXPECT_EQ(0u, stats_->AtomCount());
}

TEST_F(AutocalTest, StashKeepsPayloadAndImages) {
  AutoCalibration* autocal = Loaded();
  host::NirImageSet set = DrawSet();
  // FrameOf takes the set over, so the comparison needs a copy made beforehand.
  const host::NirImageSet copy = set;
  NirFrame frame = FrameOf(std::move(set));
  host::ScopedLogCapture log;
  autocal->MaybeStashImages(frame);
  // The payload command has to arrive before the images.
  EXPECT_EQ((std::vector<uint64_t>{101, 102}), host::autocal::Commands());
  const host::autocal::Stash stash = host::autocal::GetStash();
  EXPECT_EQ(1, stash.bbox_count);
  EXPECT_EQ(kSecureAutocalBufferSize, stash.bbox.size());
  ASSERT_EQ(4u, stash.images.size());
  EXPECT_EQ(copy.dot_left, stash.images[0]);
  EXPECT_EQ(copy.flood_right, stash.images[3]);
  // Returns the buffer the run already allocated, so its descriptor must match the one in the log.
  const ion_info payload = autocal->GetSecureAutocalPayload();
  EXPECT_TRUE(host::ion::IsSecureBuffer(payload.data_fd));
  EXPECT_TRUE(log.Contains("Secure autocal payload bbox buffer: " + std::to_string(payload.data_fd)));
  EXPECT_EQ(0u, stats_->AtomCount());
}

TEST_F(AutocalTest, SecurePathHandsTheFramesOwnBuffers) {
  host::ScopedProperty secure("vendor.pelorin.use_secure_camera", "true");
  host::ScopedProperty split("persist.vendor.pelorin.split_autocal", "true");
  AutoCalibration* autocal = Loaded();
  NirFrame frame = FrameOf(DrawSet({2, 0}));
  // Counted once the frame exists, so its own descriptors are part of the base.
  const size_t fds_before = host::OpenDescriptorCount();
  auto run = autocal->Start(&frame);
  ASSERT_TRUE(run->WaitForResult());
  // A right image shifted by 2 turns the second camera the positive way, which shows that the
  // application really read the frame's buffers.
  EXPECT_GT(run->GetLatestCalibrationResult().extrinsics[1].rotation[0], 0.0);
  run.reset();
  // More descriptors would mean a leak; fewer would mean that the run closed buffers belonging to
  // the frame.
  EXPECT_EQ(fds_before, host::OpenDescriptorCount());
}

TEST_F(AutocalTest, ImagesThatCannotBeHandedOverFailWithoutACommand) {
  AutoCalibration* autocal = Loaded();
  NirFrame wrong_size;
  // 6400 bytes where 307200 are required.
  std::vector<uint8_t> small(640 * 10, 1);
  wrong_size.dot_left = ImageProxy(ImageProxy::ImageBuffer::CopyFromAndRotate(
      small.data(), 640, 10, ::intelligence::torvane::trust::bressin::RotationAngleDegrees::kDegrees0));
  NirFrame empty;  // no buffers at all
  // The two bad frames fail before any ION allocation, so this fault is still waiting when the
  // good frame's first image is copied.
  host::ion::FailNext(host::ion::Fault::kAllocFails);
  NirFrame good = FrameOf(DrawSet());
  for (const NirFrame* frame : {&wrong_size, &empty, &good}) {
    EXPECT_FALSE(autocal->Start(frame)->WaitForResult());
  }
  // All three must fail while the buffers are prepared, before the application hears of the run.
  EXPECT_TRUE(host::autocal::Commands().empty());
  host::ion::ClearFaults();
}

TEST_F(AutocalTest, NoFrameSendsZeroImagesWhichCannotCalibrate) {
  AutoCalibration* autocal = Loaded();
  host::ScopedLogCapture log;
  EXPECT_FALSE(autocal->Start(nullptr)->WaitForResult());
  // The run does reach the application, but the first stage finds nothing in blank images and ends
  // the series.
  EXPECT_EQ((std::vector<uint64_t>{2}), host::autocal::Commands());
  EXPECT_TRUE(log.Contains("TrustZone app reported 0 for command 0"));
}

TEST_F(AutocalTest, RunWithoutTheAppLogsAndFails) {
  // Built directly instead of through Loaded, so no application handle exists.
  autocal_ = std::make_unique<AutoCalibration>(Options());
  host::ScopedLogCapture log;
  NirFrame frame = FrameOf(DrawSet());
  EXPECT_FALSE(autocal_->Start(&frame)->WaitForResult());
  EXPECT_TRUE(log.Contains("Autocal not loaded yet! Missing call to LoadDependencies?\n"));
  EXPECT_TRUE(autocal_->factory_calibration_loaded());  // Start loads it
  // A failed run must read as no smudge here too.
  EXPECT_FALSE(autocal_->IsSmudgeDetected(frame));
}

TEST_F(AutocalTest, MissingFactoryFilesDependOnEnforcement) {
  AutoCalibration::Options options = Options();
  options.factory_calibration_path = dir_.File("absent.proto");
  {
    host::ScopedProperty enforced("persist.vendor.pelorin.require_calibration", "true");
    AutoCalibration autocal(options);
    host::ScopedLogCapture log;
    autocal.LoadFactoryCalibration();
    // Left unloaded, so a later call may still find the files.
    EXPECT_FALSE(autocal.factory_calibration_loaded());
    EXPECT_TRUE(log.Contains("Unable to load calibration from: " + dir_.File("absent.proto")));
    EXPECT_TRUE(log.Contains("Unable to load calibration from: " + dir_.File("fallback.proto")));
  }
  host::ScopedProperty optional("persist.vendor.pelorin.require_calibration", "false");
  AutoCalibration autocal(options);
  host::ScopedLogCapture log;
  autocal.LoadFactoryCalibration();
  EXPECT_TRUE(autocal.factory_calibration_loaded());
  EXPECT_TRUE(log.Contains("Calibration is not enforced, proceeding"));
  // Without enforcement the object goes on with a calibration of zeros and calls it loaded.
  const _calibration zero = {};
  EXPECT_EQ(0, memcmp(&zero, &autocal.factory_calibration(), sizeof(zero)));

  // The fallback file is read when the first is missing.
  options.fallback_factory_calibration_path = dir_.File("factory.proto");
  AutoCalibration fallback(options);
  fallback.LoadFactoryCalibration();
  EXPECT_DOUBLE_EQ(0.04, fallback.factory_calibration().extrinsics[1].translation[0]);
}

TEST_F(AutocalTest, FailedPayloadAllocationIsRetried) {
  AutoCalibration* autocal = Loaded();
  host::ion::FailNext(host::ion::Fault::kAllocFails);
  EXPECT_EQ(-1, autocal->GetSecureAutocalPayload().data_fd);
  const ion_info payload = autocal->GetSecureAutocalPayload();
  EXPECT_GE(payload.data_fd, 0);
  // The second success must return the buffer already held, not a new one.
  EXPECT_EQ(payload.data_fd, autocal->GetSecureAutocalPayload().data_fd);
}

TEST_F(AutocalTest, FailedShutdownDropsTheHandle) {
  AutoCalibration* autocal = Loaded();
  // Makes the next shutdown of this application fail with -9.
  host::trustzone::FailNextCall(host::trustzone::Call::kShutdownApp, -9, "autocal");
  host::ScopedLogCapture log;
  autocal->UnloadTrustZoneApp();
  EXPECT_TRUE(log.Contains("Failed to shutdown app:-9"));
  // The handle must go even though the shutdown failed, or LoadTrustZoneApp would take the
  // application for running and do nothing.
  EXPECT_FALSE(autocal->app_loaded());
  autocal->LoadTrustZoneApp();
  EXPECT_TRUE(autocal->app_loaded());
  EXPECT_EQ(2, host::trustzone::StartCount("autocal"));
  // The secure world still holds the stale start; it goes with the test's reset.
  host::trustzone::Reset();
}

TEST_F(AutocalTest, FailedResultWriteKeepsThePreviousFile) {
  AutoCalibration* autocal = Loaded();
  {
    std::ofstream previous(dir_.File("autocal.pb"), std::ios::binary);
    previous << "previous";
  }
  // A directory in the temporary file's place makes the write fail before the old result can be
  // replaced.
  ASSERT_EQ(0, mkdir(dir_.File("autocal.pb.tmp").c_str(), 0755));
  NirFrame frame = FrameOf(DrawSet());
  host::ScopedLogCapture log;
  // The invocation is a temporary and is destroyed at the end of this statement, so the failed
  // write has been logged by the next line. The run itself still counts as successful.
  ASSERT_TRUE(autocal->Start(&frame)->WaitForResult());
  EXPECT_TRUE(log.Contains("Couldn't save autocalibration to disk. errno="));
  std::ifstream in(dir_.File("autocal.pb"), std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ("previous", content);
}

using AutocalDeathTest = AutocalTest;

TEST_F(AutocalDeathTest, SecondStartOfARunningInvocationIsFatal) {
  // The object uses threads; this style runs the death test in a freshly executed process instead
  // of continuing from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  AutoCalibration* autocal = Loaded();
  NirFrame frame = FrameOf(DrawSet());
  // No wait lies between the two starts, so the thread pointer is still set whether or not the
  // first run has finished.
  EXPECT_DEATH(
      {
        auto run = autocal->Start(&frame);
        run->Start(kAutocalSmudge);
      },
      "Check failed: !thread_");
}

}  // namespace
}  // namespace face
}  // namespace biometrics
}  // namespace android
