#pragma once

// Image utility library: 8-bit grey PNG files in and out.

#include <pelorin_util/image_buffer.h>

namespace intelligence {
namespace torvane {
namespace trust {
namespace bressin {

class ImageReaderExternal {
 public:
  // Reads the greyscale PNG file at `path` (bit depths 1 to 8; no colour, alpha or 16-bit
  // samples) into `out`, turned clockwise by `angle` degrees (any multiple of 90, negative ones
  // included). True when the whole image was read; otherwise `out` is left empty and the reason
  // is logged.
  static bool ReadPNG(const char* path, int angle, ImageBuffer* out);
};

class ImageWriterExternal {
 public:
  // Writes `image` as an 8-bit greyscale PNG file at `path`, replacing what was there. The two
  // trailing values are reserved and must be 0. True when the whole file was written; a failed
  // write leaves no partial file behind.
  static bool WritePNG(const char* path, const ImageBuffer& image, int reserved0, int reserved1);
};

}  // namespace bressin
}  // namespace trust
}  // namespace torvane
}  // namespace intelligence
