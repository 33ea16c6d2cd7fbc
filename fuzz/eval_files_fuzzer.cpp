// The evaluation tool's per-set text files: the calibration values and the extra parameters. The
// first byte chooses the file; the rest is its content.

#include <sstream>

#include "fuzz/fuzz_support.h"
#include "tools/eval/eval_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string path = fuzz::ScratchDir() + "/set_file.txt";
  fuzz::WriteFile(path, data + 1, size - 1);
  std::ostringstream err;
  if (data[0] & 1) {
    bool use_for_enrollment = false;
    nimbra::pelorin::test::ParseExtraParamsFile(path, &use_for_enrollment, err);
  } else {
    ::android::biometrics::face::SOSCalibration calibration;
    nimbra::pelorin::test::ParseCalibrationFile(path, &calibration, err);
  }
  return 0;
}
