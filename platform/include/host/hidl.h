#pragma once

// Test control surface of the in-process HIDL service registry and RPC thread pools.
//
// Services are registered with their interface's registerAsService and found with getService /
// tryGetService, as on the device. Tests use this surface to make registrations fail, list the
// registry, kill a service (the death a crashing process would cause) and start afresh. A killed
// service is brought back by registering it again.

#include <android/hidl/base/1.0/IBase.h>
#include <utils/Errors.h>
#include <utils/StrongPointer.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace host {
namespace hidl {

// getService waits this long for a missing service unless told otherwise.
constexpr std::chrono::milliseconds kDefaultGetServiceTimeout{200};

// The next `count` registrations fail with `error`, registering nothing.
void FailNextRegistrations(int count = 1, android::status_t error = android::UNKNOWN_ERROR);

// Registered services as "<descriptor>/<instance>", sorted.
std::vector<std::string> ListServices();
bool IsRegistered(const std::string& descriptor, const std::string& instance = "default");

// Kills a registered service: it leaves the registry at once, calls through references obtained
// from the registry fail from then on with a transport error (DEAD_OBJECT) without reaching the
// object (a call already being served finishes), and every death recipient linked to it is told
// on the registry's notifier thread. The registry drops its reference to the object; a service
// with a dispatcher of its own loses that thread. False when nothing is registered there.
bool KillService(const std::string& descriptor, const std::string& instance = "default");

// Blocks until every death notification queued so far has been delivered.
void FlushDeathNotifications();

// Calls `listener` on the registering thread each time a service is registered as
// `descriptor`/`instance`, once the registration took effect (a service registered before the
// listener was added is not announced). The listener must not add or remove listeners. Returns
// the id RemoveRegistrationListener takes.
uint64_t AddRegistrationListener(const std::string& descriptor, const std::string& instance,
                                 std::function<void()> listener);
// Once this returns the listener is not running and is never called again; an unknown id (or
// one Reset dropped) is ignored.
void RemoveRegistrationListener(uint64_t id);

// How long getService waits for a service that is not registered.
void SetGetServiceTimeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds GetServiceTimeout();

// Ends every RPC pool as if its process exited: joinRpcThreadpool returns on the joined threads,
// the pools' own threads are joined, and the services those pools served die as by KillService.
void ShutdownRpcThreadpools();

// What setMinSchedulerPolicy recorded for a service; false when nothing was recorded for it.
bool GetMinSchedulerPolicy(const android::sp<android::hidl::base::V1_0::IBase>& service,
                           int* policy, int* priority);

// Forgets everything: every service (as dead, without death notifications), pending
// notifications, registration listeners, the failure hook, recorded policies and the time-out; stops and joins every
// thread the registry started. Calls through references obtained earlier fail afterwards.
void Reset();

}  // namespace hidl
}  // namespace host
