// A stereo calibration file (factory or auto-calibration), through the loader the service uses,
// and back out as the record it stores.

#include "biometrics/face/hardware/stereo_calibration.h"
#include "fuzz/fuzz_support.h"
#include "calibration/geometric_calibration.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzz::QuietLog(), fuzz::QuietProtobufLog(), true);
  (void)quiet;
  const std::string path = fuzz::ScratchDir() + "/calibration.pb";
  fuzz::WriteFile(path, data, size);
  const auto [loaded, calibration] =
      ::android::biometrics::face::StereoCalibration::LoadFromProto(path.c_str());
  if (loaded) {
    std::string bytes;
    calibration.AsGeometricCalibration().SerializeToString(&bytes);
  }
  return 0;
}
