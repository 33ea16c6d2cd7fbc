/*
 * Changes a drawn grey image in place: each function computes its result from the original pixels
 * and returns without a change when the image is null or its size is not kNirImageSize.
 */
#include "sim/nir_images/nir_image_ops.h"

#include <algorithm>

#include "sim/nir_images/nir_images.h"

namespace host {

void BlurNirImage(int radius, std::vector<uint8_t>* image) {
  if (radius <= 0 || image == nullptr || image->size() != kNirImageSize) return;
  const int w = kNirImageWidth;
  const int h = kNirImageHeight;
  const int span = 2 * radius + 1;
  // Holds undivided row sums, so rounding happens once, after both passes. With radius 1 a pixel
  // gathers 9 values and (sum + 4) / 9 rounds to nearest: 14 gives 2.
  std::vector<int> rows(kNirImageSize);
  // Horizontal pass, then vertical, each a running sum over clamped neighbours.
  for (int y = 0; y < h; ++y) {
    const uint8_t* in = image->data() + static_cast<size_t>(y) * w;
    for (int x = 0; x < w; ++x) {
      int sum = 0;
      for (int k = -radius; k <= radius; ++k) sum += in[std::clamp(x + k, 0, w - 1)];
      rows[static_cast<size_t>(y) * w + x] = sum;
    }
  }
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int sum = 0;
      for (int k = -radius; k <= radius; ++k) {
        sum += rows[static_cast<size_t>(std::clamp(y + k, 0, h - 1)) * w + x];
      }
      (*image)[static_cast<size_t>(y) * w + x] =
          static_cast<uint8_t>((sum + span * span / 2) / (span * span));
    }
  }
}

void ShiftNirImage(int dx, int dy, uint8_t fill, std::vector<uint8_t>* image) {
  if (image == nullptr || image->size() != kNirImageSize) return;
  std::vector<uint8_t> out(kNirImageSize, fill);
  for (int y = 0; y < kNirImageHeight; ++y) {
    // Looks back from target to source: with dx = 3, column 10 reads column 7, while columns 0 to
    // 2 keep the fill.
    const int sy = y - dy;
    if (sy < 0 || sy >= kNirImageHeight) continue;
    for (int x = 0; x < kNirImageWidth; ++x) {
      const int sx = x - dx;
      if (sx < 0 || sx >= kNirImageWidth) continue;
      out[static_cast<size_t>(y) * kNirImageWidth + x] =
          (*image)[static_cast<size_t>(sy) * kNirImageWidth + sx];
    }
  }
  image->swap(out);
}

}  // namespace host
