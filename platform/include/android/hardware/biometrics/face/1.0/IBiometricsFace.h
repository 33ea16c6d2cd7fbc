/*
 * Defines the calls a client makes to a face unlock implementation and how it finds or registers
 * one. Answers take two routes: a Status or a result callback completes within the call, while
 * enrollment, authentication, removal and enumeration report later through the client callback
 * given to setCallback. That callback therefore has to be set before those operations are started.
 * The lookup functions and registerAsService share a service name, so both sides must use the same
 * one.
 */
#pragma once

// The face biometrics interface android.hardware.biometrics.face@1.0::IBiometricsFace.
//
// Methods that answer with a struct hand it to a result callback before they return, once.

#include <android/hardware/biometrics/face/1.0/IBiometricsFaceClientCallback.h>
#include <android/hardware/biometrics/face/1.0/types.h>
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
namespace biometrics {
namespace face {
namespace V1_0 {

struct IBiometricsFace : public ::android::hidl::base::V1_0::IBase {
  static constexpr const char* descriptor = "android.hardware.biometrics.face@1.0::IBiometricsFace";

  using setCallback_cb = std::function<void(const OptionalUint64& result)>;
  using generateChallenge_cb = std::function<void(const OptionalUint64& result)>;
  using getFeature_cb = std::function<void(const OptionalBool& result)>;
  using getAuthenticatorId_cb = std::function<void(const OptionalUint64& result)>;

  // clientCallback is a strong pointer, so an implementation that stores it keeps the object
  // alive. It is separate from _hidl_cb, which serves this one call.
  virtual ::android::hardware::Return<void> setCallback(
      const ::android::sp<IBiometricsFaceClientCallback>& clientCallback,
      setCallback_cb _hidl_cb) = 0;
  // Two outcomes are layered here: Return tells whether the call itself got through, and the
  // Status inside it tells whether the operation was accepted. Check the first before reading the
  // second.
  virtual ::android::hardware::Return<Status> setActiveUser(
      int32_t userId, const ::android::hardware::hidl_string& storePath) = 0;
  virtual ::android::hardware::Return<void> generateChallenge(uint32_t challengeTimeoutSec,
                                                              generateChallenge_cb _hidl_cb) = 0;
  // An OK status means only that enrollment has started; progress arrives through onEnrollResult.
  // `hat` is a serialized authentication token tied to the value from generateChallenge, so that
  // call comes first.
  virtual ::android::hardware::Return<Status> enroll(
      const ::android::hardware::hidl_vec<uint8_t>& hat, uint32_t timeoutSec,
      const ::android::hardware::hidl_vec<Feature>& disabledFeatures) = 0;
  virtual ::android::hardware::Return<Status> revokeChallenge() = 0;
  virtual ::android::hardware::Return<Status> setFeature(
      Feature feature, bool enabled, const ::android::hardware::hidl_vec<uint8_t>& hat,
      uint32_t faceId) = 0;
  virtual ::android::hardware::Return<void> getFeature(Feature feature, uint32_t faceId,
                                                       getFeature_cb _hidl_cb) = 0;
  virtual ::android::hardware::Return<void> getAuthenticatorId(getAuthenticatorId_cb _hidl_cb) = 0;
  // The cancelled operation still ends through the client callback, with an onError, so a client
  // should wait for it before treating the operation as over.
  virtual ::android::hardware::Return<Status> cancel() = 0;
  virtual ::android::hardware::Return<Status> enumerate() = 0;
  virtual ::android::hardware::Return<Status> remove(uint32_t faceId) = 0;
  // operationId is carried into the token given to onAuthenticated, which lets the token's
  // consumer match it to this request.
  virtual ::android::hardware::Return<Status> authenticate(uint64_t operationId) = 0;
  virtual ::android::hardware::Return<Status> userActivity() = 0;
  virtual ::android::hardware::Return<Status> resetLockout(
      const ::android::hardware::hidl_vec<uint8_t>& hat) = 0;

  ::android::hardware::Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) override {
    _hidl_cb(descriptor);
    return ::android::hardware::Void();
  }

  // The registered service, or null at once when none is registered.
  static ::android::sp<IBiometricsFace> tryGetService(const std::string& serviceName = "default",
                                                      bool getStub = false);
  // As tryGetService, but waits (a bounded, host-configured time) for the service to appear.
  static ::android::sp<IBiometricsFace> getService(const std::string& serviceName = "default",
                                                   bool getStub = false);
  ::android::status_t registerAsService(const std::string& serviceName = "default");
};

}  // namespace V1_0
}  // namespace face
}  // namespace biometrics
}  // namespace hardware
}  // namespace android
