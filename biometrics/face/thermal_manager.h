#pragma once

#include <android/hardware/thermal/2.0/IThermal.h>
#include <android/hardware/thermal/2.0/types.h>
#include <utils/StrongPointer.h>

#include <cstdint>
#include <string>
#include <unordered_map>

namespace android {
namespace biometrics {
namespace face {

// Follows the temperatures of one type reported by the thermal service ("default") and answers
// the worst throttling severity among them.
//
// The manager registers a throttling callback and a death notification. When the thermal
// service dies it drops the connection (and the stored temperatures) and reconnects the next
// time it is asked. Without a service at construction it starts unconnected and connects later.
//
// One recursive mutex, shared with the callback and the death recipient, guards everything,
// calls into the thermal service included. The callback and the recipient keep their own shares
// of that mutex and of a "destroyed" flag, so a notification or death notice that arrives after
// the manager is gone finds the flag set and touches nothing else.
class ThermalManager {
 public:
  explicit ThermalManager(::android::hardware::thermal::V2_0::TemperatureType type);
  virtual ~ThermalManager();

  ThermalManager(const ThermalManager&) = delete;
  ThermalManager& operator=(const ThermalManager&) = delete;

  // The highest ThrottlingSeverity among the stored temperatures, NONE when there are none.
  // With force_update the temperatures are read afresh from the thermal service.
  uint32_t GetThrottlingStatus(bool force_update);

 private:
  class Callback;
  class DeathRecipient;
  struct SharedLock;
  struct SharedFlag;

  void InitializeService();
  bool ReconnectDiedService();
  void ResetThermalState();
  void UpdateTemperatures();
  void DumpThermalState();

  const ::android::hardware::thermal::V2_0::TemperatureType type_;
  sp<SharedLock> lock_;
  sp<SharedFlag> destroyed_;
  sp<::android::hardware::thermal::V2_0::IThermal> thermal_;
  sp<Callback> thermal_callback_;
  sp<DeathRecipient> death_receipient_;
  bool death_recipient_linked_ = false;
  bool callback_registered_ = false;
  std::unordered_map<std::string, ::android::hardware::thermal::V2_0::Temperature> temperatures_;
};

}  // namespace face
}  // namespace biometrics
}  // namespace android
