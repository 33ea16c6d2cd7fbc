#pragma once

// Keymaster 4 support library: finds the keymaster 4.0 instances of the device and wraps each
// with its version information.

#include <android/hardware/keymaster/4.0/IKeymasterDevice.h>
#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <utils/StrongPointer.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace android {
namespace hardware {
namespace keymaster {
namespace V4_0 {

// Orders sharing parameters by seed, then nonce, both compared bytewise; the HMAC agreement
// concatenates the parameters of all keymasters in this order.
bool operator<(const HmacSharingParameters& a, const HmacSharingParameters& b);

namespace support {

// One keymaster instance: the connection and what the instance reported about itself.
class Keymaster {
 public:
  struct VersionResult {
    hidl_string keymasterName;
    hidl_string authorName;
    uint8_t majorVersion = 0;
    SecurityLevel securityLevel = SecurityLevel::SOFTWARE;
  };

  using KeymasterSet = std::vector<std::unique_ptr<Keymaster>>;

  Keymaster(const hidl_string& instanceName, sp<IKeymasterDevice> device, VersionResult version);
  Keymaster(const Keymaster&) = delete;
  Keymaster& operator=(const Keymaster&) = delete;

  const VersionResult& halVersion() const { return version_; }
  const hidl_string& descriptor() const { return descriptor_; }
  const hidl_string& instanceName() const { return instance_name_; }

  Return<void> verifyAuthorization(uint64_t challenge,
                                   const hidl_vec<KeyParameter>& parametersToVerify,
                                   const HardwareAuthToken& authToken,
                                   IKeymasterDevice::verifyAuthorization_cb _hidl_cb) {
    return device_->verifyAuthorization(challenge, parametersToVerify, authToken,
                                        std::move(_hidl_cb));
  }

  // Every keymaster 4.0 instance registered on the device that answers its hardware-info query,
  // ordered by instance name. Instances that are gone or do not answer are left out.
  static KeymasterSet enumerateAvailableDevices();

 private:
  const hidl_string descriptor_;
  const hidl_string instance_name_;
  const sp<IKeymasterDevice> device_;
  const VersionResult version_;
};

}  // namespace support
}  // namespace V4_0
}  // namespace keymaster
}  // namespace hardware
}  // namespace android
