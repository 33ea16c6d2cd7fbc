/*
 * Defines the calls for creating and attesting keys, and for agreeing on the HMAC key with which
 * secure components check each other's tokens. Most answers pair an ErrorCode with a payload in
 * the result callback, while the returned Return reports only the transport. A caller thus checks
 * Return first, since without it the callback's variables may never have been set, and then the
 * ErrorCode before using the payload.
 */
#pragma once

// The keymaster interface android.hardware.keymaster@4.0::IKeymasterDevice. Results arrive in
// result callbacks, called once before the method returns; a call that fails at the transport
// level calls none.

#include <android/hardware/keymaster/4.0/types.h>
#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <utils/Errors.h>
#include <utils/StrongPointer.h>

#include <cstdint>
#include <functional>
#include <string>

namespace android {
namespace hardware {
namespace keymaster {
namespace V4_0 {

struct IKeymasterDevice : public ::android::hidl::base::V1_0::IBase {
  static constexpr const char* descriptor = "android.hardware.keymaster@4.0::IKeymasterDevice";

  using getHardwareInfo_cb =
      std::function<void(SecurityLevel securityLevel, const hidl_string& keymasterName,
                         const hidl_string& keymasterAuthorName)>;
  using getHmacSharingParameters_cb =
      std::function<void(ErrorCode error, const HmacSharingParameters& params)>;
  using computeSharedHmac_cb =
      std::function<void(ErrorCode error, const hidl_vec<uint8_t>& sharingCheck)>;
  using verifyAuthorization_cb =
      std::function<void(ErrorCode error, const VerificationToken& token)>;
  using generateKey_cb =
      std::function<void(ErrorCode error, const hidl_vec<uint8_t>& keyBlob,
                         const KeyCharacteristics& keyCharacteristics)>;
  using attestKey_cb =
      std::function<void(ErrorCode error, const hidl_vec<hidl_vec<uint8_t>>& certificateChain)>;

  // This answer has no ErrorCode, so a failure can show only in the returned Return.
  virtual Return<void> getHardwareInfo(getHardwareInfo_cb _hidl_cb) = 0;
  // First half of the key agreement: the parameters of every participant are collected, then the
  // full set goes to computeSharedHmac on each of them.
  virtual Return<void> getHmacSharingParameters(getHmacSharingParameters_cb _hidl_cb) = 0;
  // Every participant must get the same parameters in the same order, or the derived keys differ.
  // Equal sharingCheck values show that they agree.
  virtual Return<void> computeSharedHmac(const hidl_vec<HmacSharingParameters>& params,
                                         computeSharedHmac_cb _hidl_cb) = 0;
  // The challenge comes back inside the VerificationToken, so the caller can tie the answer to its
  // own request.
  virtual Return<void> verifyAuthorization(uint64_t challenge,
                                           const hidl_vec<KeyParameter>& parametersToVerify,
                                           const HardwareAuthToken& authToken,
                                           verifyAuthorization_cb _hidl_cb) = 0;
  virtual Return<void> generateKey(const hidl_vec<KeyParameter>& keyParams,
                                   generateKey_cb _hidl_cb) = 0;
  // keyToAttest is a key blob as handed out by generateKey, not raw key material.
  virtual Return<void> attestKey(const hidl_vec<uint8_t>& keyToAttest,
                                 const hidl_vec<KeyParameter>& attestParams,
                                 attestKey_cb _hidl_cb) = 0;

  Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) override {
    _hidl_cb(descriptor);
    return Void();
  }

  // The registered instance, or null at once when none is registered.
  static sp<IKeymasterDevice> tryGetService(const std::string& serviceName = "default",
                                            bool getStub = false);
  // As tryGetService, but waits (a bounded, host-configured time) for the instance to appear.
  static sp<IKeymasterDevice> getService(const std::string& serviceName = "default",
                                         bool getStub = false);
  // Makes this object the one that tryGetService and getService find under the same name; a
  // getService call already waiting can then succeed.
  status_t registerAsService(const std::string& serviceName = "default");
};

}  // namespace V4_0
}  // namespace keymaster
}  // namespace hardware
}  // namespace android
