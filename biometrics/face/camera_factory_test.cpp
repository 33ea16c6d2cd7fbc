#include "biometrics/face/camera_factory.h"

#include <host/log_capture.h>
#include <host/properties.h>

#include <gtest/gtest.h>

#include "biometrics/face/hardware/logical_camera.h"
#include "biometrics/face/testing/fake_logical_camera.h"
#include "sim/camera/camera_rig.h"

namespace android {
namespace biometrics {
namespace face {
namespace {

class CameraFactoryTest : public ::testing::Test {
 protected:
  host::ScopedProperty insecure_{"vendor.pelorin.use_secure_camera", "false"};
  host::camera::ScopedCameraRig rig_;
  host::ScopedLogCapture log_;
};

TEST_F(CameraFactoryTest, MakesTheCameraTheBuildAllows) {
  struct Case {
    const char* build_type;  // null: unset
    bool use_fake;
    bool fake_made;
  };
  const Case cases[] = {
      {"userdebug", false, false}, {"userdebug", true, true}, {"eng", true, true},
      {"user", true, false},       {nullptr, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.build_type != nullptr ? c.build_type : "unset") + (c.use_fake ? " fake" : ""));
    host::ScopedProperty build("ro.build.type", c.build_type != nullptr ? c.build_type : "");
    // Removed after the scoped set, so the null row runs with the property absent rather than
    // present with a value.
    if (c.build_type == nullptr) host::RemoveSystemProperty("ro.build.type");
    PropertyBasedCameraFactory<LogicalCamera> factory(c.use_fake, "/data/sets");
    std::unique_ptr<NirCamera> camera = factory.Create();
    ASSERT_NE(camera, nullptr);
    const bool is_fake = dynamic_cast<testing::FakeLogicalCamera*>(camera.get()) != nullptr;
    EXPECT_EQ(is_fake, c.fake_made);
    // Holds for fake rows too, since the fake is also a LogicalCamera; only the cast above tells
    // them apart.
    EXPECT_NE(dynamic_cast<LogicalCamera*>(camera.get()), nullptr);
    EXPECT_EQ(log_.Contains("The FakeLogicalCamera is being used. Reading fake images from: /data/sets"),
              c.fake_made);
    // For user with the flag on, true && !false expects the refusal; userdebug with it off expects
    // silence.
    EXPECT_EQ(log_.Contains("The fake camera is not available on a user build; using the real camera."),
              c.use_fake && !c.fake_made);
    // The capture spans all rows: without this, the fake-camera line from the eng row would fail
    // the user row.
    log_.Clear();
  }
}

}  // namespace
}  // namespace face
}  // namespace biometrics
}  // namespace android
