// The thermal 2.0 interface on the in-process transport: its proxy, registration and lookup.

#include <android/hardware/thermal/2.0/IThermal.h>

#include <hidl/HostTransport.h>

#include <hidl/ResultSlot.h>

namespace android {
namespace hardware {
namespace thermal {
namespace V2_0 {

namespace {

using hal_internal::ResultSlot;
using V1_0::ThermalStatus;

// Callback references travel as they are: the service calls them directly, from its own
// threads.
class ThermalProxy : public details::HidlProxy<IThermal> {
 public:
  using HidlProxy::HidlProxy;

  // Filter and type pass through unchanged, and the status and list that the service reports land
  // in the slot. Call is an argument of Deliver and so finishes before Deliver runs; the slot
  // comes first because the lambda borrows it by reference.
  Return<void> getCurrentTemperatures(bool filterType, TemperatureType type,
                                      getCurrentTemperatures_cb _hidl_cb) override {
    ResultSlot<ThermalStatus, hidl_vec<Temperature>> slot("getCurrentTemperatures");
    return slot.Deliver(Call<void>([&](IThermal* s) {
                          return s->getCurrentTemperatures(filterType, type, slot.Callback());
                        }),
                        _hidl_cb);
  }
  // No wrapper is made for the callback, so the service sees the same object that the caller
  // holds. The slot has a single type because only a status comes back.
  Return<void> registerThermalChangedCallback(const sp<IThermalChangedCallback>& callback,
                                              bool filterType, TemperatureType type,
                                              registerThermalChangedCallback_cb _hidl_cb) override {
    ResultSlot<ThermalStatus> slot("registerThermalChangedCallback");
    return slot.Deliver(Call<void>([&](IThermal* s) {
                          return s->registerThermalChangedCallback(callback, filterType, type,
                                                                   slot.Callback());
                        }),
                        _hidl_cb);
  }
  // Passes the pointer on as registration does, so the service can match the two by identity.
  Return<void> unregisterThermalChangedCallback(
      const sp<IThermalChangedCallback>& callback,
      unregisterThermalChangedCallback_cb _hidl_cb) override {
    ResultSlot<ThermalStatus> slot("unregisterThermalChangedCallback");
    return slot.Deliver(Call<void>([&](IThermal* s) {
                          return s->unregisterThermalChangedCallback(callback, slot.Callback());
                        }),
                        _hidl_cb);
  }
};

}  // namespace

// Asks for the service without waiting, so callers must be ready for a null result.
sp<IThermal> IThermal::tryGetService(const std::string& serviceName, bool getStub) {
  return details::GetServiceAs<IThermal, ThermalProxy>(serviceName, /*wait=*/false, getStub);
}

// Differs from tryGetService only in asking to wait for the service.
sp<IThermal> IThermal::getService(const std::string& serviceName, bool getStub) {
  return details::GetServiceAs<IThermal, ThermalProxy>(serviceName, /*wait=*/true, getStub);
}

// Registers under the interface descriptor together with the name, so the name only has to tell
// apart instances of this interface.
status_t IThermal::registerAsService(const std::string& serviceName) {
  return details::RegisterService(descriptor, serviceName, this);
}

}  // namespace V2_0
}  // namespace thermal
}  // namespace hardware
}  // namespace android
