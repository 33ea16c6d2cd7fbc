#pragma once

#include <android-base/logging.h>

#include <memory>
#include <string>

#include "biometrics/face/hardware/nir_camera.h"
#include "biometrics/face/testing/fake_logical_camera.h"

namespace android {
namespace biometrics {
namespace face {

// Chooses the service's camera at start-up: the production camera, or the fake logical camera
// that serves stored images through the real capture pipeline.
template <typename Camera>
class PropertyBasedCameraFactory {
 public:
  PropertyBasedCameraFactory(bool use_fake_camera, std::string fake_camera_path)
      : use_fake_camera_(use_fake_camera), fake_camera_path_(std::move(fake_camera_path)) {}
  virtual ~PropertyBasedCameraFactory() {}

  virtual std::unique_ptr<NirCamera> Create() {
    if (use_fake_camera_) {
      LOG(ERROR) << "The FakeLogicalCamera is being used. Reading fake images from: "
                 << fake_camera_path_;
      auto camera = std::make_unique<testing::FakeLogicalCamera>();
      camera->Initialize(fake_camera_path_);
      return camera;
    }
    return std::make_unique<Camera>();
  }

 private:
  bool use_fake_camera_;
  std::string fake_camera_path_;
};

}  // namespace face
}  // namespace biometrics
}  // namespace android
