#include "firmware_image.h"

#include <android-base/file.h>
#include <android-base/stringprintf.h>

#include <algorithm>
#include <vector>

namespace host {
namespace orbeck {

namespace {
void Put32(std::vector<uint8_t>* out, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*out)[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}
}  // namespace

std::string FirmwareImage::VersionText() const {
  return android::base::StringPrintf("%d.%d.%d/%s", static_cast<int32_t>(major),
                                     static_cast<int32_t>(minor), static_cast<int32_t>(patch),
                                     tag.substr(0, 32).c_str());
}

bool WriteFirmwareImage(const std::string& path, const FirmwareImage& image) {
  std::vector<uint8_t> file(kRwAHeaderOffset + kSignedHeaderSize, 0x5A);
  const size_t h = kRwAHeaderOffset;
  Put32(&file, h + 0, image.marker);
  Put32(&file, h + 860, image.major);
  Put32(&file, h + 864, image.minor);
  Put32(&file, h + 868, image.patch);
  Put32(&file, h + 1980, image.magic1);
  std::fill(file.begin() + h + 1984, file.begin() + h + 2016, 0);
  std::copy_n(image.tag.begin(), std::min<size_t>(image.tag.size(), 32), file.begin() + h + 1984);
  Put32(&file, h + 2016, image.magic2);
  file.resize(image.file_size, 0x5A);
  return android::base::WriteStringToFile(std::string(file.begin(), file.end()), path);
}

}  // namespace orbeck
}  // namespace host
