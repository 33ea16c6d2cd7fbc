#pragma once

// The thermal service's client callback android.hardware.thermal@2.0::IThermalChangedCallback.
// The service calls it on a thread of its own; it is not registered as a service.

#include <android/hardware/thermal/2.0/types.h>
#include <android/hidl/base/1.0/IBase.h>
#include <hidl/Status.h>

namespace android {
namespace hardware {
namespace thermal {
namespace V2_0 {

struct IThermalChangedCallback : public ::android::hidl::base::V1_0::IBase {
  static constexpr const char* descriptor = "android.hardware.thermal@2.0::IThermalChangedCallback";

  // A temperature of a followed type changed its throttling severity.
  virtual Return<void> notifyThrottling(const Temperature& temperature) = 0;

  Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) override {
    _hidl_cb(descriptor);
    return Void();
  }
};

}  // namespace V2_0
}  // namespace thermal
}  // namespace hardware
}  // namespace android
