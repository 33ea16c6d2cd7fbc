#define LOG_TAG "BiometricsFace@1.0"

#include "biometrics/face/service.h"

#include <android-base/logging.h>
#include <hidl/HidlTransportSupport.h>
#include <sched.h>
#include <signal.h>

namespace android {
namespace biometrics {
namespace face {

int ServiceMain(const std::function<sp<BiometricsFace>()>& make_service) {
  LOG(INFO) << "BiometricsFace HAL is being started.";
  // A dump reader that closes its end early must not kill the service with SIGPIPE; the write
  // fails with EPIPE instead and the dump writers log it.
  signal(SIGPIPE, SIG_IGN);
  ::android::hardware::configureRpcThreadpool(1, true);
  sp<BiometricsFace> face = make_service();
  ::android::hardware::setMinSchedulerPolicy(face, SCHED_FIFO, 98);
  if (face->registerAsService("default") != ::android::OK) {
    LOG(ERROR) << "Error starting the BiometricsFace HAL.";
    return 1;
  }
  LOG(INFO) << "BiometricsFace HAL has started successfully.";
  ::android::hardware::joinRpcThreadpool();
  LOG(INFO) << "BiometricsFace HAL is terminating.";
  return 0;
}

}  // namespace face
}  // namespace biometrics
}  // namespace android
