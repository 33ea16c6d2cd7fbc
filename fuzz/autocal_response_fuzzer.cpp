// The auto-calibration application's responses, through AutoCalibration's checks of the response
// record and of the feature-match packets. The input is the application's answers in order: each
// command takes the next bytes of the input as its response area, and the application answers
// zeros (a failure) once the input is used up.

#include <android-base/properties.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "biometrics/face/hardware/autocal.h"
#include "fuzz/fuzz_support.h"
#include "sim/trustzone/trustzone.h"

namespace {

const uint8_t* input = nullptr;
size_t input_left = 0;

class ScriptedApp : public host::trustzone::TrustedApp {
 public:
  int Command(const uint8_t* /*request*/, size_t /*request_size*/, uint8_t* response,
              size_t response_size, const host::trustzone::AppBuffer* /*buffers*/,
              size_t /*buffer_count*/) override {
    const size_t n = std::min(response_size, input_left);
    memset(response, 0, response_size);
    if (n > 0) memcpy(response, input, n);
    input += n;
    input_left -= n;
    return 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using android::biometrics::face::AutoCalibration;
  static AutoCalibration* const autocal = [] {
    fuzz::QuietLog();
    // The split pipeline is the one that fetches match packets.
    android::base::SetProperty("persist.vendor.pelorin.split_autocal", "true");
    host::trustzone::RegisterApp("autocal", [] { return std::make_unique<ScriptedApp>(); });
    AutoCalibration::Options options;
    const std::string& dir = fuzz::ScratchDir();
    if (!host::trustzone::WriteAppImage(dir + "/autocal.mbn", "autocal", true)) abort();
    options.factory_calibration_path = dir + "/factory.proto";
    options.fallback_factory_calibration_path = dir + "/fallback.proto";
    options.app_image_path = dir + "/autocal.mbn";
    options.result_path = dir + "/autocal.pb";
    auto* made = new AutoCalibration(options);
    made->LoadTrustZoneApp();
    if (!made->app_loaded()) abort();
    return made;
  }();
  input = data;
  input_left = size;
  auto run = autocal->Start(nullptr);
  run->WaitForResult();
  return 0;
}
