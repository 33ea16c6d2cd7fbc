#pragma once

// The base of every HIDL interface: liveness, dumps, descriptor and death notification.

#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <utils/RefBase.h>
#include <utils/StrongPointer.h>

#include <cstdint>
#include <functional>

namespace android {
namespace hidl {
namespace base {
namespace V1_0 {

struct IBase : virtual public ::android::RefBase {
  static constexpr const char* descriptor = "android.hidl.base@1.0::IBase";

  using interfaceDescriptor_cb = std::function<void(const ::android::hardware::hidl_string& descriptor)>;

  virtual ~IBase() = default;

  // True for a reference that reaches its object through the transport (a proxy).
  virtual bool isRemote() const { return false; }

  virtual ::android::hardware::Return<void> ping() { return ::android::hardware::Void(); }

  virtual ::android::hardware::Return<void> debug(
      const ::android::hardware::hidl_handle& /*fd*/,
      const ::android::hardware::hidl_vec<::android::hardware::hidl_string>& /*options*/) {
    return ::android::hardware::Void();
  }

  virtual ::android::hardware::Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) {
    _hidl_cb(descriptor);
    return ::android::hardware::Void();
  }

  // An object in this process never dies under its holder, so linking to it only accepts the
  // recipient; proxies override both to watch their service.
  virtual ::android::hardware::Return<bool> linkToDeath(
      const ::android::sp<::android::hardware::hidl_death_recipient>& recipient, uint64_t /*cookie*/) {
    return recipient != nullptr;
  }
  virtual ::android::hardware::Return<bool> unlinkToDeath(
      const ::android::sp<::android::hardware::hidl_death_recipient>& /*recipient*/) {
    return false;
  }
};

}  // namespace V1_0
}  // namespace base
}  // namespace hidl
}  // namespace android
