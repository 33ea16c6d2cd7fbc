#pragma once

// The service manager: the registry of named binder services.

#include <binder/IBinder.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>
#include <utils/StrongPointer.h>

#include <string>
#include <vector>

namespace android {

class IServiceManager : public virtual RefBase {
 public:
  // Waits for the service to be registered, a bounded time (about 5 s, configurable on the
  // host); null when it did not appear. Registered local objects are handed out as proxies.
  virtual sp<IBinder> getService(const std::string& name) const = 0;
  // As getService without waiting.
  virtual sp<IBinder> checkService(const std::string& name) const = 0;
  // Registers (or replaces) a service. BAD_VALUE for an empty name or a null binder.
  virtual status_t addService(const std::string& name, const sp<IBinder>& service,
                              bool allowIsolated = false) = 0;
  // Registered names, sorted.
  virtual std::vector<std::string> listServices() const = 0;

 protected:
  ~IServiceManager() override = default;
};

// The process's service manager; null when it cannot be reached.
sp<IServiceManager> defaultServiceManager();

}  // namespace android
