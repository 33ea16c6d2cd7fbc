#pragma once

// The link to the security chip and the check that it runs the firmware of the vendor image.

#include <kelm/sorvel_client.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace orbeck_provision {

// The header of one firmware slot of the chip image (little-endian, 2024 bytes), read whole.
struct SignedHeader {
  static constexpr size_t kSize = 2024;
  uint8_t bytes[kSize];

  uint32_t marker() const { return Word(0); }
  uint32_t version_major() const { return Word(860); }
  uint32_t version_minor() const { return Word(864); }
  uint32_t version_patch() const { return Word(868); }
  uint32_t magic1() const { return Word(1980); }
  uint32_t magic2() const { return Word(2016); }
  // The version tag: up to 32 bytes, ended by its first NUL.
  std::string version_tag() const;

 private:
  uint32_t Word(size_t offset) const {
    return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<uint32_t>(bytes[offset + 2]) << 16 |
           static_cast<uint32_t>(bytes[offset + 3]) << 24;
  }
};

constexpr off_t kRwAHeaderOffset = 16384;
constexpr uint32_t kHeaderMagic1 = 0xce112233;
constexpr uint32_t kHeaderMagic2 = 0xce445566;

// Where the firmware check looks; the device's defaults, changed by tests and the simulated
// device through the run's options.
struct FirmwareCheckSettings {
  std::string image_path = "/vendor/firmware/orbeck/ec.bin";
  std::chrono::milliseconds init_wait{30000};
};
FirmwareCheckSettings& CurrentFirmwareCheckSettings();

// Stores a new open client in `*client`; false (owner untouched) when the link is down.
bool ConnectToOrbeck(std::unique_ptr<kelm::SorvelClientInterface>* client);

// True when the chip's firmware version starts with the version of the image's RW_A header.
bool EnsureOrbeckIsUpdated(kelm::SorvelClientInterface& client);

}  // namespace orbeck_provision
