// Serves the thermal calls from in-memory tables while a test scripts how each call behaves. Every
// served call first goes through Enter, which counts it, takes the failure, death or gate set for
// that method and waits at the gate; calls that answer normally finish in Leave, which may kill
// the instance. NotifyThrottling only queues work, and a single notifier thread running
// RunNotifier delivers it. The tables, the scripts and the queue share mutex_, which is released
// before a result callback, a gate wait or a client callback runs, so those may call back in.
#define LOG_TAG "sim_thermal"

#include "fake_thermal.h"

#include <android-base/logging.h>
#include <host/hidl.h>

#include <algorithm>
#include <utility>

namespace host {

using android::sp;
using android::hardware::hidl_vec;
using android::hardware::Return;
using android::hardware::Status;
using android::hardware::Void;
using android::hardware::thermal::V1_0::ThermalStatusCode;

namespace {

FakeThermal::ThermalStatus Failed(const char* message) {
  FakeThermal::ThermalStatus status;
  status.code = ThermalStatusCode::FAILURE;
  status.debugMessage = message;
  return status;
}

Return<void> TransportFailure() { return Status::fromStatusT(android::FAILED_TRANSACTION); }

}  // namespace

void FakeThermal::Gate::WaitUntilReached() {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return reached_; });
}

void FakeThermal::Gate::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  released_ = true;
  cv_.notify_all();
}

// Neither flag is ever reset, so a gate serves one call, and a Release that comes before the call
// lets it straight through. Both sides wait on the same cv_, hence notify_all and a predicate for
// each.
void FakeThermal::Gate::Pass() {
  std::unique_lock<std::mutex> lock(mutex_);
  reached_ = true;
  cv_.notify_all();
  cv_.wait(lock, [this] { return released_; });
}

// The thread starts in the body, once all members it uses are constructed.
FakeThermal::FakeThermal(std::string instance) : instance_(std::move(instance)) {
  notifier_ = std::thread([this] { RunNotifier(); });
}

FakeThermal::~FakeThermal() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under mutex_ so that the notifier cannot check its predicate, miss the change and then
    // sleep through the notify below.
    stop_ = true;
    pending_.clear();
  }
  notify_cv_.notify_all();
  idle_cv_.notify_all();
  // Notifications hold the callbacks only, never this object, so the last reference cannot
  // go away on the notifier thread.
  CHECK(notifier_.get_id() != std::this_thread::get_id());
  // A delivery in progress finishes first, so a client callback that does not return also blocks
  // destruction.
  notifier_.join();
}

// Takes the whole script for one call in a single locked step, so concurrent calls never share an
// entry. After FailNext(kPing, kTransport, 2), the first two pings fail and the third succeeds.
FakeThermal::Behaviour FakeThermal::Enter(Method method) {
  Behaviour behaviour;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_[method];
    auto& failures = failures_[method];
    if (!failures.empty()) {
      behaviour.fail = true;
      behaviour.failure = failures.front();
      failures.pop_front();
    }
    behaviour.die_after = std::exchange(die_after_[method], false);
    behaviour.gate = std::move(gates_[method]);
    gates_.erase(method);
  }
  // Waits without mutex_, otherwise a held call would block the control methods and all other
  // calls as well.
  if (behaviour.gate != nullptr) behaviour.gate->Pass();
  return behaviour;
}

// Runs after the result callback, so the caller has its answer before the service goes. Calls that
// end in a transport failure return without coming here.
void FakeThermal::Leave(const Behaviour& behaviour) {
  if (behaviour.die_after) Kill();
}

Return<void> FakeThermal::getCurrentTemperatures(bool filterType, TemperatureType type,
                                                 getCurrentTemperatures_cb _hidl_cb) {
  Behaviour behaviour = Enter(Method::kGetCurrentTemperatures);
  if (behaviour.fail && behaviour.failure == Failure::kTransport) return TransportFailure();
  ThermalStatus status;
  std::vector<Temperature> temperatures;
  if (behaviour.fail) {
    status = Failed("failed to read temperatures");
  } else {
    // Copies the matching sensors so that the result callback can run after the lock is gone. The
    // map keeps them ordered by name.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [name, temperature] : temperatures_) {
      if (Matches(filterType, type, temperature.type)) temperatures.push_back(temperature);
    }
  }
  _hidl_cb(status, temperatures);
  Leave(behaviour);
  return Void();
}

Return<void> FakeThermal::registerThermalChangedCallback(
    const sp<IThermalChangedCallback>& callback, bool filterType, TemperatureType type,
    registerThermalChangedCallback_cb _hidl_cb) {
  Behaviour behaviour = Enter(Method::kRegisterCallback);
  if (behaviour.fail && behaviour.failure == Failure::kTransport) return TransportFailure();
  ThermalStatus status;
  if (behaviour.fail) {
    status = Failed("failed to register callback");
  } else if (callback == nullptr) {
    status = Failed("Invalid nullptr callback");
  } else {
    std::lock_guard<std::mutex> lock(mutex_);
    // Callbacks are compared by pointer. Keeping one entry per object means one notification per
    // change, however often it was registered.
    auto it = std::find_if(registrations_.begin(), registrations_.end(),
                           [&](const Registration& r) { return r.callback == callback; });
    // Registering a callback again only changes what it follows.
    if (it != registrations_.end()) {
      it->filter_type = filterType;
      it->type = type;
    } else {
      registrations_.push_back(Registration{callback, filterType, type});
    }
  }
  _hidl_cb(status);
  Leave(behaviour);
  return Void();
}

Return<void> FakeThermal::unregisterThermalChangedCallback(
    const sp<IThermalChangedCallback>& callback, unregisterThermalChangedCallback_cb _hidl_cb) {
  Behaviour behaviour = Enter(Method::kUnregisterCallback);
  if (behaviour.fail && behaviour.failure == Failure::kTransport) return TransportFailure();
  ThermalStatus status;
  sp<IThermalChangedCallback> removed;  // released outside the lock
  if (behaviour.fail) {
    status = Failed("failed to unregister callback");
  } else {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(registrations_.begin(), registrations_.end(),
                           [&](const Registration& r) { return r.callback == callback; });
    if (it == registrations_.end()) {
      status = Failed("callback not registered");
    } else {
      removed = std::move(it->callback);
      registrations_.erase(it);
    }
  }
  _hidl_cb(status);
  Leave(behaviour);
  return Void();
}

Return<void> FakeThermal::ping() {
  Behaviour behaviour = Enter(Method::kPing);
  if (behaviour.fail) return TransportFailure();
  Leave(behaviour);
  return Void();
}

// After Kill this brings back the same object: sensors, call counts and unused scripts are still
// there, but clients must register their callbacks again.
bool FakeThermal::Start() { return registerAsService(instance_) == android::OK; }

bool FakeThermal::Kill() {
  std::vector<Registration> registrations;
  std::deque<Notification> pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapping empties the lists under the lock while leaving the release of the callbacks for
    // later. A notification already taken by the notifier is in neither list and is still
    // delivered.
    registrations.swap(registrations_);
    pending.swap(pending_);
  }
  // The queue is now empty, so threads in WaitForNotifications have to check again.
  idle_cv_.notify_all();
  // The callbacks go before the registry is told, outside every lock of this object.
  registrations.clear();
  pending.clear();
  return host::hidl::KillService(descriptor, instance_);
}

void FakeThermal::SetTemperature(const Temperature& temperature) {
  std::lock_guard<std::mutex> lock(mutex_);
  temperatures_[temperature.name] = temperature;
}

void FakeThermal::RemoveTemperature(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  temperatures_.erase(name);
}

// The recipients are fixed here: a callback registered later misses this notification, and one
// unregistered later still gets it, because the queue entry holds its own reference.
void FakeThermal::NotifyThrottling(const Temperature& temperature, bool honour_filter) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    temperatures_[temperature.name] = temperature;
    for (const Registration& r : registrations_) {
      if (!honour_filter || Matches(r.filter_type, r.type, temperature.type)) {
        pending_.push_back(Notification{r.callback, temperature});
      }
    }
  }
  notify_cv_.notify_all();
}

void FakeThermal::WaitForNotifications() {
  std::unique_lock<std::mutex> lock(mutex_);
  // An empty queue is not enough, since the notifier removes an item before delivering it. Do not
  // call this from within notifyThrottling: delivering_ stays true until that callback returns.
  idle_cv_.wait(lock, [this] { return stop_ || (pending_.empty() && !delivering_); });
}

void FakeThermal::FailNext(Method method, Failure failure, int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Appends to failures still queued for the method; a count of zero or less adds nothing.
  for (int i = 0; i < count; ++i) failures_[method].push_back(failure);
}

void FakeThermal::DieAfterNext(Method method) {
  std::lock_guard<std::mutex> lock(mutex_);
  die_after_[method] = true;
}

std::shared_ptr<FakeThermal::Gate> FakeThermal::HoldNext(Method method) {
  auto gate = std::make_shared<Gate>();
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces a gate that no call has reached yet, and nothing will arrive at the replaced one.
  gates_[method] = gate;
  return gate;
}

// Includes calls that failed or are still held, as Enter counts before doing anything else.
int FakeThermal::CallCount(Method method) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = calls_.find(method);
  return it == calls_.end() ? 0 : it->second;
}

size_t FakeThermal::CallbackCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return registrations_.size();
}

void FakeThermal::RunNotifier() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    notify_cv_.wait(lock, [this] { return stop_ || !pending_.empty(); });
    if (stop_) return;
    Notification item = std::move(pending_.front());
    pending_.pop_front();
    // Set under the same lock as the pop, so no waiter sees an empty queue with this delivery
    // still to come.
    delivering_ = true;
    lock.unlock();
    // Delivered without this object's lock: the client may call back into the service.
    Return<void> status = item.callback->notifyThrottling(item.temperature);
    if (!status.isOk()) LOG(WARNING) << "notifyThrottling failed: " << status.description();
    // Drops the callback reference before locking again, since it may be the last one and its
    // destructor would then run under mutex_.
    item = Notification();
    lock.lock();
    delivering_ = false;
    if (pending_.empty()) idle_cv_.notify_all();
  }
}

}  // namespace host
