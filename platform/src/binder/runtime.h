#pragma once

// Internals of the in-process binder shared by its sources.

#include <binder/Binder.h>
#include <binder/BpBinder.h>
#include <binder/IBinder.h>
#include <binder/Parcel.h>
#include <utils/Errors.h>
#include <utils/StrongPointer.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace android {
namespace binder_host {

// A local object as the other side sees it: the target of its proxy. Proxies keep the node, and
// the node keeps the object, as remote references keep a served object alive on the device.
struct Node {
  std::mutex mutex;
  sp<BBinder> local;  // cleared when the object dies
  bool dead = false;
  wp<BpBinder> proxy;
  // One-way calls to one object are served one after the other, in sending order.
  bool oneway_running = false;
  std::deque<std::function<void()>> oneway_queue;
};

struct NodeAccess {
  // The proxy of a local object, made (with its node) on first need.
  static sp<IBinder> ProxyFor(BBinder* local);
  // Marks the object dead and queues the death notices of its proxy.
  static void Kill(BBinder* local);
  // Lets a killed object be served again through new proxies.
  static void Revive(BBinder* local);
};

struct ParcelAccess {
  // A copy of `from` as the receiving side gets it: local objects arrive as proxies.
  static Parcel Deliver(const Parcel& from);
};

// Local objects become their proxy; proxies and null stay as they are.
sp<IBinder> ToRemote(const sp<IBinder>& binder);

// The binder threads. Two start with the first work; another joins whenever work is queued
// and no thread is idle (a thread serving a call may itself wait for a nested call), up to a
// bound. They are joined when the process exits; work still queued then is dropped.
class Dispatcher {
 public:
  static constexpr size_t kMinThreads = 2;
  static constexpr size_t kMaxThreads = 16;

  static Dispatcher& Get();

  // Runs `job` on a binder thread. A job dropped unrun (at exit) is destroyed all the same, so
  // clean-ups belong in what it captures.
  void Post(std::function<void()> job);
  // As Post, counted for FlushDeathNotices.
  void PostDeathNotice(std::function<void()> job);
  void FlushDeathNotices();
  void EnsureThreads(size_t count);
  size_t ThreadCount();
  static bool OnBinderThread();
  void Shutdown();

 private:
  Dispatcher() = default;
  void Loop();
  void SpawnLocked();

  std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable deaths_cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  size_t pending_deaths_ = 0;
  bool exit_hook_installed_ = false;
  bool stopping_ = false;
};

}  // namespace binder_host
}  // namespace android
