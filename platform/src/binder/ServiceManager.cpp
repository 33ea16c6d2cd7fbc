// Holds the process-wide table of named services, the ProcessState singleton and the controls that
// drive both from tests. Lookups hand out proxies through ToRemote(), even though the table stores
// the objects as they were registered. One mutex guards the whole Registry, and one condition
// variable serves both lookups waiting for a service and tests waiting for a lookup. Killing moves
// an object from `services` to `killed`, and registering it again revives it. The registry's lock
// is released before binder code runs or displaced objects are destroyed.
#define LOG_TAG "ServiceManager"

#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>

#include <android-base/logging.h>
#include <host/binder.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include "runtime.h"

namespace android {
namespace {

struct Registry {
  std::mutex mutex;
  std::condition_variable cv;  // registrations and lookups that start waiting
  std::map<std::string, sp<IBinder>> services;
  std::map<std::string, sp<IBinder>> killed;
  // Number of getService() calls blocked per name. An entry is erased when it reaches zero, so its
  // mere presence means that someone is waiting.
  std::map<std::string, size_t> waiting;
  bool available = true;
  std::chrono::milliseconds wait_timeout = host::binder::kDefaultServiceWaitTimeout;
};

Registry& GetRegistry() {
  // Never destroyed: binder threads may look services up while the process exits.
  static Registry* registry = new Registry();
  return *registry;
}

class ServiceManager : public IServiceManager {
 public:
  // Blocks until the name is registered or the timeout passes, then gives null. The timeout is
  // read once at the start, so a later change does not affect a lookup already waiting.
  sp<IBinder> getService(const std::string& name) const override {
    Registry& r = GetRegistry();
    std::unique_lock<std::mutex> lock(r.mutex);
    auto found = r.services.find(name);
    if (found == r.services.end()) {
      const std::chrono::milliseconds timeout = r.wait_timeout;
      LOG(INFO) << "Waiting for service " << name << "...";
      ++r.waiting[name];
      // Wakes WaitForServiceLookup(), which watches the count just raised.
      r.cv.notify_all();
      r.cv.wait_for(lock, timeout, [&] { return r.services.count(name) != 0; });
      if (--r.waiting[name] == 0) r.waiting.erase(name);
      // Searched again because the wait gave up the lock and the table may have changed.
      found = r.services.find(name);
      if (found == r.services.end()) {
        LOG(WARNING) << "Service " << name << " did not appear within " << timeout.count()
                     << " ms";
        return nullptr;
      }
    }
    sp<IBinder> service = found->second;
    // Unlocked first because making a proxy takes the object's own locks.
    lock.unlock();
    return binder_host::ToRemote(service);
  }

  sp<IBinder> checkService(const std::string& name) const override {
    Registry& r = GetRegistry();
    sp<IBinder> service;
    {
      std::lock_guard<std::mutex> lock(r.mutex);
      auto found = r.services.find(name);
      if (found != r.services.end()) service = found->second;
    }
    return binder_host::ToRemote(service);
  }

  // Replaces an earlier service of the same name without an error. The object is revived before it
  // enters the table, so a lookup woken by the registration gets a live proxy.
  status_t addService(const std::string& name, const sp<IBinder>& service,
                      bool /*allowIsolated*/) override {
    if (name.empty() || service == nullptr) return BAD_VALUE;
    // Registering a killed object again is its restart.
    if (BBinder* local = service->localBinder()) binder_host::NodeAccess::Revive(local);
    Registry& r = GetRegistry();
    // These take over the displaced references, so that a final release happens after the lock is
    // gone.
    sp<IBinder> replaced;
    sp<IBinder> forgotten;
    {
      std::lock_guard<std::mutex> lock(r.mutex);
      sp<IBinder>& slot = r.services[name];
      replaced = std::move(slot);
      slot = service;
      // A new registration ends the old kill record, so RestartService() cannot bring back the
      // earlier object over this one.
      auto killed = r.killed.find(name);
      if (killed != r.killed.end()) {
        forgotten = std::move(killed->second);
        r.killed.erase(killed);
      }
      r.cv.notify_all();
    }
    return OK;
  }

  std::vector<std::string> listServices() const override {
    Registry& r = GetRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::vector<std::string> names;
    for (const auto& entry : r.services) names.push_back(entry.first);
    return names;
  }
};

}  // namespace

// Gives null while the manager is switched off. The flag is checked here and not in the lookups,
// so a manager obtained earlier keeps working.
sp<IServiceManager> defaultServiceManager() {
  static sp<IServiceManager>* const manager = new sp<IServiceManager>(new ServiceManager());
  Registry& r = GetRegistry();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!r.available) return nullptr;
  }
  return *manager;
}

// --- ProcessState ---

namespace {

std::mutex& ProcessMutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

// Returns the pointer by reference so that initWithDriver() can fill it; callers hold
// ProcessMutex().
sp<ProcessState>*& ProcessSlot() {
  static sp<ProcessState>* process = nullptr;
  return process;
}

}  // namespace

ProcessState::ProcessState(std::string driver) : driver_(std::move(driver)) {}

sp<ProcessState> ProcessState::self() {
  {
    std::lock_guard<std::mutex> lock(ProcessMutex());
    if (ProcessSlot() != nullptr) return *ProcessSlot();
  }
  // The lock is released first because initWithDriver() takes the same mutex; it checks the slot
  // again in case another thread filled it meanwhile.
  return initWithDriver("/dev/binder");
}

sp<ProcessState> ProcessState::initWithDriver(const char* driver) {
  CHECK(driver != nullptr);
  std::lock_guard<std::mutex> lock(ProcessMutex());
  sp<ProcessState>*& slot = ProcessSlot();
  if (slot != nullptr) {
    // One process has one driver: asking for the same path again returns the existing object, a
    // different path aborts.
    CHECK((*slot)->driver_ == driver)
        << "binder already opened on " << (*slot)->driver_ << ", not " << driver;
    return *slot;
  }
  slot = new sp<ProcessState>(new ProcessState(driver));
  return *slot;
}

// Only the first call has an effect. The flag is set before the threads are requested, so
// isThreadPoolStarted() may be true slightly ahead of them.
void ProcessState::startThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_pool_started_) return;
    thread_pool_started_ = true;
  }
  binder_host::Dispatcher::Get().EnsureThreads(binder_host::Dispatcher::kMinThreads);
}

bool ProcessState::isThreadPoolStarted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return thread_pool_started_;
}

}  // namespace android

// --- Test control surface ---

namespace host {
namespace binder {

using android::IBinder;
using android::Registry;
using android::sp;

// Leaves the `waiting` counts alone, since blocked lookups still have to lower their own entries.
void ResetServiceManager() {
  Registry& r = android::GetRegistry();
  std::map<std::string, sp<IBinder>> services;
  std::map<std::string, sp<IBinder>> killed;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    services.swap(r.services);
    killed.swap(r.killed);
    r.available = true;
    r.wait_timeout = kDefaultServiceWaitTimeout;
  }
  // The objects may go away here, outside the registry's lock.
}

void SetServiceManagerAvailable(bool available) {
  Registry& r = android::GetRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.available = available;
}

void SetServiceWaitTimeout(std::chrono::milliseconds timeout) {
  Registry& r = android::GetRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.wait_timeout = timeout;
}

std::chrono::milliseconds ServiceWaitTimeout() {
  Registry& r = android::GetRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.wait_timeout;
}

// Accepts local objects and returns false for null or a proxy. An object registered under several
// names loses them all, and each goes to `killed` separately. The names leave the table before
// Kill() posts obituaries, so a recipient that looks the service up does not find the dead object.
bool KillBinder(const sp<IBinder>& local) {
  if (local == nullptr || local->localBinder() == nullptr) return false;
  Registry& r = android::GetRegistry();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto it = r.services.begin(); it != r.services.end();) {
      if (it->second == local) {
        r.killed[it->first] = local;
        it = r.services.erase(it);
      } else {
        ++it;
      }
    }
  }
  android::binder_host::NodeAccess::Kill(local->localBinder());
  return true;
}

bool KillService(const std::string& name) {
  Registry& r = android::GetRegistry();
  sp<IBinder> service;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    auto found = r.services.find(name);
    if (found == r.services.end() || found->second->localBinder() == nullptr) return false;
    service = found->second;
  }
  // KillBinder() takes the registry's lock itself, so it is called after the block above has
  // released it.
  return KillBinder(service);
}

// The kill record stays until addService() succeeds, so a restart refused because the manager is
// unavailable can be tried again. For an object killed under two names, the first restart revives
// it and the second only restores the other name.
bool RestartService(const std::string& name) {
  Registry& r = android::GetRegistry();
  sp<IBinder> service;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    auto found = r.killed.find(name);
    if (found == r.killed.end()) return false;
    service = found->second;
  }
  sp<android::IServiceManager> manager = android::defaultServiceManager();
  return manager != nullptr && manager->addService(name, service) == android::OK;
}

// Returns true at once if a lookup is already blocked on the name. A lookup that finds its service
// immediately is not counted and cannot satisfy this wait.
bool WaitForServiceLookup(const std::string& name, std::chrono::milliseconds timeout) {
  Registry& r = android::GetRegistry();
  std::unique_lock<std::mutex> lock(r.mutex);
  return r.cv.wait_for(lock, timeout, [&] { return r.waiting.count(name) != 0; });
}

void FlushDeathNotifications() { android::binder_host::Dispatcher::Get().FlushDeathNotices(); }

bool IsBinderThread() { return android::binder_host::Dispatcher::OnBinderThread(); }

size_t BinderThreadCount() { return android::binder_host::Dispatcher::Get().ThreadCount(); }

}  // namespace binder
}  // namespace host
