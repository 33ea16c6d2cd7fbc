// Builds the stored-image camera behind a build-type check, or returns null so that
// PropertyBasedCameraFactory::Create falls through to its Camera type.
#define LOG_TAG "BiometricsFace@1.0"

#include "biometrics/face/camera_factory.h"

#include <android-base/logging.h>

#include "biometrics/face/testing/fake_logical_camera.h"
#include "biometrics/face/util/system_props.h"

namespace android {
namespace biometrics {
namespace face {
namespace camera_factory_internal {

std::unique_ptr<NirCamera> MakeFakeLogicalCamera(const std::string& path) {
  // Checked before anything is constructed, so a refused request never opens the path; the factory
  // test expects an unset build type to be refused too.
  if (SystemProps::GetInstance()->IsUserBuild()) {
    LOG(ERROR) << "The fake camera is not available on a user build; using the real camera.";
    return nullptr;
  }
  LOG(ERROR) << "The FakeLogicalCamera is being used. Reading fake images from: " << path;
  auto camera = std::make_unique<testing::FakeLogicalCamera>();
  camera->Initialize(path);
  return camera;
}

}  // namespace camera_factory_internal
}  // namespace face
}  // namespace biometrics
}  // namespace android
