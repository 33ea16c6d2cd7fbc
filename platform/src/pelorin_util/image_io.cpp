#define LOG_TAG "pelorin-util"

#include <pelorin_util/image_io.h>

#include <android-base/logging.h>
#include <png.h>

#include <cstring>
#include <new>

namespace intelligence {
namespace torvane {
namespace trust {
namespace bressin {

namespace {

// Far beyond any camera frame; keeps a damaged or hostile header from asking for gigabytes.
constexpr uint64_t kMaxPixels = 64ull * 1024 * 1024;

// The angle as one of the four quarter turns; false for an angle that is not a multiple of 90.
bool NormaliseAngle(int angle, RotationAngleDegrees* out) {
  if (angle % 90 != 0) return false;
  int turned = angle % 360;
  if (turned < 0) turned += 360;
  *out = static_cast<RotationAngleDegrees>(turned);
  return true;
}

// Frees what libpng still holds for an image whatever state it is in.
struct ScopedPngImage {
  png_image image;
  ScopedPngImage() {
    std::memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
  }
  ~ScopedPngImage() { png_image_free(&image); }
  ScopedPngImage(const ScopedPngImage&) = delete;
  ScopedPngImage& operator=(const ScopedPngImage&) = delete;
};

}  // namespace

bool ImageReaderExternal::ReadPNG(const char* path, int angle, ImageBuffer* out) {
  if (out == nullptr) return false;
  *out = ImageBuffer();
  if (path == nullptr) return false;
  RotationAngleDegrees rotation;
  if (!NormaliseAngle(angle, &rotation)) {
    LOG(ERROR) << "Unsupported rotation angle " << angle << " for " << path;
    return false;
  }

  ScopedPngImage png;
  if (png_image_begin_read_from_file(&png.image, path) == 0) {
    LOG(ERROR) << "Cannot read PNG " << path << ": " << png.image.message;
    return false;
  }
  // Grey images of lower bit depths are expanded losslessly; anything that would need a colour,
  // alpha or 16-bit conversion is not a near-infrared frame.
  if (png.image.format != PNG_FORMAT_GRAY) {
    LOG(ERROR) << "Not an 8-bit greyscale PNG: " << path;
    return false;
  }
  const uint64_t pixels = uint64_t{png.image.width} * png.image.height;
  if (pixels == 0 || pixels > kMaxPixels) {
    LOG(ERROR) << "PNG " << path << " has unsupported dimensions " << png.image.width << "x"
               << png.image.height;
    return false;
  }
  std::unique_ptr<uint8_t[]> pixels_read(new (std::nothrow) uint8_t[pixels]);
  if (pixels_read == nullptr) {
    LOG(ERROR) << "Out of memory reading " << path;
    return false;
  }
  png.image.format = PNG_FORMAT_GRAY;
  if (png_image_finish_read(&png.image, nullptr, pixels_read.get(), 0, nullptr) == 0) {
    LOG(ERROR) << "Cannot decode PNG " << path << ": " << png.image.message;
    return false;
  }
  *out = ImageBuffer::CopyFromAndRotate(pixels_read.get(), png.image.width, png.image.height,
                                        rotation);
  if (out->empty()) {
    LOG(ERROR) << "Out of memory turning " << path;
    return false;
  }
  return true;
}

bool ImageWriterExternal::WritePNG(const char* path, const ImageBuffer& image, int reserved0,
                                   int reserved1) {
  if (path == nullptr || image.empty()) return false;
  if (reserved0 != 0 || reserved1 != 0) {
    LOG(ERROR) << "WritePNG: reserved arguments must be 0";
    return false;
  }
  ScopedPngImage png;
  png.image.width = image.Width();
  png.image.height = image.Height();
  png.image.format = PNG_FORMAT_GRAY;
  // libpng removes the file itself when writing fails after it was created.
  if (png_image_write_to_file(&png.image, path, 0, image.Data(), 0, nullptr) == 0) {
    LOG(ERROR) << "Cannot write PNG " << path << ": " << png.image.message;
    return false;
  }
  return true;
}

}  // namespace bressin
}  // namespace trust
}  // namespace torvane
}  // namespace intelligence
