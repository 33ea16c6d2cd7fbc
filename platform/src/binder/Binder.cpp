// Carries binder calls between objects of one process as if the two sides lived apart. A proxy
// copies the request and a Dispatcher thread runs it on the target; a two-way caller blocks on a
// Transaction, a one-way caller returns at once. Proxy and target meet in a shared Node, whose
// mutex guards the target reference, the dead flag and the one-way queue. A killed object's Node
// stays dead, so reviving the object means a new Node and a new proxy. Where two locks nest, the
// object's node_mutex_ comes before the Node's mutex.
#define LOG_TAG "binder"

#include <binder/Binder.h>
#include <binder/BpBinder.h>
#include <binder/IBinder.h>
#include <binder/IInterface.h>
#include <binder/Parcel.h>

#include <android-base/logging.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

#include "runtime.h"

namespace android {
namespace binder_host {
namespace {

thread_local bool t_on_binder_thread = false;

// What a caller waits on while a binder thread serves its two-way call.
class Transaction {
 public:
  // The first completion wins.
  void Complete(status_t status, Parcel&& reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The release token in BpBinder::transact() completes the transaction again after a normal
    // run, with DEAD_OBJECT; that late call must not replace the real result.
    if (done_) return;
    done_ = true;
    status_ = status;
    reply_ = std::move(reply);
    cv_.notify_all();
  }

  // Blocks until Complete() has run. On failure the caller's parcel is left untouched, and a null
  // `reply` discards the result.
  status_t Wait(Parcel* reply) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return done_; });
    if (status_ == OK && reply != nullptr) *reply = std::move(reply_);
    return status_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  status_t status_ = OK;
  Parcel reply_;
};

// Runs `fn` when the last copy of the job that holds it goes away, whether the job ran or was
// dropped.
std::shared_ptr<void> OnDestroy(std::function<void()> fn) {
  // The pointer is null, but the shared_ptr still owns a control block, so the deleter runs once,
  // with the last copy.
  return std::shared_ptr<void>(nullptr, [fn = std::move(fn)](void*) { fn(); });
}

// The strong reference is taken under the lock, so a Kill() during the call cannot destroy the
// target beneath it: a call that got its target runs to the end.
sp<BBinder> TargetOf(Node& node) {
  std::lock_guard<std::mutex> lock(node.mutex);
  return node.dead ? nullptr : node.local;
}

// Runs one node's one-way calls one after another, in the order they were queued. Each call runs
// unlocked, because it takes the node's mutex itself in TargetOf().
void DrainOneway(const std::shared_ptr<Node>& node) {
  while (true) {
    std::function<void()> job;
    {
      std::lock_guard<std::mutex> lock(node->mutex);
      if (node->oneway_queue.empty()) {
        // Cleared under the same lock that saw the queue empty. Otherwise a call queued in between
        // would find a drain still marked as running, post none, and stay in the queue.
        node->oneway_running = false;
        return;
      }
      job = std::move(node->oneway_queue.front());
      node->oneway_queue.pop_front();
    }
    job();
  }
}

}  // namespace

// --- Dispatcher ---

Dispatcher& Dispatcher::Get() {
  // Never destroyed: binder threads and late destructors may still reach it during exit.
  static Dispatcher* dispatcher = new Dispatcher();
  return *dispatcher;
}

void Dispatcher::Post(std::function<void()> job) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopping_) {
    lock.unlock();
    job = nullptr;  // runs its clean-ups outside the lock
    return;
  }
  queue_.push_back(std::move(job));
  while (threads_.size() < kMinThreads) SpawnLocked();
  // A thread counts as idle once it waits in Loop(), which needs the lock held here, so threads
  // spawned in this call do not count yet. With 2 idle threads and 3 queued jobs, one more is
  // started, up to kMaxThreads.
  if (idle_ < queue_.size() && threads_.size() < kMaxThreads) SpawnLocked();
  work_cv_.notify_one();
}

void Dispatcher::PostDeathNotice(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++pending_deaths_;
  }
  // The count went up before posting and comes down when the job is destroyed, so a flush waits
  // for the recipient's callback to return and is not left hanging by a dropped job.
  auto done = OnDestroy([this] {
    std::lock_guard<std::mutex> lock(mutex_);
    --pending_deaths_;
    deaths_cv_.notify_all();
  });
  Post([job = std::move(job), done] { job(); });
}

void Dispatcher::FlushDeathNotices() {
  // A notice still counts as pending while it runs, so a flush from inside one would wait for
  // itself.
  CHECK(!OnBinderThread()) << "death notifications flushed from a binder thread";
  std::unique_lock<std::mutex> lock(mutex_);
  deaths_cv_.wait(lock, [this] { return pending_deaths_ == 0; });
}

void Dispatcher::EnsureThreads(size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return;
  while (threads_.size() < count && threads_.size() < kMaxThreads) SpawnLocked();
}

size_t Dispatcher::ThreadCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_.size();
}

bool Dispatcher::OnBinderThread() { return t_on_binder_thread; }

// Called with mutex_ held; the new thread blocks at the top of Loop() until the caller lets go.
// The exit hook is installed with the first thread, so a process that starts none has nothing to
// shut down.
void Dispatcher::SpawnLocked() {
  if (!exit_hook_installed_) {
    exit_hook_installed_ = true;
    std::atexit([] { Dispatcher::Get().Shutdown(); });
  }
  threads_.emplace_back([this] { Loop(); });
}

void Dispatcher::Loop() {
  t_on_binder_thread = true;
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    ++idle_;
    work_cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    // Stopping wins over queued work: jobs still in the queue are left for Shutdown() to drop.
    if (stopping_) return;
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // its captures may run clean-ups; never under the lock
    lock.lock();
  }
}

void Dispatcher::Shutdown() {
  std::vector<std::thread> threads;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // Both containers are moved out so that joining and dropping happen unlocked. Threads need
    // mutex_ to see stopping_, and clean-ups of dropped jobs may take it too.
    threads.swap(threads_);
    dropped.swap(queue_);
  }
  work_cv_.notify_all();
  // Dropping queued calls first releases threads that wait for them (nested calls).
  dropped.clear();
  for (std::thread& thread : threads) {
    // exit() called from a binder thread cannot join that thread.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

// --- Nodes ---

sp<IBinder> NodeAccess::ProxyFor(BBinder* local) {
  std::lock_guard<std::mutex> local_lock(local->node_mutex_);
  std::shared_ptr<Node> node = local->node_.lock();
  if (node == nullptr) {
    node = std::make_shared<Node>();
    // An object killed before it had a node gets one that is dead from the start and has no
    // target.
    node->dead = local->killed_;
    if (!node->dead) node->local = local;
    local->node_ = node;
  }
  std::lock_guard<std::mutex> node_lock(node->mutex);
  sp<BpBinder> proxy = node->proxy.promote();
  if (proxy == nullptr) {
    // A pending call can keep the node after its proxy is gone; the new proxy then takes over the
    // node's state, and on a dead one it refuses death links.
    proxy = new (std::nothrow) BpBinder(node, local->getInterfaceDescriptor(), node->dead);
    CHECK(proxy != nullptr) << "out of memory for a binder proxy";
    node->proxy = proxy;
  }
  return proxy;
}

// Sets killed_ first, so that a proxy made from here on is dead even if no node exists yet. A
// repeated kill stops at the node's dead flag and sends no second round of obituaries.
void NodeAccess::Kill(BBinder* local) {
  std::shared_ptr<Node> node;
  {
    std::lock_guard<std::mutex> lock(local->node_mutex_);
    local->killed_ = true;
    node = local->node_.lock();
  }
  if (node == nullptr) return;
  // Declared outside the locked block so that the references and queued calls are released after
  // the mutex; the last one may run the object's destructor.
  sp<BBinder> dropped;
  sp<BpBinder> proxy;
  std::deque<std::function<void()>> dropped_calls;
  {
    std::lock_guard<std::mutex> lock(node->mutex);
    if (node->dead) return;
    node->dead = true;
    dropped = std::move(node->local);
    proxy = node->proxy.promote();
    dropped_calls.swap(node->oneway_queue);
  }
  if (proxy != nullptr) proxy->SendObituaries();
}

void NodeAccess::Revive(BBinder* local) {
  std::lock_guard<std::mutex> lock(local->node_mutex_);
  if (!local->killed_) return;
  local->killed_ = false;
  // Forgetting the dead node makes the next ProxyFor() build a fresh one. Proxies handed out
  // before the kill stay dead.
  local->node_.reset();
}

// Null stays null and an object without a local side passes unchanged; a local object is swapped
// for its proxy.
sp<IBinder> ToRemote(const sp<IBinder>& binder) {
  if (binder == nullptr) return nullptr;
  BBinder* local = binder->localBinder();
  if (local == nullptr) return binder;
  return NodeAccess::ProxyFor(local);
}

}  // namespace binder_host

// --- IBinder ---

sp<IInterface> IBinder::queryLocalInterface(const std::string& /*descriptor*/) { return nullptr; }

// --- BBinder ---

BBinder::BBinder() = default;
BBinder::~BBinder() = default;

const std::string& BBinder::getInterfaceDescriptor() const {
  static const std::string* const kEmpty = new std::string();
  return *kEmpty;
}

status_t BBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
  // Rewinds the request for the stub, and below the reply for its reader, since both parcels may
  // have been left at another position.
  data.setDataPosition(0);
  // Stubs write their status into the reply even when the sender did not wait for one.
  Parcel scratch;
  Parcel* out = reply != nullptr ? reply : &scratch;
  status_t status = onTransact(code, data, out, flags);
  out->setDataPosition(0);
  return status;
}

status_t BBinder::onTransact(uint32_t /*code*/, const Parcel& /*data*/, Parcel* /*reply*/,
                             uint32_t /*flags*/) {
  return UNKNOWN_TRANSACTION;
}

status_t BBinder::linkToDeath(const sp<DeathRecipient>& /*recipient*/, void* /*cookie*/,
                              uint32_t /*flags*/) {
  return INVALID_OPERATION;
}

status_t BBinder::unlinkToDeath(const wp<DeathRecipient>& /*recipient*/, void* /*cookie*/,
                                uint32_t /*flags*/, wp<DeathRecipient>* /*outRecipient*/) {
  return INVALID_OPERATION;
}

// --- BpBinder ---

BpBinder::BpBinder(std::shared_ptr<binder_host::Node> node, std::string descriptor, bool dead)
    : node_(std::move(node)), descriptor_(std::move(descriptor)), obituaries_sent_(dead) {}

BpBinder::~BpBinder() = default;

const std::string& BpBinder::getInterfaceDescriptor() const { return descriptor_; }

bool BpBinder::isBinderAlive() const {
  std::lock_guard<std::mutex> lock(node_->mutex);
  return !node_->dead;
}

status_t BpBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
  using binder_host::Dispatcher;
  using binder_host::Node;
  using binder_host::ParcelAccess;
  if (!isBinderAlive()) return DEAD_OBJECT;
  // Copied before queueing, so the caller may change or free `data` as soon as a one-way call
  // returns.
  auto request = std::make_shared<Parcel>(ParcelAccess::Deliver(data));
  std::shared_ptr<Node> node = node_;

  if ((flags & FLAG_ONEWAY) != 0) {
    // Captures the node and not the proxy, which may be gone by the time the call runs.
    auto call = [node, request, code, flags] {
      sp<BBinder> target = binder_host::TargetOf(*node);
      if (target != nullptr) target->transact(code, *request, nullptr, flags);
    };
    bool start_drain = false;
    {
      std::lock_guard<std::mutex> lock(node->mutex);
      // The check above was only a snapshot. Kill() sets the flag and empties the queue under this
      // same mutex, so no call can slip in afterwards.
      if (node->dead) return DEAD_OBJECT;
      node->oneway_queue.push_back(std::move(call));
      if (!node->oneway_running) {
        node->oneway_running = true;
        start_drain = true;
      }
    }
    if (start_drain) Dispatcher::Get().Post([node] { binder_host::DrainOneway(node); });
    return OK;
  }

  auto transaction = std::make_shared<binder_host::Transaction>();
  // A call dropped unrun (the process is exiting) still releases its caller.
  auto release = binder_host::OnDestroy([transaction] { transaction->Complete(DEAD_OBJECT, Parcel()); });
  Dispatcher::Get().Post([node, request, code, flags, transaction, release] {
    sp<BBinder> target = binder_host::TargetOf(*node);
    if (target == nullptr) {
      transaction->Complete(DEAD_OBJECT, Parcel());
      return;
    }
    Parcel out;
    status_t status = target->transact(code, *request, &out, flags);
    // Dropped before the caller wakes, so that this thread does not hold on to the target after
    // the call appears finished.
    target.clear();
    transaction->Complete(status, status == OK ? ParcelAccess::Deliver(out) : Parcel());
  });
  // The job must hold the last copy. If this one stayed, dropping the job would not complete the
  // transaction and Wait() would block forever.
  release.reset();
  return transaction->Wait(reply);
}

// Recipients are held weakly, so the caller must keep them alive. Linking the same one twice
// stores two entries and brings two notices; unlinkToDeath() removes one entry per call.
status_t BpBinder::linkToDeath(const sp<DeathRecipient>& recipient, void* cookie, uint32_t flags) {
  if (recipient == nullptr) return BAD_VALUE;
  std::lock_guard<std::mutex> lock(mutex_);
  if (obituaries_sent_) return DEAD_OBJECT;
  obituaries_.push_back(Obituary{recipient, cookie, flags});
  return OK;
}

status_t BpBinder::unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie, uint32_t flags,
                                 wp<DeathRecipient>* outRecipient) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (obituaries_sent_) return DEAD_OBJECT;
  for (auto it = obituaries_.begin(); it != obituaries_.end(); ++it) {
    if (it->recipient == recipient && it->cookie == cookie && it->flags == flags) {
      if (outRecipient != nullptr) *outRecipient = it->recipient;
      obituaries_.erase(it);
      return OK;
    }
  }
  return NAME_NOT_FOUND;
}

// The flag and the swap share one lock, so a recipient is either in the list taken here or is
// refused with DEAD_OBJECT. Notices are separate jobs and may overlap on different threads; `self`
// keeps the proxy alive until they have run.
void BpBinder::SendObituaries() {
  std::vector<Obituary> obituaries;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (obituaries_sent_) return;
    obituaries_sent_ = true;
    obituaries.swap(obituaries_);
  }
  sp<BpBinder> self(this);
  for (const Obituary& obituary : obituaries) {
    binder_host::Dispatcher::Get().PostDeathNotice([self, recipient = obituary.recipient] {
      sp<DeathRecipient> alive = recipient.promote();
      if (alive != nullptr) alive->binderDied(wp<IBinder>(self));
    });
  }
}

// --- IInterface ---

sp<IBinder> IInterface::asBinder(const IInterface* iface) {
  if (iface == nullptr) return nullptr;
  return const_cast<IInterface*>(iface)->onAsBinder();
}

sp<IBinder> IInterface::asBinder(const sp<IInterface>& iface) { return asBinder(iface.get()); }

}  // namespace android
