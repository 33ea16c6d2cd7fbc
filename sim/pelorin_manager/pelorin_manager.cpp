#define LOG_TAG "sim_pelorin_manager"

#include "sim/pelorin_manager/pelorin_manager.h"

#include <binder/IServiceManager.h>
#include <binder/Parcel.h>

#include <android-base/logging.h>
#include <host/binder.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "coprocessor/INimbraPelorin.h"
#include "coprocessor/IPelorinResult.h"

namespace sim {

using android::IBinder;
using android::IInterface;
using android::sp;
using android::binder::Status;
using com::qelvar::nimbra::pelorin::BnNimbraPelorin;
using com::qelvar::nimbra::pelorin::IPelorinResult;
using Clock = std::chrono::steady_clock;

namespace {

struct AcquireScript {
  enum class Kind { kResult, kNoAnswer, kFailure } kind;
  int32_t result;
  std::chrono::milliseconds delay;
  Status failure;
};

struct PendingAnswer {
  Clock::time_point due;
  sp<IPelorinResult> callback;
  int32_t result;
  uint32_t run;
};

}  // namespace

// Frees the grant when the holder's process dies.
class PelorinManager::HolderDeath : public IBinder::DeathRecipient {
 public:
  explicit HolderDeath(std::weak_ptr<Core> core) : core_(std::move(core)) {}
  void binderDied(const android::wp<IBinder>& who) override;

 private:
  const std::weak_ptr<Core> core_;
};

struct PelorinManager::Core {
  mutable std::mutex mutex;
  mutable std::condition_variable cv;  // every change of the state below
  bool running = false;
  bool stopping = false;
  uint32_t run = 0;
  sp<IBinder> service;
  sp<IBinder> owner;
  uint64_t grant = 0;   // of the current holder; 0 without one
  uint64_t grants = 0;  // handed out so far
  sp<HolderDeath> holder_death;
  std::deque<AcquireScript> acquire_scripts;
  std::deque<Status> release_scripts;
  std::deque<PendingAnswer> pending;  // ordered by due time, first come first within a time
  bool delivering = false;
  std::deque<Call> calls;  // the latest kRecordsKept
  std::deque<Answer> answers;
  size_t call_count = 0;
  size_t answer_count = 0;

  // Under the lock. The entry that makes room is handed back, to be dropped after the lock: its
  // binder may be the last reference to the client's callback.
  std::optional<Call> Record(Call call) {
    calls.push_back(std::move(call));
    ++call_count;
    return TakeOldest(&calls);
  }
  std::optional<Answer> Record(Answer answer) {
    answers.push_back(std::move(answer));
    ++answer_count;
    return TakeOldest(&answers);
  }
  template <typename T>
  static std::optional<T> TakeOldest(std::deque<T>* record) {
    if (record->size() <= kRecordsKept) return std::nullopt;
    std::optional<T> oldest(std::move(record->front()));
    record->pop_front();
    return oldest;
  }

  // Incoming calls of the service of run `run`. A call that reaches an instance that is no
  // longer the live one (only possible on its local object) fails as a dead process would.
  Status Acquire(uint32_t service_run, const sp<IPelorinResult>& callback) {
    std::optional<Call> dropped;  // released after the lock
    std::lock_guard<std::mutex> lock(mutex);
    if (!running || service_run != run) return Status::fromStatusT(android::DEAD_OBJECT);
    sp<IBinder> caller = IInterface::asBinder(callback);
    AcquireScript script{AcquireScript::Kind::kResult, kResultOk, std::chrono::milliseconds(0),
                         Status::ok()};
    if (!acquire_scripts.empty()) {
      script = acquire_scripts.front();
      acquire_scripts.pop_front();
    }
    Status status = Status::ok();
    switch (script.kind) {
      case AcquireScript::Kind::kFailure:
        status = script.failure;
        break;
      case AcquireScript::Kind::kNoAnswer:
        break;
      case AcquireScript::Kind::kResult: {
        int32_t result = script.result;
        const bool held_by_other = owner != nullptr && owner != caller;
        if (result == kResultOk && held_by_other) result = kResultAlreadyInProgress;
        if (result == kResultOk && owner == nullptr) TakeHolder(caller);
        Queue(PendingAnswer{Clock::now() + script.delay, callback, result, run});
        break;
      }
    }
    dropped = Record(Call{Method::kAcquire, caller, run, host::binder::IsBinderThread(), status});
    cv.notify_all();
    return status;
  }

  Status Release(uint32_t service_run, const sp<IPelorinResult>& callback) {
    std::optional<Call> dropped;  // released after the lock
    std::lock_guard<std::mutex> lock(mutex);
    if (!running || service_run != run) return Status::fromStatusT(android::DEAD_OBJECT);
    sp<IBinder> caller = IInterface::asBinder(callback);
    Status status = Status::ok();
    if (!release_scripts.empty()) {
      status = release_scripts.front();
      release_scripts.pop_front();
    } else if (owner == nullptr || owner != caller) {
      status = Status::fromExceptionCode(Status::EX_ILLEGAL_STATE,
                                         "Caller does not hold the co-processor");
    } else {
      DropHolder();
    }
    dropped = Record(Call{Method::kRelease, caller, run, host::binder::IsBinderThread(), status});
    cv.notify_all();
    return status;
  }

  // Under the lock.
  void TakeHolder(const sp<IBinder>& caller) {
    owner = caller;
    grant = ++grants;
    // A local callback (the manager calling itself) cannot die apart from it; a proxy can.
    if (holder_death != nullptr && caller->localBinder() == nullptr &&
        caller->linkToDeath(holder_death) != android::OK) {
      LOG(WARNING) << "cannot watch the holder of the co-processor";
    }
  }
  void DropHolder() {
    if (owner != nullptr && holder_death != nullptr && owner->localBinder() == nullptr) {
      owner->unlinkToDeath(holder_death);
    }
    owner.clear();
    grant = 0;
  }

  void Queue(PendingAnswer answer) {
    auto at = pending.begin();
    while (at != pending.end() && at->due <= answer.due) ++at;
    pending.insert(at, std::move(answer));
  }
};

class PelorinManager::Service : public BnNimbraPelorin {
 public:
  Service(std::weak_ptr<Core> core, uint32_t run) : core_(std::move(core)), run_(run) {}

  Status acquire(const sp<IPelorinResult>& callback) override {
    std::shared_ptr<Core> core = core_.lock();
    if (core == nullptr) return Status::fromStatusT(android::DEAD_OBJECT);
    return core->Acquire(run_, callback);
  }

  Status release(const sp<IPelorinResult>& callback) override {
    std::shared_ptr<Core> core = core_.lock();
    if (core == nullptr) return Status::fromStatusT(android::DEAD_OBJECT);
    return core->Release(run_, callback);
  }

 private:
  const std::weak_ptr<Core> core_;
  const uint32_t run_;
};

void PelorinManager::HolderDeath::binderDied(const android::wp<IBinder>& who) {
  std::shared_ptr<Core> core = core_.lock();
  if (core == nullptr) return;
  std::lock_guard<std::mutex> lock(core->mutex);
  if (core->owner == nullptr || core->owner.get() != who.unsafe_get()) return;
  LOG(INFO) << "the holder of the co-processor died; access is free again";
  core->owner.clear();
  core->grant = 0;
  core->cv.notify_all();
}

PelorinManager::PelorinManager() : core_(std::make_shared<Core>()) {
  core_->holder_death = new (std::nothrow) HolderDeath(core_);
  CHECK(core_->holder_death != nullptr) << "out of memory for the manager";
  answer_thread_ = std::thread(&PelorinManager::AnswerLoop, core_.get());
}

PelorinManager::~PelorinManager() {
  Kill();
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->stopping = true;
    core_->cv.notify_all();
  }
  answer_thread_.join();
}

void PelorinManager::AnswerLoop(Core* core) {
  std::unique_lock<std::mutex> lock(core->mutex);
  while (!core->stopping) {
    if (core->pending.empty()) {
      core->cv.wait(lock);
      continue;
    }
    if (Clock::now() < core->pending.front().due) {
      core->cv.wait_until(lock, core->pending.front().due);
      continue;
    }
    PendingAnswer next = std::move(core->pending.front());
    core->pending.pop_front();
    if (!core->running || next.run != core->run) continue;  // lost with its manager
    core->delivering = true;
    lock.unlock();
    Status delivery = next.callback->onResult(next.result);
    sp<IBinder> callback = IInterface::asBinder(next.callback);
    next.callback.clear();  // a proxy may be the last reference; dropped outside the lock
    lock.lock();
    core->delivering = false;
    std::optional<Answer> dropped =
        core->Record(Answer{std::move(callback), next.result, next.run, delivery});
    core->cv.notify_all();
    if (dropped.has_value()) {
      lock.unlock();
      dropped.reset();
      lock.lock();
    }
  }
}

bool PelorinManager::Start() {
  sp<Service> service;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    if (core_->running) return false;
    ++core_->run;
    core_->DropHolder();
    service = new (std::nothrow) Service(core_, core_->run);
    CHECK(service != nullptr) << "out of memory for the manager service";
    core_->service = service;
    core_->running = true;
  }
  sp<android::IServiceManager> manager = android::defaultServiceManager();
  if (manager == nullptr || manager->addService(kServiceName, service) != android::OK) {
    LOG(ERROR) << "Failed to register " << kServiceName;
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->running = false;
    core_->cv.notify_all();
    return false;
  }
  return true;
}

void PelorinManager::Kill() {
  sp<IBinder> service;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    if (!core_->running) return;
    core_->running = false;
    core_->DropHolder();
    core_->pending.clear();
    service = core_->service;
    core_->cv.notify_all();
  }
  host::binder::KillBinder(service);
}

bool PelorinManager::Restart() {
  Kill();
  return Start();
}

bool PelorinManager::IsRunning() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->running;
}

sp<IBinder> PelorinManager::Binder() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->service;
}

void PelorinManager::ScriptAcquireResult(int32_t result, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->acquire_scripts.push_back(
      AcquireScript{AcquireScript::Kind::kResult, result, delay, Status::ok()});
}

void PelorinManager::ScriptAcquireNoAnswer() {
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->acquire_scripts.push_back(
      AcquireScript{AcquireScript::Kind::kNoAnswer, 0, std::chrono::milliseconds(0), Status::ok()});
}

void PelorinManager::ScriptAcquireFailure(const Status& failure) {
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->acquire_scripts.push_back(
      AcquireScript{AcquireScript::Kind::kFailure, 0, std::chrono::milliseconds(0), failure});
}

void PelorinManager::ScriptReleaseFailure(const Status& failure) {
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->release_scripts.push_back(failure);
}

std::vector<PelorinManager::Call> PelorinManager::Calls() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return std::vector<Call>(core_->calls.begin(), core_->calls.end());
}

std::vector<PelorinManager::Answer> PelorinManager::Answers() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return std::vector<Answer>(core_->answers.begin(), core_->answers.end());
}

size_t PelorinManager::CallCount() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->call_count;
}

size_t PelorinManager::AnswerCount() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->answer_count;
}

sp<IBinder> PelorinManager::Owner() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->owner;
}

uint64_t PelorinManager::Grant() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->grant;
}

bool PelorinManager::WaitForCalls(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(core_->mutex);
  return core_->cv.wait_for(lock, timeout, [&] { return core_->call_count >= count; });
}

bool PelorinManager::WaitForAnswers(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(core_->mutex);
  return core_->cv.wait_for(lock, timeout, [&] { return core_->answer_count >= count; });
}

bool PelorinManager::WaitIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(core_->mutex);
  return core_->cv.wait_for(lock, timeout,
                            [&] { return core_->pending.empty() && !core_->delivering; });
}

}  // namespace sim
