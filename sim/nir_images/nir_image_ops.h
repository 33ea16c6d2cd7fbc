#pragma once

// Changes to drawn near-infrared images that model the optics: a smudged lens (blur) and a camera
// that moved against its calibration (the image displaced by whole pixels).

#include <cstdint>
#include <vector>

namespace host {

// Box blur of the given radius over a kNirImageWidth x kNirImageHeight image (edges clamped).
// Radius 0 leaves the image as it is.
void BlurNirImage(int radius, std::vector<uint8_t>* image);

// Moves the content by (dx, dy) pixels (positive: right and down); uncovered pixels take `fill`.
void ShiftNirImage(int dx, int dy, uint8_t fill, std::vector<uint8_t>* image);

}  // namespace host
