#pragma once

// A stand-in for the platform thermal service (thermal 2.0). It holds a set of temperature
// sensors, keeps registered throttling callbacks and notifies them on a thread of its own, as
// the service's binder thread would. Tests register it with Start(), change sensors, push
// notifications, make calls fail, hold a call at a gate, and let the service die (Kill, or
// DieAfterNext for a death right after answering a call) and come back (Start again).
//
// A dying instance loses its registered callbacks and undelivered notifications, as a crashed
// process would; kill it through Kill() rather than host::hidl::KillService so that it does.

#include <android/hardware/thermal/2.0/IThermal.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace host {

class FakeThermal : public android::hardware::thermal::V2_0::IThermal {
 public:
  using IThermalChangedCallback = android::hardware::thermal::V2_0::IThermalChangedCallback;
  using Temperature = android::hardware::thermal::V2_0::Temperature;
  using TemperatureType = android::hardware::thermal::V2_0::TemperatureType;
  using ThermalStatus = android::hardware::thermal::V1_0::ThermalStatus;

  enum class Method { kGetCurrentTemperatures, kRegisterCallback, kUnregisterCallback, kPing };
  enum class Failure {
    kTransport,  // the call fails as if the reply never came back (no result callback)
    kStatus,     // the call answers ThermalStatusCode::FAILURE (ping: same as kTransport)
  };

  // Holds one call of a method until released.
  class Gate {
   public:
    // Blocks until the held call has arrived at the gate.
    void WaitUntilReached();
    void Release();

   private:
    friend class FakeThermal;
    void Pass();

    std::mutex mutex_;
    std::condition_variable cv_;
    bool reached_ = false;
    bool released_ = false;
  };

  explicit FakeThermal(std::string instance = "default");
  ~FakeThermal() override;

  // IThermal.
  android::hardware::Return<void> getCurrentTemperatures(
      bool filterType, TemperatureType type, getCurrentTemperatures_cb _hidl_cb) override;
  android::hardware::Return<void> registerThermalChangedCallback(
      const android::sp<IThermalChangedCallback>& callback, bool filterType, TemperatureType type,
      registerThermalChangedCallback_cb _hidl_cb) override;
  android::hardware::Return<void> unregisterThermalChangedCallback(
      const android::sp<IThermalChangedCallback>& callback,
      unregisterThermalChangedCallback_cb _hidl_cb) override;
  android::hardware::Return<void> ping() override;

  // Control surface (any thread).
  // Registers the instance (again, after a death). False when the registry refused.
  bool Start();
  // The service dies: it forgets its callbacks and pending notifications, leaves the registry
  // and death recipients linked to it are told. False when it was not registered.
  bool Kill();

  // Adds a sensor or replaces the one of the same name; nobody is notified.
  void SetTemperature(const Temperature& temperature);
  void RemoveTemperature(const std::string& name);
  // Sets the sensor, then notifies every callback that follows its type (or all types); with
  // honour_filter false every callback, as a service that ignores the filters would.
  // Delivery is asynchronous; WaitForNotifications waits for it.
  void NotifyThrottling(const Temperature& temperature, bool honour_filter = true);
  // Blocks until every notification posted so far was delivered or dropped by a death.
  void WaitForNotifications();

  // The next `count` calls of `method` fail as `failure` says.
  void FailNext(Method method, Failure failure, int count = 1);
  // The instance dies right after answering the next call of `method`.
  void DieAfterNext(Method method);
  // The next call of `method` waits at the returned gate until it is released.
  std::shared_ptr<Gate> HoldNext(Method method);

  int CallCount(Method method) const;
  size_t CallbackCount() const;

 private:
  struct Registration {
    android::sp<IThermalChangedCallback> callback;
    bool filter_type;
    TemperatureType type;
  };
  struct Notification {
    android::sp<IThermalChangedCallback> callback;
    Temperature temperature;
  };
  struct Behaviour {
    bool fail = false;
    Failure failure = Failure::kTransport;
    bool die_after = false;
    std::shared_ptr<Gate> gate;
  };

  static bool Matches(bool filter_type, TemperatureType wanted, TemperatureType type) {
    return !filter_type || wanted == type;
  }
  // Counts the call and takes what was scripted for it; waits at a gate when one was set.
  Behaviour Enter(Method method);
  // Ends a call: the instance dies now when the behaviour says so.
  void Leave(const Behaviour& behaviour);
  void RunNotifier();

  const std::string instance_;

  mutable std::mutex mutex_;
  std::map<std::string, Temperature> temperatures_;
  std::vector<Registration> registrations_;
  std::map<Method, int> calls_;
  std::map<Method, std::deque<Failure>> failures_;
  std::map<Method, bool> die_after_;
  std::map<Method, std::shared_ptr<Gate>> gates_;

  std::condition_variable notify_cv_;
  std::condition_variable idle_cv_;
  std::deque<Notification> pending_;
  bool delivering_ = false;
  bool stop_ = false;
  std::thread notifier_;
};

}  // namespace host
