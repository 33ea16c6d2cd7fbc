#pragma once

#include <memory>
#include <string>
#include <utility>

#include "biometrics/face/hardware/nir_camera.h"

namespace android {
namespace biometrics {
namespace face {

namespace camera_factory_internal {
// The fake logical camera over `path`, or null (logged) where fake cameras are not allowed.
std::unique_ptr<NirCamera> MakeFakeLogicalCamera(const std::string& path);
}  // namespace camera_factory_internal

// Makes the service's camera at start-up: the real camera, or the fake logical camera that
// serves stored image sets when the fake-camera property asks for it. Fake cameras are a test
// facility: on a user build the real camera is made instead, so that a property cannot put a
// stored face into the unlock path of a production phone.
template <typename Camera>
class PropertyBasedCameraFactory {
 public:
  PropertyBasedCameraFactory(bool use_fake_camera, std::string fake_camera_path)
      : use_fake_camera_(use_fake_camera), fake_camera_path_(std::move(fake_camera_path)) {}
  virtual ~PropertyBasedCameraFactory() = default;

  virtual std::unique_ptr<NirCamera> Create() {
    if (use_fake_camera_) {
      std::unique_ptr<NirCamera> fake = camera_factory_internal::MakeFakeLogicalCamera(fake_camera_path_);
      if (fake != nullptr) return fake;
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
