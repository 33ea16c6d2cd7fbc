// Keymaster 4 support library: device enumeration over the in-process service registry.

#define LOG_TAG "keymaster_support"

#include <keymasterV4_0/Keymaster.h>

#include <android-base/logging.h>
#include <host/hidl.h>

#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <utility>

namespace android {
namespace hardware {
namespace keymaster {
namespace V4_0 {

// Orders by seed, then by nonce, byte by byte. A seed that is a prefix of the other sorts first,
// so an empty seed precedes all others; equal parameters are not less in either direction, as
// sorting needs.
bool operator<(const HmacSharingParameters& a, const HmacSharingParameters& b) {
  if (a.seed != b.seed) {
    return std::lexicographical_compare(a.seed.begin(), a.seed.end(), b.seed.begin(),
                                        b.seed.end());
  }
  return std::lexicographical_compare(a.nonce.begin(), a.nonce.end(), b.nonce.begin(),
                                      b.nonce.end());
}

namespace support {

Keymaster::Keymaster(const hidl_string& instanceName, sp<IKeymasterDevice> device,
                     VersionResult version)
    : descriptor_(IKeymasterDevice::descriptor),
      instance_name_(instanceName),
      device_(std::move(device)),
      version_(std::move(version)) {
  CHECK(device_ != nullptr);
}

// Builds a Keymaster for each instance that can be looked up and answers getHardwareInfo; the
// others are left out, so the set may be empty.
Keymaster::KeymasterSet Keymaster::enumerateAvailableDevices() {
  // The slash keeps out interfaces whose name merely begins with this descriptor, and lets substr
  // cut out exactly the instance name.
  const std::string prefix = std::string(IKeymasterDevice::descriptor) + "/";
  KeymasterSet devices;
  // The registry lists its services sorted, so instances come in the order of their names.
  for (const std::string& entry : host::hidl::ListServices()) {
    if (entry.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string instance = entry.substr(prefix.size());
    sp<IKeymasterDevice> device = IKeymasterDevice::tryGetService(instance);
    if (device == nullptr) continue;  // gone since it was listed

    // Stays empty if the service never runs the callback, which an OK status alone wouldn't show.
    std::optional<VersionResult> version;
    Return<void> status = device->getHardwareInfo(
        [&](SecurityLevel level, const hidl_string& name, const hidl_string& author) {
          version.emplace();
          version->keymasterName = name;
          version->authorName = author;
          // Fixed at 4, since this is the 4.0 interface and getHardwareInfo passes no version.
          version->majorVersion = 4;
          version->securityLevel = level;
        });
    if (!status.isOk() || !version.has_value()) {
      LOG(WARNING) << "Keymaster instance " << instance
                   << " did not report its hardware info: " << status.description();
      continue;
    }
    Keymaster* keymaster = new (std::nothrow) Keymaster(instance, device, std::move(*version));
    // The nothrow form returns null instead of throwing, so this check ends the process and logs
    // which instance it was for.
    CHECK(keymaster != nullptr) << "out of memory for keymaster " << instance;
    devices.emplace_back(keymaster);
  }
  return devices;
}

}  // namespace support
}  // namespace V4_0
}  // namespace keymaster
}  // namespace hardware
}  // namespace android
