#pragma once

// The platform's statistics service android.frameworks.stats@1.0::IStats.

#include <android/frameworks/stats/1.0/types.h>
#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <utils/Errors.h>
#include <utils/StrongPointer.h>

#include <string>

namespace android {
namespace frameworks {
namespace stats {
namespace V1_0 {

struct IStats : public ::android::hidl::base::V1_0::IBase {
  static constexpr const char* descriptor = "android.frameworks.stats@1.0::IStats";

  virtual ::android::hardware::Return<void> reportVendorAtom(const VendorAtom& vendorAtom) = 0;

  ::android::hardware::Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) override {
    _hidl_cb(descriptor);
    return ::android::hardware::Void();
  }

  // The registered service, or null at once when none is registered.
  static ::android::sp<IStats> tryGetService(const std::string& serviceName = "default",
                                             bool getStub = false);
  // As tryGetService, but waits (a bounded, host-configured time) for the service to appear.
  static ::android::sp<IStats> getService(const std::string& serviceName = "default",
                                          bool getStub = false);
  ::android::status_t registerAsService(const std::string& serviceName = "default");
};

}  // namespace V1_0
}  // namespace stats
}  // namespace frameworks
}  // namespace android
