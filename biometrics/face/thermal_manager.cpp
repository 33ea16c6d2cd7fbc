#define LOG_TAG "BiometricsFace@1.0"

#include "biometrics/face/thermal_manager.h"

#include "biometrics/face/debug/debug.h"

#include <android-base/logging.h>
#include <hidl/HidlSupport.h>
#include <utils/RefBase.h>

#include <algorithm>
#include <mutex>
#include <new>

namespace android {
namespace biometrics {
namespace face {

using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Void;
using ::android::hardware::thermal::V1_0::ThermalStatus;
using ::android::hardware::thermal::V1_0::ThermalStatusCode;
using ::android::hardware::thermal::V2_0::IThermal;
using ::android::hardware::thermal::V2_0::IThermalChangedCallback;
using ::android::hardware::thermal::V2_0::Temperature;
using ::android::hardware::thermal::V2_0::TemperatureType;
using ::android::hardware::thermal::V2_0::ThrottlingSeverity;
using ::android::hidl::base::V1_0::IBase;

// The lock and the flag outlive the manager for as long as the thermal service holds its
// callback or a death notice is on its way.
struct ThermalManager::SharedLock : public LightRefBase<SharedLock> {
  std::recursive_mutex mutex;
};

struct ThermalManager::SharedFlag : public LightRefBase<SharedFlag> {
  bool value = false;  // read and written under the shared lock
};

class ThermalManager::Callback : public IThermalChangedCallback {
 public:
  Callback(ThermalManager* manager, sp<SharedLock> lock, sp<SharedFlag> destroyed)
      : manager_(manager), lock_(std::move(lock)), destroyed_(std::move(destroyed)) {}

  Return<void> notifyThrottling(const Temperature& temperature) override {
    std::lock_guard<std::recursive_mutex> guard(lock_->mutex);
    // manager_ may dangle once the flag is set: check it before anything else.
    if (destroyed_->value) return Void();
    if (temperature.type != manager_->type_) return Void();
    manager_->temperatures_[temperature.name] = temperature;
    manager_->DumpThermalState();
    return Void();
  }

 private:
  ThermalManager* const manager_;
  const sp<SharedLock> lock_;
  const sp<SharedFlag> destroyed_;
};

class ThermalManager::DeathRecipient : public hidl_death_recipient {
 public:
  DeathRecipient(ThermalManager* manager, sp<SharedLock> lock, sp<SharedFlag> destroyed)
      : manager_(manager), lock_(std::move(lock)), destroyed_(std::move(destroyed)) {}

  void serviceDied(uint64_t /*cookie*/, const wp<IBase>& /*who*/) override {
    LOG(WARNING) << "thermal hal died";
    std::lock_guard<std::recursive_mutex> guard(lock_->mutex);
    if (destroyed_->value) return;
    manager_->ResetThermalState();
  }

 private:
  ThermalManager* const manager_;
  const sp<SharedLock> lock_;
  const sp<SharedFlag> destroyed_;
};

ThermalManager::ThermalManager(TemperatureType type) : type_(type) {
  lock_ = new (std::nothrow) SharedLock();
  CHECK(lock_);
  destroyed_ = new (std::nothrow) SharedFlag();
  CHECK(destroyed_);
  thermal_callback_ = new (std::nothrow) Callback(this, lock_, destroyed_);
  CHECK(thermal_callback_);
  death_receipient_ = new (std::nothrow) DeathRecipient(this, lock_, destroyed_);
  CHECK(death_receipient_);

  std::lock_guard<std::recursive_mutex> guard(lock_->mutex);
  thermal_ = IThermal::getService("default", /*getStub=*/false);
  if (thermal_ != nullptr) {
    InitializeService();
    UpdateTemperatures();
  }
  LOG(INFO) << "thermal manager: "
            << (thermal_ != nullptr ? "initialized" : "needs late initialization");
}

ThermalManager::~ThermalManager() {
  std::lock_guard<std::recursive_mutex> guard(lock_->mutex);
  if (thermal_ != nullptr) {
    if (callback_registered_) {
      Return<void> status = thermal_->unregisterThermalChangedCallback(thermal_callback_,
                                                                       [](const ThermalStatus&) {});
      if (!status.isOk()) {
        LOG(WARNING) << "failed to unregister thermal callback, thermal hal died?";
      }
    }
    if (death_recipient_linked_) {
      Return<bool> status = thermal_->unlinkToDeath(death_receipient_);
      if (!status.isOk()) LOG(WARNING) << "failed to unlink death receipient, thermal hal died?";
    }
  }
  destroyed_->value = true;
  // The guard goes before the members: the map and the references are freed without the lock,
  // which the callback and the recipient may still take.
}

uint32_t ThermalManager::GetThrottlingStatus(bool force_update) {
  Debug debug("GetThrottlingStatus");
  std::lock_guard<std::recursive_mutex> guard(lock_->mutex);
  bool reconnected = ReconnectDiedService();
  if (reconnected || force_update || !callback_registered_) UpdateTemperatures();
  uint32_t worst = static_cast<uint32_t>(ThrottlingSeverity::NONE);
  for (const auto& [name, temperature] : temperatures_) {
    worst = std::max(worst, static_cast<uint32_t>(temperature.throttlingStatus));
  }
  return worst;
}

void ThermalManager::InitializeService() {
  std::lock_guard<std::recursive_mutex> guard(lock_->mutex);
  if (thermal_ == nullptr) return;
  Return<void> registered = thermal_->registerThermalChangedCallback(
      thermal_callback_, /*filterType=*/true, type_, [this](const ThermalStatus& status) {
        if (status.code == ThermalStatusCode::SUCCESS) callback_registered_ = true;
      });
  if (!registered.isOk() || !callback_registered_) {
    LOG(ERROR) << "failed to register thermal changed callback!";
  }
  Return<bool> linked = thermal_->linkToDeath(death_receipient_, /*cookie=*/0);
  if (linked.isOk()) {
    death_recipient_linked_ = true;
  } else {
    LOG(ERROR) << "failed to link thermal death receipient!";
  }
}

bool ThermalManager::ReconnectDiedService() {
  std::lock_guard<std::recursive_mutex> guard(lock_->mutex);
  // Without a death notification a dead service only shows in a failed ping.
  if (thermal_ != nullptr && !death_recipient_linked_ && !thermal_->ping().isOk()) {
    ResetThermalState();
  }
  if (thermal_ != nullptr) return false;
  thermal_ = IThermal::getService("default", /*getStub=*/false);
  if (thermal_ == nullptr) {
    LOG(WARNING) << "failed to connect to thermal hal";
    return false;
  }
  InitializeService();
  return true;
}

void ThermalManager::ResetThermalState() {
  std::lock_guard<std::recursive_mutex> guard(lock_->mutex);
  // The service is gone: there is nothing to unregister or unlink.
  temperatures_.clear();
  callback_registered_ = false;
  death_recipient_linked_ = false;
  thermal_ = nullptr;
}

void ThermalManager::UpdateTemperatures() {
  std::lock_guard<std::recursive_mutex> guard(lock_->mutex);
  if (thermal_ == nullptr) return;
  // A failed call, like a failed status, keeps the previous values. Its status must still be
  // read: an unread failed return ends the process. A dead service is noticed by the death
  // notification or the next ping, not here.
  Return<void> status = thermal_->getCurrentTemperatures(
      /*filterType=*/true, type_,
      [this](const ThermalStatus& status, const hidl_vec<Temperature>& temperatures) {
        if (status.code != ThermalStatusCode::SUCCESS) return;
        size_t count = std::count_if(temperatures.begin(), temperatures.end(),
                                     [this](const Temperature& t) { return t.type == type_; });
        if (count != temperatures_.size()) temperatures_.clear();
        for (const Temperature& temperature : temperatures) {
          if (temperature.type == type_) temperatures_[temperature.name] = temperature;
        }
      });
  if (!status.isOk()) return;
}

void ThermalManager::DumpThermalState() {
  std::lock_guard<std::recursive_mutex> guard(lock_->mutex);
  LOG(INFO) << "thermal change callback: " << (callback_registered_ ? 1 : 0);
  LOG(INFO) << "death receipient: " << (death_recipient_linked_ ? 1 : 0);
  LOG(INFO) << "number of t-sensors: " << temperatures_.size();
  for (const auto& [name, temperature] : temperatures_) {
    LOG(INFO) << "t-sensor[" << name << "]: " << static_cast<int32_t>(temperature.type) << ", "
              << temperature.value << ", " << static_cast<uint32_t>(temperature.throttlingStatus);
  }
}

}  // namespace face
}  // namespace biometrics
}  // namespace android
