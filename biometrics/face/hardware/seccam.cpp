// Loads two trusted applications through the QSEECom library and treats them as a pair: if either
// turns out to be gone, both are released and started again. `started_` is true only while both
// handles are held, and the request and response pointers are set only during that time. The
// library is loaded by the first start, kept across restarts and closed by the destructor.
#define LOG_TAG "BiometricsFace@1.0-Seccam"

#include "biometrics/face/hardware/seccam.h"

#include <android-base/logging.h>

#include <dlfcn.h>

#include <utility>

#include "biometrics/face/util/system_props.h"

namespace android {
namespace biometrics {
namespace face {

namespace {

constexpr char kDefaultImageDirectory[] = "/vendor/firmware";
constexpr char kWexlomarName[] = "wexlomar";
constexpr char kWexlomarImage[] = "wexlomar.mbn";
constexpr int kWexlomarBufferSize = 0;
constexpr char kSeccamdemoName[] = "seccamdemo64";
constexpr char kSeccamdemoImage[] = "seccamdemo64.mbn";
constexpr int kSeccamdemoBufferSize = 3096;
// Counted from the start of seccamdemo64's buffer; of the 3096 bytes requested for it, 1040 lie
// beyond this offset.
constexpr int kResponseOffset = 2056;

}  // namespace

SecCam::SecCam() : SecCam(kDefaultImageDirectory) {}

SecCam::SecCam(std::string image_directory) : image_directory_(std::move(image_directory)) {
  if (SystemProps::GetInstance()->ShouldUseSecureCamera()) StartApp();
}

SecCam::~SecCam() {
  // Must come before dlclose, since the shutdown calls go through function pointers taken from the
  // library.
  ShutdownApp();
  if (api_.handle != nullptr) dlclose(api_.handle);
}

bool SecCam::StartApp() {
  if (started_) {
    // An earlier start does not prove that the applications are still there, so both are looked up
    // by name on each call.
    if (CheckAppExistence(&api_, wexlomar_handle_, kWexlomarName) &&
        CheckAppExistence(&api_, seccamdemo_handle_, kSeccamdemoName)) {
      return true;
    }
    LOG(WARNING) << "secure apps were unloaded, reloading...";
    api_.shutdown_app(&seccamdemo_handle_);
    api_.shutdown_app(&wexlomar_handle_);
    seccamdemo_handle_ = nullptr;
    wexlomar_handle_ = nullptr;
    // Both point into the buffer reached through the handle just released, so they are dropped
    // with it.
    request_buffer_ = nullptr;
    response_buffer_ = nullptr;
    started_ = false;
  }
  if (!qseecom_loaded_) {
    if (!LoadQseeCom(&api_)) return false;
    qseecom_loaded_ = true;
  }
  const std::string wexlomar_path = image_directory_ + "/" + kWexlomarImage;
  int result = StartTrustZoneApp(&api_, &wexlomar_handle_, kWexlomarName, wexlomar_path.c_str(),
                                 kWexlomarBufferSize);
  if (result != 0) {
    LOG(ERROR) << "Unable to load wexlomar - " << result;
    // `started_` stays false and the library stays loaded, so the next call tries this application
    // again.
    return false;
  }
  const std::string seccamdemo_path = image_directory_ + "/" + kSeccamdemoImage;
  result = StartTrustZoneApp(&api_, &seccamdemo_handle_, kSeccamdemoName,
                             seccamdemo_path.c_str(), kSeccamdemoBufferSize);
  if (result != 0) {
    // Leave nothing half started, so that the next start tries both again.
    api_.shutdown_app(&wexlomar_handle_);
    wexlomar_handle_ = nullptr;
    seccamdemo_handle_ = nullptr;
    return false;
  }
  request_buffer_ = seccamdemo_handle_->ion_sbuffer;
  response_buffer_ = request_buffer_ + kResponseOffset;
  started_ = true;
  return true;
}

void SecCam::ShutdownApp() {
  // Makes a repeated shutdown do nothing, including the destructor's after an explicit one.
  if (!started_) return;
  api_.shutdown_app(&seccamdemo_handle_);
  api_.shutdown_app(&wexlomar_handle_);
  seccamdemo_handle_ = nullptr;
  wexlomar_handle_ = nullptr;
  request_buffer_ = nullptr;
  response_buffer_ = nullptr;
  started_ = false;
}

}  // namespace face
}  // namespace biometrics
}  // namespace android
