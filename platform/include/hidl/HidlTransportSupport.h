#pragma once

// RPC thread pool of the process and scheduling hints of served objects.
//
// On this host every process lives in one test process: a thread that configures a pool (and the
// threads the pool starts) is the serving side of every service it then registers; calls to those
// services through references from the service registry are queued to the pool and served by its
// threads while the caller blocks. A service registered on a thread without a pool gets a
// dispatcher thread of its own, like a process with one binder thread.

#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlSupport.h>
#include <utils/StrongPointer.h>

#include <cstddef>

namespace android {
namespace hardware {

// Sets up the calling thread's RPC pool: maxThreads threads in all, one of them the caller when
// callerWillJoin (it must then call joinRpcThreadpool to serve). A second call on a thread that
// already has a live pool is ignored with a warning.
void configureRpcThreadpool(size_t maxThreads, bool callerWillJoin);

// Serves incoming calls on the calling thread until the host stops the pools
// (host::hidl::ShutdownRpcThreadpools). Without an earlier configureRpcThreadpool on this thread,
// a pool of one thread (the caller) is set up first.
void joinRpcThreadpool();

// Records the lowest scheduling policy and priority the service's calls should run at (the host
// does not change thread scheduling). False, with nothing recorded, for a null service or a
// policy/priority pair the kernel would refuse.
bool setMinSchedulerPolicy(const sp<::android::hidl::base::V1_0::IBase>& service, int policy,
                           int priority);

}  // namespace hardware
}  // namespace android
