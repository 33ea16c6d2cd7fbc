#pragma once

// The chip firmware image on the vendor partition ("ec.bin"), as the simulation makes it: the
// RW_A slot's signed header at offset 16384 carries the version triple and tag.

#include <cstdint>
#include <string>

namespace host {
namespace orbeck {

constexpr size_t kRwAHeaderOffset = 16384;
constexpr size_t kSignedHeaderSize = 2024;

struct FirmwareImage {
  uint32_t marker = 0xFFFFFFFF;
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  std::string tag;  // at most 32 bytes; 32 bytes are written without a NUL
  uint32_t magic1 = 0xce112233;
  uint32_t magic2 = 0xce445566;
  // Bytes of the file; the header is cut short when this is below 16384 + 2024.
  size_t file_size = kRwAHeaderOffset + kSignedHeaderSize + 4096;

  // The text "%d.%d.%d/%s" of the header, which the firmware reports when running.
  std::string VersionText() const;
};

// False when the file cannot be written.
bool WriteFirmwareImage(const std::string& path, const FirmwareImage& image);

}  // namespace orbeck
}  // namespace host
