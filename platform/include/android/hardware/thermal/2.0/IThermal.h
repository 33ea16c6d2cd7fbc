#pragma once

// The thermal service android.hardware.thermal@2.0::IThermal. Results arrive in result
// callbacks, called once before the method returns; a call that fails at the transport level
// calls none.

#include <android/hardware/thermal/1.0/types.h>
#include <android/hardware/thermal/2.0/IThermalChangedCallback.h>
#include <android/hardware/thermal/2.0/types.h>
#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <utils/Errors.h>
#include <utils/StrongPointer.h>

#include <functional>
#include <string>

namespace android {
namespace hardware {
namespace thermal {
namespace V2_0 {

struct IThermal : public ::android::hidl::base::V1_0::IBase {
  static constexpr const char* descriptor = "android.hardware.thermal@2.0::IThermal";

  using getCurrentTemperatures_cb = std::function<void(const V1_0::ThermalStatus& status,
                                                       const hidl_vec<Temperature>& temperatures)>;
  using registerThermalChangedCallback_cb = std::function<void(const V1_0::ThermalStatus& status)>;
  using unregisterThermalChangedCallback_cb =
      std::function<void(const V1_0::ThermalStatus& status)>;

  // The current temperatures; with filterType only those of `type`.
  virtual Return<void> getCurrentTemperatures(bool filterType, TemperatureType type,
                                              getCurrentTemperatures_cb _hidl_cb) = 0;
  // From then on `callback` hears of throttling changes (of `type` only, with filterType).
  virtual Return<void> registerThermalChangedCallback(
      const sp<IThermalChangedCallback>& callback, bool filterType, TemperatureType type,
      registerThermalChangedCallback_cb _hidl_cb) = 0;
  virtual Return<void> unregisterThermalChangedCallback(
      const sp<IThermalChangedCallback>& callback,
      unregisterThermalChangedCallback_cb _hidl_cb) = 0;

  Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) override {
    _hidl_cb(descriptor);
    return Void();
  }

  // The registered instance, or null at once when none is registered.
  static sp<IThermal> tryGetService(const std::string& serviceName = "default",
                                    bool getStub = false);
  // As tryGetService, but waits (a bounded, host-configured time) for the instance to appear.
  static sp<IThermal> getService(const std::string& serviceName = "default", bool getStub = false);
  status_t registerAsService(const std::string& serviceName = "default");
};

}  // namespace V2_0
}  // namespace thermal
}  // namespace hardware
}  // namespace android
