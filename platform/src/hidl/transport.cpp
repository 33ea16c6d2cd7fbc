// The in-process service registry, serving contexts (RPC pools and per-service dispatchers),
// death notification and the test control surface.

#define LOG_TAG "hidl"

#include <hidl/HidlTransportSupport.h>
#include <hidl/HostTransport.h>
#include <host/hidl.h>

#include <android-base/logging.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace android {
namespace hardware {
namespace details {

using ::android::hidl::base::V1_0::IBase;

namespace {

// More threads than this in one pool is a configuration mistake on a host.
constexpr size_t kMaxPoolThreads = 64;

class ServingContext;

// The context that the current thread serves or, after configureRpcThreadpool, is set to serve.
// Register takes it as the new service's context, LookUp uses it to choose between the object and
// a node, and Transact uses it to recognise a call that is already on the serving side. It stays
// null on ordinary client threads.
thread_local std::shared_ptr<ServingContext> tls_context;

// Linux accepts thread names of at most 15 characters and refuses longer ones. The result is not
// checked, so an overlong name would silently have no effect; "hidl-dispatch" has 13.
void NameThread(const char* name) { pthread_setname_np(pthread_self(), name); }

Status DeadObject() { return Status::fromStatusT(DEAD_OBJECT); }

// One call handed from Transact to a serving thread. Both sides hold it through a shared_ptr, so
// the mutex and condition variable outlive whichever side finishes first. `body` points at the
// caller's own function object, which stays valid because the caller blocks until `done` is set.
struct PendingCall {
  std::shared_ptr<ServiceNode> node;
  const std::function<void(IBase*)>* body = nullptr;
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  // Meaningful once `done` is set: true when the body was run, false when the target was dead or
  // the context stopped first. Transact turns false into DEAD_OBJECT.
  bool ran = false;
};

// Ends the caller's wait in Transact. Both flags change under the mutex, so the waiter cannot see
// `done` without the matching `ran`. An accepted call must get here, from RunCall or from Stop, or
// its caller keeps waiting.
void Complete(PendingCall& call, bool ran) {
  std::lock_guard<std::mutex> lock(call.mutex);
  call.done = true;
  call.ran = ran;
  call.cv.notify_all();
}

// Serve needs this declaration; the definition has to follow ServiceNode, whose Target() it calls.
void RunCall(PendingCall& call);

// The threads that serve one "process": an RPC pool or a single service's dispatcher.
class ServingContext {
 public:
  // A pool may serve several services and outlives the death of one of them. A dispatcher is
  // started by Register and is stopped by KillNode along with its service.
  enum class Kind { kPool, kDispatcher };

  explicit ServingContext(Kind kind) : kind_(kind) {}

  Kind kind() const { return kind_; }

  bool stopped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
  }

  // False when the context no longer serves.
  bool Submit(std::shared_ptr<PendingCall> call) {
    {
      // The stop test and the push share a critical section that excludes Stop's swap. A call is
      // therefore either refused here or found later by a serving thread or by Stop; none can slip
      // in after the final sweep and leave its caller waiting.
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopped_) return false;
      queue_.push_back(std::move(call));
    }
    cv_.notify_one();
    return true;
  }

  // Serves queued calls on the calling thread until the context stops.
  void Serve() {
    for (;;) {
      std::shared_ptr<PendingCall> call;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
        // Stopping wins over queued work: once the flag is set no further call is taken, and Stop
        // itself completes what was left in the queue.
        if (stopped_) return;
        call = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs without the context's lock, so other threads of a pool can take calls meanwhile and
      // the service may submit to or stop this context from inside its call.
      RunCall(*call);
    }
  }

  // Serving threads return after their current call; calls still queued fail.
  void Stop() {
    // Filled under the lock but completed after it, so the context's mutex is not held while the
    // mutex of each dropped call is taken. Their callers wake up and see DEAD_OBJECT.
    std::deque<std::shared_ptr<PendingCall>> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
      dropped.swap(queue_);
    }
    cv_.notify_all();
    for (auto& call : dropped) Complete(*call, false);
  }

  // Keeps the thread for a later join through TakeThreads. A thread that came in through
  // joinRpcThreadpool is not stored here; it just returns to its caller when the context stops.
  void AddThread(std::thread thread) {
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.push_back(std::move(thread));
  }

  // Hands the threads to the caller, who must join or defer them, because destroying a joinable
  // std::thread terminates the process. A second call gets an empty vector, so two shutdowns
  // cannot join the same thread. The join belongs outside the lock, which a leaving thread still
  // needs in Serve.
  std::vector<std::thread> TakeThreads() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::thread> threads;
    threads.swap(threads_);
    return threads;
  }

 private:
  const Kind kind_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<PendingCall>> queue_;
  // Goes from false to true once and is not cleared again, so a thread that still refers to a
  // stopped context needs a new one before it can serve.
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

// One request to be told of a service's death. `owner` is only compared by address, to tell apart
// links that different callers made on the same node. The weak references keep a link from holding
// the recipient or `who` alive.
struct DeathLink {
  const void* owner;
  wp<hidl_death_recipient> recipient;
  uint64_t cookie;
  wp<IBase> who;
};

// What is left of a DeathLink once its node is dead; the owner mattered only for unlinking.
struct Notification {
  wp<hidl_death_recipient> recipient;
  uint64_t cookie;
  wp<IBase> who;
};

// Joins the thread, or hands it to the Runtime when it is the calling thread. Defined after
// Runtime for that reason.
void JoinOrDefer(std::thread thread);

// Delivers death notifications on a thread of its own, in the order they were posted.
class DeathNotifier {
 public:
  // Appends the whole batch under one lock, so its items stay together and in order. The thread is
  // started on demand, and an empty batch starts nothing.
  void Post(std::vector<Notification> items) {
    if (items.empty()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& item : items) queue_.push_back(std::move(item));
      if (!thread_.joinable()) {
        stop_ = false;
        thread_ = std::thread([this] { Run(); });
      }
    }
    cv_.notify_all();
  }

  // Waits until the queue is empty and no recipient is being called; `delivering_` covers the item
  // that has already left the queue. On the notifier's own thread it returns at once, since that
  // thread is inside a delivery and would be waiting for itself.
  void Flush() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) return;
    idle_cv_.wait(lock, [this] { return queue_.empty() && !delivering_; });
  }

  // Drops what is still queued and ends the thread (a later Post starts a new one).
  void Stop() {
    std::thread thread;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      queue_.clear();
      // Moving the handle out lets a later Post see that no thread is held and start a new one.
      // The join has to wait until the lock is released, as Run needs the mutex to see `stop_`.
      thread = std::move(thread_);
    }
    cv_.notify_all();
    // Clearing the queue may be just what a Flush was waiting for.
    idle_cv_.notify_all();
    if (thread.joinable()) JoinOrDefer(std::move(thread));
  }

 private:
  void Run() {
    NameThread("hidl-death");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      Notification item = std::move(queue_.front());
      queue_.pop_front();
      // Set before the lock is dropped, or Flush could see an empty queue and take a delivery in
      // progress for a finished one.
      delivering_ = true;
      lock.unlock();
      {
        // A recipient that has been destroyed by now is skipped; a live one is kept alive through
        // its callback. No lock is held here, so the callback may itself look up, register or kill
        // services.
        sp<hidl_death_recipient> recipient = item.recipient.promote();
        if (recipient != nullptr) recipient->serviceDied(item.cookie, item.who);
      }
      // Lets go of the weak references while still unlocked and before Flush can report that
      // delivery is over.
      item = Notification();
      lock.lock();
      delivering_ = false;
      if (queue_.empty()) idle_cv_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<Notification> queue_;
  bool stop_ = false;
  bool delivering_ = false;
  std::thread thread_;
};

// The policy last recorded for a service object. The raw address is for matching and the weak
// reference lets FindPolicy notice that the address now belongs to another object, without keeping
// the first one alive.
struct PolicyRecord {
  const IBase* service;
  wp<IBase> weak;
  int policy;
  int priority;
};

using Key = std::pair<std::string, std::string>;

}  // namespace

// One registration as its proxies see it: the object, the context that serves it and its death
// links. Death is final, as `dead_` is not cleared again; bringing a service back makes a new
// node, and old proxies stay dead. The public members are const and can be read without the lock.
class ServiceNode {
 public:
  ServiceNode(std::string descriptor, std::string instance, sp<IBase> service,
              std::shared_ptr<ServingContext> context)
      : descriptor(std::move(descriptor)),
        instance(std::move(instance)),
        context(std::move(context)),
        service_(std::move(service)) {}

  // The served object, or null once the service died.
  sp<IBase> Target() {
    std::lock_guard<std::mutex> lock(mutex_);
    return dead_ ? nullptr : service_;
  }

  bool dead() {
    std::lock_guard<std::mutex> lock(mutex_);
    return dead_;
  }

  // Marks the node dead; hands back the object and the links so the caller releases them
  // outside every lock.
  bool MarkDead(sp<IBase>* service, std::vector<DeathLink>* links) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first caller gets true and with it the duty to release and notify. A later or concurrent
    // one gets false and its outputs are left alone, so nobody is notified twice.
    if (dead_) return false;
    dead_ = true;
    *service = std::move(service_);
    service_ = nullptr;
    links->swap(links_);
    return true;
  }

  // The dead check comes first: a dead node answers with a DEAD_OBJECT error even for a null
  // recipient, while a live node answers a null recipient with a successful false. Linking the
  // same recipient twice keeps both links, and both are notified.
  Return<bool> Link(const void* owner, const sp<hidl_death_recipient>& recipient, uint64_t cookie,
                    const wp<IBase>& who) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (dead_) return Return<bool>(DeadObject());
    if (recipient == nullptr) return false;
    links_.push_back(DeathLink{owner, wp<hidl_death_recipient>(recipient), cookie, who});
    return true;
  }

  Return<bool> Unlink(const void* owner, const hidl_death_recipient* recipient) {
    std::vector<DeathLink> removed;  // released after the lock
    std::lock_guard<std::mutex> lock(mutex_);
    if (dead_) return Return<bool>(DeadObject());
    // Links to keep move to the front in their old order, which is also the order of notification;
    // matching ones, duplicates included, collect from `it` onwards. Recipients are compared by
    // address without being promoted.
    auto it = std::stable_partition(links_.begin(), links_.end(), [&](const DeathLink& link) {
      return !(link.owner == owner && link.recipient.unsafe_get() == recipient);
    });
    bool found = it != links_.end();
    std::move(it, links_.end(), std::back_inserter(removed));
    links_.erase(it, links_.end());
    return found;
  }

  // Drops the links one owner made and leaves those of others. On a dead node the list has already
  // been handed to MarkDead's caller, so nothing happens.
  void UnlinkOwner(const void* owner) {
    std::vector<DeathLink> removed;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::stable_partition(links_.begin(), links_.end(),
                                    [&](const DeathLink& link) { return link.owner != owner; });
    std::move(it, links_.end(), std::back_inserter(removed));
    links_.erase(it, links_.end());
  }

  const std::string descriptor;
  const std::string instance;
  const std::shared_ptr<ServingContext> context;

 private:
  std::mutex mutex_;
  bool dead_ = false;
  sp<IBase> service_;
  std::vector<DeathLink> links_;
};

namespace {

void RunCall(PendingCall& call) {
  // Takes a strong reference, so a concurrent kill cannot destroy the object while the body runs.
  // If the service died while the call was queued, the reference is null and the body is skipped.
  sp<IBase> target = call.node->Target();
  bool ran = false;
  if (target != nullptr) {
    (*call.body)(target.get());
    ran = true;
  }
  // Dropped before the caller is woken; otherwise this thread could still hold the object, or run
  // its destructor, after the caller has moved on.
  target.clear();
  Complete(call, ran);
}

// The registry of the whole process. `mutex_` guards its tables and is released before threads are
// joined or listeners are called, because those may need the registry themselves. Listeners have a
// mutex of their own.
class Runtime {
 public:
  static Runtime& Get();

  status_t Register(const std::string& descriptor, const std::string& instance,
                    const sp<IBase>& service);
  ServiceLookup LookUp(const std::string& descriptor, const std::string& instance, bool wait,
                       bool get_stub);
  void AddContext(const std::shared_ptr<ServingContext>& context);
  bool Kill(const std::string& descriptor, const std::string& instance);
  void ShutdownPools();
  void Reset(bool at_exit);
  void Defer(std::thread thread);

  void FailNext(int count, status_t error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A negative count switches the hook off, just as zero does.
    fail_count_ = std::max(count, 0);
    fail_error_ = error;
  }
  std::vector<std::string> List() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> names;
    // The map is ordered by key, so the list comes out sorted by descriptor and then by instance.
    for (const auto& [key, node] : services_) names.push_back(key.first + "/" + key.second);
    return names;
  }
  bool IsRegistered(const std::string& descriptor, const std::string& instance) {
    std::lock_guard<std::mutex> lock(mutex_);
    return services_.count(Key(descriptor, instance)) != 0;
  }
  void SetTimeout(std::chrono::milliseconds timeout) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A negative timeout becomes 0, with which a waiting lookup still checks the registry but
    // gives up at once.
    timeout_ = std::max(timeout, std::chrono::milliseconds(0));
  }
  std::chrono::milliseconds timeout() {
    std::lock_guard<std::mutex> lock(mutex_);
    return timeout_;
  }
  uint64_t AddListener(const std::string& descriptor, const std::string& instance,
                       std::function<void()> listener) {
    std::lock_guard<std::mutex> lock(listeners_mutex_);
    // Ids start at 1, and Reset does not restart the count, so an id from before a reset cannot
    // remove a listener added after it.
    const uint64_t id = ++last_listener_id_;
    listeners_.emplace(id, Listener{Key(descriptor, instance), std::move(listener)});
    return id;
  }
  void RemoveListener(uint64_t id) {
    std::function<void()> removed;  // destroyed outside the lock
    std::lock_guard<std::mutex> lock(listeners_mutex_);
    auto it = listeners_.find(id);
    if (it == listeners_.end()) return;
    removed = std::move(it->second.call);
    listeners_.erase(it);
  }
  // Calls the listeners of `key`, under their own lock (not the registry's) so that removing
  // one waits for its call.
  void Announce(const Key& key) {
    // Held during the callbacks, so a listener must not add or remove listeners or register a new
    // service on this thread: std::mutex is not recursive. Looking up services is fine, as that
    // takes the registry's mutex.
    std::lock_guard<std::mutex> lock(listeners_mutex_);
    for (const auto& [id, listener] : listeners_) {
      if (listener.key == key) listener.call();
    }
  }
  void RecordPolicy(const sp<IBase>& service, int policy, int priority);
  bool FindPolicy(const sp<IBase>& service, int* policy, int* priority);

  DeathNotifier& notifier() { return notifier_; }

  // Kills one node: dead, links notified (when asked), its own dispatcher ended.
  void KillNode(const std::shared_ptr<ServiceNode>& node, bool notify);

 private:
  Runtime() = default;
  void JoinDeferred();

  std::mutex mutex_;
  std::condition_variable registered_;
  std::map<Key, std::shared_ptr<ServiceNode>> services_;
  std::vector<std::shared_ptr<ServingContext>> contexts_;
  int fail_count_ = 0;
  status_t fail_error_ = UNKNOWN_ERROR;
  std::chrono::milliseconds timeout_ = host::hidl::kDefaultGetServiceTimeout;
  std::vector<PolicyRecord> policies_;
  // Threads that were asked to join themselves. Kill, ShutdownPools and Reset collect them later
  // through JoinDeferred.
  std::vector<std::thread> deferred_;
  // Set by the reset at process exit and not cleared again; from then on Register refuses and
  // lookups do not begin a wait.
  bool shut_down_ = false;
  struct Listener {
    Key key;
    std::function<void()> call;
  };
  std::mutex listeners_mutex_;
  std::map<uint64_t, Listener> listeners_;
  uint64_t last_listener_id_ = 0;
  // Objects still registered when the process exits; kept, as a process exit runs no
  // destructors of its services.
  std::vector<sp<IBase>> survivors_;
  DeathNotifier notifier_;
};

// Stops and joins the registry's threads when the process exits.
struct ExitReaper {
  ~ExitReaper() { Runtime::Get().Reset(/*at_exit=*/true); }
};

Runtime& Runtime::Get() {
  static Runtime* runtime = new Runtime();  // never destroyed: services may call in during exit
  // Being a function static, it arranges the exit reset on first use of the registry; a process
  // that never uses the registry has nothing to take down.
  static ExitReaper reaper;
  return *runtime;
}

void JoinOrDefer(std::thread thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    // A thread cannot join itself; it ends on its own and is joined later.
    Runtime::Get().Defer(std::move(thread));
    return;
  }
  thread.join();
}

void Runtime::Defer(std::thread thread) {
  std::lock_guard<std::mutex> lock(mutex_);
  deferred_.push_back(std::move(thread));
}

void Runtime::JoinDeferred() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    threads.swap(deferred_);
  }
  // The list was taken out first because joining under the mutex would block a thread that needs
  // it to finish. If the caller is itself in the list, JoinOrDefer puts it back for a later round.
  for (auto& thread : threads) JoinOrDefer(std::move(thread));
}

void Runtime::AddContext(const std::shared_ptr<ServingContext>& context) {
  std::lock_guard<std::mutex> lock(mutex_);
  contexts_.push_back(context);
}

// Starts the one thread that serves a service registered outside a pool, so calls queued there run
// one at a time. The lambda's copy keeps the context alive while it serves, and `tls_context` is
// set before serving so that calls made from inside the service count as local.
std::shared_ptr<ServingContext> StartDispatcher() {
  auto context = std::make_shared<ServingContext>(ServingContext::Kind::kDispatcher);
  context->AddThread(std::thread([context] {
    tls_context = context;
    NameThread("hidl-dispatch");
    context->Serve();
    tls_context.reset();
  }));
  return context;
}

status_t Runtime::Register(const std::string& descriptor, const std::string& instance,
                           const sp<IBase>& service) {
  if (service == nullptr || instance.empty()) {
    LOG(ERROR) << "Refusing to register " << descriptor << "/" << instance
               << (service == nullptr ? ": null service" : ": empty instance name");
    return BAD_VALUE;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shut_down_) return DEAD_OBJECT;
    // The hook is used up by requests that passed the argument check: with a count of 2, the next
    // two return the chosen error and the third goes on.
    if (fail_count_ > 0) {
      --fail_count_;
      LOG(ERROR) << "Registration of " << descriptor << "/" << instance
                 << " failed (host failure hook): " << statusToString(fail_error_);
      return fail_error_;
    }
    auto it = services_.find(Key(descriptor, instance));
    // Registering the same live object again under its name changes nothing and is not announced.
    // A different object goes on and replaces the entry.
    if (it != services_.end() && it->second->Target() == service) return OK;
  }

  // A thread with a live context passes it on to the service; otherwise the service gets a
  // dispatcher. That thread is started outside the lock, which is why `shut_down_` is tested a
  // second time below.
  std::shared_ptr<ServingContext> context = tls_context;
  bool own_dispatcher = context == nullptr || context->stopped();
  if (own_dispatcher) context = StartDispatcher();
  auto node = std::make_shared<ServiceNode>(descriptor, instance, service, context);
  bool registered = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!shut_down_) {
      if (own_dispatcher) contexts_.push_back(context);
      // A node that is replaced keeps serving the proxies already made for it.
      services_[Key(descriptor, instance)] = node;
      // Wakes all waiters, since they may be waiting for different names; LookUp then checks for
      // its own.
      registered_.notify_all();
      LOG(DEBUG) << "Registered " << descriptor << "/" << instance;
      registered = true;
    }
  }
  if (registered) {
    // Comes after the entry is in the map and the mutex is free, so a listener can already look
    // the service up.
    Announce(Key(descriptor, instance));
    return OK;
  }
  // The process is exiting.
  if (own_dispatcher) {
    // This dispatcher was not added to `contexts_`, so no reset would find it; it has to be ended
    // here.
    context->Stop();
    for (auto& thread : context->TakeThreads()) JoinOrDefer(std::move(thread));
  }
  return DEAD_OBJECT;
}

ServiceLookup Runtime::LookUp(const std::string& descriptor, const std::string& instance,
                              bool wait, bool get_stub) {
  std::shared_ptr<ServiceNode> node;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Computed once, so wake-ups for other names do not lengthen the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout_;
    for (;;) {
      auto it = services_.find(Key(descriptor, instance));
      if (it != services_.end()) {
        node = it->second;
        break;
      }
      if (!wait || shut_down_) break;
      if (registered_.wait_until(lock, deadline) == std::cv_status::timeout) {
        // A registration may arrive just as the time runs out, so the map is checked once more
        // before giving up.
        it = services_.find(Key(descriptor, instance));
        if (it != services_.end()) node = it->second;
        break;
      }
    }
  }
  ServiceLookup found;
  if (node == nullptr) {
    if (wait) LOG(WARNING) << "getService: " << descriptor << "/" << instance << " not found";
    return found;
  }
  // A caller that asks for the object, or that runs on the context serving it, gets the object
  // itself; `local` is null if the service died in the meantime. Others get the node and go
  // through Transact.
  if (get_stub || (tls_context != nullptr && node->context == tls_context)) {
    found.local = node->Target();
    return found;
  }
  found.node = std::move(node);
  return found;
}

void Runtime::KillNode(const std::shared_ptr<ServiceNode>& node, bool notify) {
  sp<IBase> service;
  std::vector<DeathLink> links;
  // Marking the node dead comes first, so calls that start later fail while the rest of the
  // shutdown runs.
  if (!node->MarkDead(&service, &links)) return;
  if (notify) {
    std::vector<Notification> items;
    for (auto& link : links) {
      items.push_back(Notification{std::move(link.recipient), link.cookie, std::move(link.who)});
    }
    notifier_.Post(std::move(items));
  }
  links.clear();
  // A pool is left running here because other services may share it.
  if (node->context->kind() == ServingContext::Kind::kDispatcher) {
    node->context->Stop();
    // When a service kills itself from inside a call, its dispatcher's thread is the calling
    // thread and is deferred instead of joined.
    for (auto& thread : node->context->TakeThreads()) JoinOrDefer(std::move(thread));
    std::lock_guard<std::mutex> lock(mutex_);
    contexts_.erase(std::remove(contexts_.begin(), contexts_.end(), node->context), contexts_.end());
  }
  // The object goes last, after the serving thread finished any call in flight.
  service.clear();
}

bool Runtime::Kill(const std::string& descriptor, const std::string& instance) {
  std::shared_ptr<ServiceNode> node;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = services_.find(Key(descriptor, instance));
    if (it == services_.end()) return false;
    // Leaves the map before it is killed, so lookups stop finding it and a second Kill of the same
    // name returns false.
    node = std::move(it->second);
    services_.erase(it);
  }
  LOG(INFO) << "Killing " << descriptor << "/" << instance;
  KillNode(node, /*notify=*/true);
  JoinDeferred();
  return true;
}

// Ends the pools and the registered services they serve, while dispatchers and their services
// stay. The pools are collected first because the second loop matches services against them.
void Runtime::ShutdownPools() {
  std::vector<std::shared_ptr<ServingContext>> pools;
  std::vector<std::shared_ptr<ServiceNode>> nodes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = contexts_.begin(); it != contexts_.end();) {
      if ((*it)->kind() == ServingContext::Kind::kPool) {
        pools.push_back(*it);
        it = contexts_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = services_.begin(); it != services_.end();) {
      if (std::find(pools.begin(), pools.end(), it->second->context) != pools.end()) {
        nodes.push_back(std::move(it->second));
        it = services_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& node : nodes) KillNode(node, /*notify=*/true);
  // All pools are stopped before any is joined: a thread of one pool may be blocked on a call
  // queued in another, and stopping that other pool fails the call and frees it.
  for (auto& pool : pools) pool->Stop();
  for (auto& pool : pools) {
    for (auto& thread : pool->TakeThreads()) JoinOrDefer(std::move(thread));
  }
  JoinDeferred();
}

// Empties the registry without telling death recipients; their links are dropped with local
// vectors. State is swapped out under the lock and taken down after it, so serving threads that
// need the mutex can still finish. At exit the registry is also closed for good.
void Runtime::Reset(bool at_exit) {
  std::map<Key, std::shared_ptr<ServiceNode>> services;
  std::vector<std::shared_ptr<ServingContext>> contexts;
  std::vector<PolicyRecord> policies;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (at_exit) shut_down_ = true;
    services.swap(services_);
    contexts.swap(contexts_);
    policies.swap(policies_);
    fail_count_ = 0;
    fail_error_ = UNKNOWN_ERROR;
    timeout_ = host::hidl::kDefaultGetServiceTimeout;
  }
  std::vector<sp<IBase>> objects;
  for (auto& [key, node] : services) {
    sp<IBase> service;
    std::vector<DeathLink> links;
    if (node->MarkDead(&service, &links)) objects.push_back(std::move(service));
  }
  // Stops everything before joining, as in ShutdownPools. `objects` still holds the services, so
  // they outlast the threads joined here.
  for (auto& context : contexts) context->Stop();
  for (auto& context : contexts) {
    for (auto& thread : context->TakeThreads()) JoinOrDefer(std::move(thread));
  }
  notifier_.Stop();
  JoinDeferred();
  policies.clear();
  std::map<uint64_t, Listener> listeners;
  {
    std::lock_guard<std::mutex> lock(listeners_mutex_);
    // Swapped out so that the functions, and whatever they captured, are destroyed after the lock
    // is released.
    listeners.swap(listeners_);
  }
  if (at_exit) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& object : objects) survivors_.push_back(std::move(object));
  }
  objects.clear();
}

void Runtime::RecordPolicy(const sp<IBase>& service, int policy, int priority) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An earlier record for this address is replaced, so the last request wins and an address has at
  // most one record.
  policies_.erase(std::remove_if(policies_.begin(), policies_.end(),
                                 [&](const PolicyRecord& r) { return r.service == service.get(); }),
                  policies_.end());
  policies_.push_back(PolicyRecord{service.get(), wp<IBase>(service), policy, priority});
}

// Either output may be null, and both are left untouched when the answer is false.
bool Runtime::FindPolicy(const sp<IBase>& service, int* policy, int* priority) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const PolicyRecord& record : policies_) {
    if (record.service != service.get()) continue;
    // Same address but another object: the recorded one is gone.
    if (record.weak.promote() != service) return false;
    if (policy != nullptr) *policy = record.policy;
    if (priority != nullptr) *priority = record.priority;
    return true;
  }
  return false;
}

}  // namespace

status_t RegisterService(const std::string& descriptor, const std::string& instance,
                         const sp<IBase>& service) {
  return Runtime::Get().Register(descriptor, instance, service);
}

ServiceLookup LookUpService(const std::string& descriptor, const std::string& instance, bool wait,
                            bool get_stub) {
  return Runtime::Get().LookUp(descriptor, instance, wait, get_stub);
}

// Runs `body` against the service and blocks until it is done. An ok status says that the body
// ran; results of the service's method have to be carried out by the body itself.
Status Transact(const std::shared_ptr<ServiceNode>& node,
                const std::function<void(IBase*)>& body) {
  if (node == nullptr) return DeadObject();
  const std::shared_ptr<ServingContext>& context = node->context;
  // Queueing such a call on a context with one thread would make that thread wait for itself.
  if (tls_context != nullptr && tls_context == context) {
    // A call from the serving side's own threads runs in place.
    sp<IBase> target = node->Target();
    if (target == nullptr) return DeadObject();
    body(target.get());
    return Status::ok();
  }
  // A pool still accepts calls after one of its services died, so the node is asked first. A death
  // after this test is caught too: RunCall finds no target, or Stop fails the call.
  if (node->dead()) return DeadObject();
  auto call = std::make_shared<PendingCall>();
  call->node = node;
  call->body = &body;
  if (!context->Submit(call)) return DeadObject();
  std::unique_lock<std::mutex> lock(call->mutex);
  // The predicate covers a call that completed before the wait began. There is no time limit, so a
  // body that does not return holds its caller.
  call->cv.wait(lock, [&] { return call->done; });
  return call->ran ? Status::ok() : DeadObject();
}

Return<bool> LinkToDeath(const std::shared_ptr<ServiceNode>& node, const void* owner,
                         const sp<hidl_death_recipient>& recipient, uint64_t cookie,
                         const wp<IBase>& who) {
  if (node == nullptr) return Return<bool>(DeadObject());
  return node->Link(owner, recipient, cookie, who);
}

Return<bool> UnlinkToDeath(const std::shared_ptr<ServiceNode>& node, const void* owner,
                           const sp<hidl_death_recipient>& recipient) {
  if (node == nullptr) return Return<bool>(DeadObject());
  return node->Unlink(owner, recipient.get());
}

void UnlinkAll(const std::shared_ptr<ServiceNode>& node, const void* owner) {
  if (node != nullptr) node->UnlinkOwner(owner);
}

}  // namespace details

// Gives the calling thread a pool and starts the pool's threads. Services this thread registers
// afterwards are served there, so it has to be called before they are registered. A stopped pool
// may be replaced by a new one.
void configureRpcThreadpool(size_t maxThreads, bool callerWillJoin) {
  using details::ServingContext;
  using details::tls_context;
  if (tls_context != nullptr && !tls_context->stopped()) {
    LOG(WARNING) << "configureRpcThreadpool: this thread's RPC pool is already configured";
    return;
  }
  // The request is brought into the range 1 to 64: 0 gives 1, and 100 gives 64.
  size_t total = std::max<size_t>(maxThreads, 1);
  if (total > details::kMaxPoolThreads) {
    LOG(WARNING) << "configureRpcThreadpool: " << maxThreads << " threads requested, using "
                 << details::kMaxPoolThreads;
    total = details::kMaxPoolThreads;
  }
  auto context = std::make_shared<ServingContext>(ServingContext::Kind::kPool);
  tls_context = context;
  // A caller that will join counts as one of the threads. A total of 4 then starts 3; a total of 1
  // starts none, and calls wait in the queue until joinRpcThreadpool serves them.
  size_t own_threads = total - (callerWillJoin ? 1 : 0);
  for (size_t i = 0; i < own_threads; ++i) {
    context->AddThread(std::thread([context] {
      tls_context = context;
      details::NameThread("hidl-pool");
      context->Serve();
      tls_context.reset();
    }));
  }
  details::Runtime::Get().AddContext(context);
}

// Serves on the calling thread and returns when its context stops, or at once if it already has. A
// thread without a context first gets a pool in which it is the sole server.
void joinRpcThreadpool() {
  if (details::tls_context == nullptr) configureRpcThreadpool(1, true);
  std::shared_ptr<details::ServingContext> context = details::tls_context;
  context->Serve();
}

bool setMinSchedulerPolicy(const sp<::android::hidl::base::V1_0::IBase>& service, int policy,
                           int priority) {
  if (service == nullptr) {
    LOG(ERROR) << "setMinSchedulerPolicy: null service";
    return false;
  }
  // Real-time policies take priorities from 1 to 99 and SCHED_OTHER from -20 to 19, so priority 0
  // is refused for SCHED_FIFO and accepted for SCHED_OTHER. Other policies stay invalid.
  bool valid = false;
  if (policy == SCHED_FIFO || policy == SCHED_RR) {
    valid = priority >= 1 && priority <= 99;
  } else if (policy == SCHED_OTHER) {
    valid = priority >= -20 && priority <= 19;  // a nice value
  }
  if (!valid) {
    LOG(ERROR) << "setMinSchedulerPolicy: invalid policy " << policy << " with priority " << priority;
    return false;
  }
  // The request is only noted for GetMinSchedulerPolicy to read back; no thread's scheduling
  // changes.
  details::Runtime::Get().RecordPolicy(service, policy, priority);
  return true;
}

}  // namespace hardware
}  // namespace android

namespace host {
namespace hidl {

using android::hardware::details::Runtime;

void FailNextRegistrations(int count, android::status_t error) { Runtime::Get().FailNext(count, error); }
std::vector<std::string> ListServices() { return Runtime::Get().List(); }
bool IsRegistered(const std::string& descriptor, const std::string& instance) {
  return Runtime::Get().IsRegistered(descriptor, instance);
}
bool KillService(const std::string& descriptor, const std::string& instance) {
  return Runtime::Get().Kill(descriptor, instance);
}
// KillService posts its notifications before it returns, so a flush after it waits for their
// delivery and a test can then count them.
void FlushDeathNotifications() { Runtime::Get().notifier().Flush(); }
uint64_t AddRegistrationListener(const std::string& descriptor, const std::string& instance,
                                 std::function<void()> listener) {
  // Aborts where the empty function is passed in, instead of failing later when the name is
  // registered.
  CHECK(listener != nullptr);
  return Runtime::Get().AddListener(descriptor, instance, std::move(listener));
}
void RemoveRegistrationListener(uint64_t id) { Runtime::Get().RemoveListener(id); }
void SetGetServiceTimeout(std::chrono::milliseconds timeout) { Runtime::Get().SetTimeout(timeout); }
std::chrono::milliseconds GetServiceTimeout() { return Runtime::Get().timeout(); }
void ShutdownRpcThreadpools() { Runtime::Get().ShutdownPools(); }
bool GetMinSchedulerPolicy(const android::sp<android::hidl::base::V1_0::IBase>& service, int* policy,
                           int* priority) {
  return Runtime::Get().FindPolicy(service, policy, priority);
}
// Without the exit flag the registry stays usable, and its references to the services are released
// instead of kept.
void Reset() { Runtime::Get().Reset(/*at_exit=*/false); }

}  // namespace hidl
}  // namespace host
