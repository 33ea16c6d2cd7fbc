// face_hal_service: the face biometrics hardware service.

#include "biometrics/face/service.h"

int main() {
  return android::biometrics::face::ServiceMain(
      [] { return android::sp<android::biometrics::face::BiometricsFace>(
               new android::biometrics::face::BiometricsFace()); });
}
