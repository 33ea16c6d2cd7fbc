/*
 * Receives what a face operation produces after the call that started it has returned. An
 * operation may send several onAcquired messages about capture before its result or an onError
 * arrives. The deviceId and userId arguments tell the receiver whose result it is, except in
 * onLockoutChanged, which carries a duration alone.
 */
#pragma once

// The framework's callback of the face biometrics interface: results of the asynchronous
// operations of IBiometricsFace.

#include <android/hardware/biometrics/face/1.0/types.h>
#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlSupport.h>
#include <hidl/Status.h>

#include <cstdint>

namespace android {
namespace hardware {
namespace biometrics {
namespace face {
namespace V1_0 {

struct IBiometricsFaceClientCallback : public ::android::hidl::base::V1_0::IBase {
  static constexpr const char* descriptor =
      "android.hardware.biometrics.face@1.0::IBiometricsFaceClientCallback";

  // `remaining` counts down the steps still to do; enrollment is complete when it reaches 0.
  virtual ::android::hardware::Return<void> onEnrollResult(uint64_t deviceId, uint32_t faceId,
                                                           int32_t userId, uint32_t remaining) = 0;
  // A rejected face is reported here too, with a faceId of 0, so the call alone does not mean
  // success.
  virtual ::android::hardware::Return<void> onAuthenticated(
      uint64_t deviceId, uint32_t faceId, int32_t userId,
      const ::android::hardware::hidl_vec<uint8_t>& token) = 0;
  // vendorCode has meaning only when acquiredInfo is the vendor-specific value.
  virtual ::android::hardware::Return<void> onAcquired(uint64_t deviceId, int32_t userId,
                                                       FaceAcquiredInfo acquiredInfo,
                                                       int32_t vendorCode) = 0;
  virtual ::android::hardware::Return<void> onError(uint64_t deviceId, int32_t userId,
                                                    FaceError error, int32_t vendorCode) = 0;
  virtual ::android::hardware::Return<void> onRemoved(
      uint64_t deviceId, const ::android::hardware::hidl_vec<uint32_t>& removed,
      int32_t userId) = 0;
  virtual ::android::hardware::Return<void> onEnumerate(
      uint64_t deviceId, const ::android::hardware::hidl_vec<uint32_t>& faceIds,
      int32_t userId) = 0;
  // The duration is in milliseconds; 0 means that no lockout is in force.
  virtual ::android::hardware::Return<void> onLockoutChanged(uint64_t duration) = 0;

  ::android::hardware::Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) override {
    _hidl_cb(descriptor);
    return ::android::hardware::Void();
  }
};

}  // namespace V1_0
}  // namespace face
}  // namespace biometrics
}  // namespace hardware
}  // namespace android
