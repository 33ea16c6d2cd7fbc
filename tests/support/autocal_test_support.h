#pragma once

// Fixtures of the auto-calibration tests: a factory calibration file (the simulated device's
// rig), the application's image, an injectable clock, a statistics service and frames drawn by
// the image generator through the rig's true geometry.

#include <host/hidl.h>
#include <host/properties.h>
#include <host/temp_dir.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "biometrics/face/hardware/autocal.h"
#include "biometrics/face/hardware/stereo_calibration.h"
#include "sim/nir_images/nir_calibration.h"
#include "sim/nir_images/nir_image_ops.h"
#include "sim/nir_images/nir_images.h"
#include "sim/stats/fake_stats.h"
#include "sim/trustzone/autocal_app.h"
#include "sim/trustzone/trustzone.h"

namespace android {
namespace biometrics {
namespace face {
namespace testing_support {

// The factory calibration of the simulated device's rig.
inline _calibration FactoryCalibration() {
  return host::NirRigCalibrationRecord(host::DefaultNirStereoRig());
}

// The right camera of `rig` turned by a small rotation (radians about the left camera's axes):
// a camera that moved against its factory calibration.
inline host::NirStereoRig TurnedRig(double about_x, double about_z,
                                    host::NirStereoRig rig = host::DefaultNirStereoRig()) {
  rig.right_rotation.x += about_x;
  rig.right_rotation.z += about_z;
  return rig;
}

inline ImageProxy Proxy(std::vector<uint8_t> bytes) {
  return ImageProxy(ImageProxy::ImageBuffer::CopyFromAndRotate(
      bytes.data(), host::kNirImageWidth, host::kNirImageHeight,
      ::intelligence::torvane::trust::bressin::RotationAngleDegrees::kDegrees0));
}

struct FrameChange {
  int right_shift_y = 0;  // the right camera sees everything this many pixels lower
  int blur = 0;           // box blur radius of the flood images
  host::NirStereoRig rig = host::DefaultNirStereoRig();  // the rig's true geometry
};

inline host::NirImageSet DrawSet(const FrameChange& change = {}) {
  host::NirScene scene;
  host::NirImageSet set;
  EXPECT_TRUE(host::RenderNirImageSetThroughRig(scene, change.rig, &set));
  if (change.right_shift_y != 0) {
    host::ShiftNirImage(0, change.right_shift_y, 8, &set.dot_right);
    host::ShiftNirImage(0, change.right_shift_y, 10, &set.flood_right);
  }
  host::BlurNirImage(change.blur, &set.flood_left);
  host::BlurNirImage(change.blur, &set.flood_right);
  return set;
}

inline NirFrame FrameOf(host::NirImageSet set) {
  NirFrame frame;
  frame.dot_left = Proxy(std::move(set.dot_left));
  frame.dot_right = Proxy(std::move(set.dot_right));
  frame.flood_left = Proxy(std::move(set.flood_left));
  frame.flood_right = Proxy(std::move(set.flood_right));
  frame.status = NirFrame::kFrameSuccess;
  return frame;
}

class AutocalFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    host::hidl::Reset();
    host::trustzone::Reset();
    host::autocal::Reset();
    stats_ = new host::FakeStats();
    ASSERT_EQ(stats_->registerAsService("default"), OK);
    ASSERT_TRUE(host::trustzone::WriteAppImage(dir_.File("autocal.mbn"), "autocal", true));
    factory_ = FactoryCalibration();
    ASSERT_TRUE(StereoCalibration::FromCalibrationStruct(&factory_).WriteAsProto(
        dir_.File("factory.proto").c_str()));
    // What the service keeps of the file.
    auto loaded = StereoCalibration::LoadFromProto(dir_.File("factory.proto").c_str());
    ASSERT_TRUE(loaded.first);
    factory_ = loaded.second.AsCalibrationStruct();
  }
  void TearDown() override {
    autocal_.reset();
    EXPECT_EQ(0u, host::trustzone::OpenHandleCount());
    stats_.clear();
    host::hidl::Reset();
    host::trustzone::Reset();
    host::autocal::Reset();
  }

  AutoCalibration::Options Options() {
    AutoCalibration::Options options;
    options.factory_calibration_path = dir_.File("factory.proto");
    options.fallback_factory_calibration_path = dir_.File("fallback.proto");
    options.app_image_path = dir_.File("autocal.mbn");
    options.result_path = dir_.File("autocal.pb");
    options.now = [this] { return now_; };
    return options;
  }

  // An AutoCalibration loaded as the service loads it at start-up.
  AutoCalibration* Loaded() {
    autocal_ = std::make_unique<AutoCalibration>(Options());
    autocal_->LoadFactoryCalibration();
    autocal_->LoadTrustZoneApp();
    autocal_->LoadCandrel();
    EXPECT_TRUE(autocal_->app_loaded());
    return autocal_.get();
  }

  std::optional<_calibration> StoredResult() {
    auto loaded = StereoCalibration::LoadFromProto(dir_.File("autocal.pb").c_str());
    if (!loaded.first) return std::nullopt;
    return loaded.second.AsCalibrationStruct();
  }

  host::ScopedProperty secure_camera_{"vendor.pelorin.use_secure_camera", "false"};
  host::ScopedProperty fake_camera_{"vendor.pelorin.use_fake_camera", "false"};
  host::TemporaryDirectory dir_{"autocal"};
  std::chrono::steady_clock::time_point now_ =
      std::chrono::steady_clock::time_point(std::chrono::hours(1000));
  ::android::sp<host::FakeStats> stats_;
  _calibration factory_ = {};
  std::unique_ptr<AutoCalibration> autocal_;
};

}  // namespace testing_support
}  // namespace face
}  // namespace biometrics
}  // namespace android
