#include <pelorin_util/image_buffer.h>

#include <algorithm>
#include <new>
#include <utility>

namespace intelligence {
namespace torvane {
namespace trust {
namespace bressin {

ImageBuffer::ImageBuffer(ImageBuffer&& other) noexcept
    : data_(std::move(other.data_)),
      width_(std::exchange(other.width_, 0u)),
      height_(std::exchange(other.height_, 0u)),
      size_(std::exchange(other.size_, size_t{0})) {}

ImageBuffer& ImageBuffer::operator=(ImageBuffer&& other) noexcept {
  if (this == &other) return *this;
  data_ = std::move(other.data_);
  width_ = std::exchange(other.width_, 0u);
  height_ = std::exchange(other.height_, 0u);
  size_ = std::exchange(other.size_, size_t{0});
  return *this;
}

ImageBuffer ImageBuffer::CopyFromAndRotate(unsigned char* data, unsigned int width,
                                           unsigned int height, RotationAngleDegrees angle) {
  ImageBuffer out;
  if (data == nullptr || width == 0 || height == 0) return out;
  const bool quarter =
      angle == RotationAngleDegrees::kDegrees90 || angle == RotationAngleDegrees::kDegrees270;
  if (!quarter && angle != RotationAngleDegrees::kDegrees0 &&
      angle != RotationAngleDegrees::kDegrees180) {
    return out;
  }
  // Both factors fit in 32 bits, so their product cannot overflow 64-bit size_t.
  const size_t w = width;
  const size_t h = height;
  const size_t size = w * h;
  std::unique_ptr<uint8_t[]> pixels(new (std::nothrow) uint8_t[size]);
  if (pixels == nullptr) return out;

  const uint8_t* src = data;
  uint8_t* dst = pixels.get();
  switch (angle) {
    case RotationAngleDegrees::kDegrees0:
      std::copy(src, src + size, dst);
      break;
    case RotationAngleDegrees::kDegrees180:
      for (size_t i = 0; i < size; ++i) dst[i] = src[size - 1 - i];
      break;
    case RotationAngleDegrees::kDegrees90:
      // Clockwise: the target is h wide; its row r is source column r read bottom up.
      for (size_t r = 0; r < w; ++r) {
        for (size_t c = 0; c < h; ++c) dst[r * h + c] = src[(h - 1 - c) * w + r];
      }
      break;
    case RotationAngleDegrees::kDegrees270:
      // Counter-clockwise: target row r is source column w - 1 - r read top down.
      for (size_t r = 0; r < w; ++r) {
        for (size_t c = 0; c < h; ++c) dst[r * h + c] = src[c * w + (w - 1 - r)];
      }
      break;
  }
  out.data_ = std::move(pixels);
  out.width_ = quarter ? height : width;
  out.height_ = quarter ? width : height;
  out.size_ = size;
  return out;
}

}  // namespace bressin
}  // namespace trust
}  // namespace torvane
}  // namespace intelligence
