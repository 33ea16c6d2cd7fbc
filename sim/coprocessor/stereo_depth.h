#pragma once

// How the simulated firmware measures the depth of a face: it reads the stereo geometry out of
// the 41 calibration words the client hands it (the co-processor's SOSCalibration layout), finds
// the projector dots on the face in both dot images, rectifies them with that geometry, matches
// them along the baseline and triangulates. A zero or wrong calibration gives no consistent
// matches or an implausible depth, as on a real co-processor.
//
// The words it reads (value = word / 2^n): 0-3 and 9-12 (n 21) camera 0 and 1 pixel scale and
// principal point, 4-8 and 13-17 (n 30) their distortion, 18-35 (n 30) the rectifying matrices,
// 36 the baseline term, 37-38 (n 16) camera 0's focal lengths.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/nir_images/nir_images.h"

namespace host {

class SosStereoGeometry {
 public:
  // Null when the words describe no usable rig (zero focal lengths or baseline, singular
  // matrices, non-finite values); `bytes` must hold 164 bytes.
  static std::optional<SosStereoGeometry> Decode(const std::vector<uint8_t>& bytes);

  // Rectified coordinates of a pixel of camera 0 or 1, in rectified pixels: along the baseline
  // and across it. False when the pixel's ray points away from the rectified view.
  bool Rectify(int camera, double u, double v, double* along, double* across) const;
  // Depth in metres of a rectified disparity (rectified pixels).
  double DepthOf(double disparity) const { return focal_ * baseline_ / disparity; }
  double baseline() const { return baseline_; }

 private:
  struct Camera {
    double scale_x = 0, scale_y = 0, cx = 0, cy = 0;
    double k1 = 0, k2 = 0, k3 = 0, p1 = 0, p2 = 0;
    std::array<double, 9> rectify{};  // rectified direction of (x, y, 1 / r^2) in pixel-scale units
    double r_squared = 0;
  };
  std::array<Camera, 2> cameras_;
  double focal_ = 0;     // rectified pixels per unit of tangent
  double baseline_ = 0;  // metres
};

struct FaceDepth {
  bool measured = false;   // enough dots agree on one depth
  double depth = 0;        // metres, when measured
  int face_dots = 0;       // dots found on the face in the left dot image
  int matched_dots = 0;    // of those, matched at the measured depth
};

// Matches the bright (face) dots of the two dot images through `geometry`.
FaceDepth MeasureFaceDepth(const SosStereoGeometry& geometry, const uint8_t* dot_left,
                           const uint8_t* dot_right, size_t image_size);

}  // namespace host
