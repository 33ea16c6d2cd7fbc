#pragma once

// Test control surface of the in-process binder: the service manager's registry, deaths of
// served objects, and the binder threads.
//
// Killing an object stands for the death of the process that served it: calls through its
// proxies fail with DEAD_OBJECT from then on without reaching it (a call already being served
// finishes), and every death recipient linked to those proxies is told on a binder thread. An
// object is brought back by registering it again (addService or RestartService); proxies handed
// out before the death stay dead, as handles to a crashed process do.

#include <binder/IBinder.h>
#include <utils/StrongPointer.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace host {
namespace binder {

// getService waits this long for a missing service unless told otherwise (as on the device).
constexpr std::chrono::milliseconds kDefaultServiceWaitTimeout{5000};

// Forgets every registration and every killed service, makes the service manager reachable
// again and restores the default wait. Proxies handed out earlier keep working.
void ResetServiceManager();

// While false, defaultServiceManager() answers null.
void SetServiceManagerAvailable(bool available);

// How long getService waits for a service that is not registered.
void SetServiceWaitTimeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds ServiceWaitTimeout();

// Kills the local object registered as `name` and removes the registration; RestartService
// registers the same object again. False when no local object is registered under the name.
bool KillService(const std::string& name);
bool RestartService(const std::string& name);
// Kills a local object wherever it is used (a service or a callback passed in a parcel) and
// removes every registration of it. False for null or a proxy.
bool KillBinder(const android::sp<android::IBinder>& local);

// Blocks until a getService call is waiting for `name`; false when none started in `timeout`.
bool WaitForServiceLookup(const std::string& name, std::chrono::milliseconds timeout);

// Blocks until every death notification queued so far has been delivered. Not for binder
// threads (a recipient would wait for itself).
void FlushDeathNotifications();

// True on a binder thread (one that serves transactions and death notifications).
bool IsBinderThread();
// Binder threads started so far.
size_t BinderThreadCount();

}  // namespace binder
}  // namespace host
