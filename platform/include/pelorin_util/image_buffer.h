#pragma once

// Image utility library: an owned 8-bit grey image with its rows back to back.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace intelligence {
namespace torvane {
namespace trust {
namespace bressin {

// A rotation in quarter turns, clockwise as the image is viewed; each value is its angle.
enum class RotationAngleDegrees : int {
  kDegrees0 = 0,
  kDegrees90 = 90,
  kDegrees180 = 180,
  kDegrees270 = 270,
};

// Owns the pixels of one 8-bit grey image: Width() * Height() bytes, one per pixel, rows of
// Width() bytes back to back, no padding. Move-only; a moved-from buffer is empty.
class ImageBuffer {
 public:
  ImageBuffer() = default;
  ImageBuffer(ImageBuffer&& other) noexcept;
  ImageBuffer& operator=(ImageBuffer&& other) noexcept;
  ImageBuffer(const ImageBuffer&) = delete;
  ImageBuffer& operator=(const ImageBuffer&) = delete;
  ~ImageBuffer() = default;

  // A copy of the `width` x `height` grey image at `data` (rows of `width` bytes), turned by
  // `angle`; a quarter turn swaps width and height. Empty when `data` is null, a dimension is 0,
  // the angle is not one of the four values or memory runs out. `data` is only read.
  static ImageBuffer CopyFromAndRotate(unsigned char* data, unsigned int width,
                                       unsigned int height, RotationAngleDegrees angle);

  bool empty() const { return size_ == 0; }
  unsigned int Width() const { return width_; }
  unsigned int Height() const { return height_; }
  size_t SizeInBytes() const { return size_; }
  // The pixels, or null when empty.
  const uint8_t* Data() const { return data_.get(); }

 private:
  std::unique_ptr<uint8_t[]> data_;
  unsigned int width_ = 0;
  unsigned int height_ = 0;
  size_t size_ = 0;
};

}  // namespace bressin
}  // namespace trust
}  // namespace torvane
}  // namespace intelligence
