#pragma once

#include <utils/StrongPointer.h>

#include <functional>

#include "biometrics/face/BiometricsFace.h"

namespace android {
namespace biometrics {
namespace face {

// The service program's entry: configures the RPC pool, registers the service made by
// `make_service` as "default" and serves on the calling thread. Returns the exit code. The
// program's main passes the default construction; the simulated device passes its own wiring.
int ServiceMain(const std::function<sp<BiometricsFace>()>& make_service);

}  // namespace face
}  // namespace biometrics
}  // namespace android
