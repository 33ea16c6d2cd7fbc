#pragma once

#include <string>

#include "biometrics/face/hardware/trustzone.h"

namespace android {
namespace biometrics {
namespace face {

// Keeps the two secure-camera trusted applications loaded while the secure camera is in use.
// Used from the operation thread only.
class SecCam {
 public:
  // Images from "/vendor/firmware"; starts the applications at once when the secure camera is
  // in use.
  SecCam();
  // Images from `image_directory`.
  explicit SecCam(std::string image_directory);
  ~SecCam();
  SecCam(const SecCam&) = delete;
  SecCam& operator=(const SecCam&) = delete;

  // True when both applications are loaded, starting what is missing.
  bool StartApp();
  void ShutdownApp();

 private:
  std::string image_directory_;
  bool started_ = false;
  bool qseecom_loaded_ = false;
  QSEEComAPI api_;
  QSEECom_handle* seccamdemo_handle_ = nullptr;
  QSEECom_handle* wexlomar_handle_ = nullptr;
  // Recorded only: no command is sent to either application.
  unsigned char* request_buffer_ = nullptr;
  unsigned char* response_buffer_ = nullptr;
};

}  // namespace face
}  // namespace biometrics
}  // namespace android
