/*
 * Drives the manager as a client would, through a proxy looked up by name, and compares what the
 * client sees with what the manager recorded. The fixture starts a manager and connects service_
 * to it; a Client collects results that arrive on other threads, so tests wait for them before
 * reading. Acquire joins the call with its later answer, while the tests on timing, lost answers
 * and failed calls take the two steps apart. A killed manager leaves service_ dead, so a test that
 * restarts it has to connect again.
 */
#include "sim/pelorin_manager/pelorin_manager.h"

#include <binder/IServiceManager.h>
#include <binder/Status.h>

#include <host/binder.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "coprocessor/INimbraPelorin.h"
#include "coprocessor/IPelorinResult.h"

namespace sim {
namespace {

using android::IBinder;
using android::IInterface;
using android::sp;
using android::binder::Status;
using com::qelvar::nimbra::pelorin::BnPelorinResult;
using com::qelvar::nimbra::pelorin::INimbraPelorin;
using namespace std::chrono_literals;

// Upper bound for waits that should succeed; they return once their condition holds, so the full
// time passes only on failure.
constexpr auto kLong = 10s;

// A client's callback: keeps every result with the thread it arrived on.
class Client : public BnPelorinResult {
 public:
  struct Result {
    int32_t code;
    std::thread::id thread;
    bool on_binder_thread;
    std::chrono::steady_clock::time_point at;
  };

  Status onResult(int32_t result) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The thread facts are read here because they concern the thread that delivers the result, not
    // the test's thread that looks at them later.
    results_.push_back(Result{result, std::this_thread::get_id(), host::binder::IsBinderThread(),
                              std::chrono::steady_clock::now()});
    cv_.notify_all();
    return Status::ok();
  }

  // Counts the results since the client was made, so a client used for several acquires has to ask
  // for its earlier count plus one.
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kLong, [&] { return results_.size() >= count; });
  }
  std::vector<Result> results() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
  }
  std::vector<int32_t> codes() {
    std::vector<int32_t> codes;
    // results() takes the lock and returns a copy; locking mutex_ here as well would deadlock, as
    // it is not recursive.
    for (const Result& r : results()) codes.push_back(r.code);
    return codes;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Result> results_;
};

// checkService does not wait for the name to appear, so this returns null when no manager is
// registered, which the tests on death and destruction rely on.
sp<INimbraPelorin> Connect() {
  return INimbraPelorin::asInterface(
      android::defaultServiceManager()->checkService(PelorinManager::kServiceName));
}

class PelorinManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::binder::ResetServiceManager();
    ASSERT_TRUE(manager_.Start());
    service_ = Connect();
    ASSERT_NE(service_, nullptr);
  }
  // Kill does nothing when the test has killed the manager already. The flush follows it so that
  // the death notifications it causes do not run into the next test.
  void TearDown() override {
    service_.clear();
    manager_.Kill();
    host::binder::FlushDeathNotifications();
    host::binder::ResetServiceManager();
  }

  // Acquires and waits for the answer; the answer's code, or 1000 when none came.
  int32_t Acquire(const sp<Client>& client) {
    // Counted before the call, because the answer comes from another thread and may be there by
    // the time acquire returns. A client with two earlier results waits for the third.
    const size_t before = client->results().size();
    if (!service_->acquire(client).isOk()) return 1000;
    if (!client->WaitFor(before + 1)) return 1000;
    return client->results().back().code;
  }

  PelorinManager manager_;
  sp<INimbraPelorin> service_;
};

// Every unlock acquires and releases with a callback of its own: past their bound the records
// drop the oldest entries, and with them the callbacks, and keep counting.
TEST_F(PelorinManagerTest, RecordsKeepTheLatestCallsAndAnswers) {
  // Ten rounds past the bound make 266 acquires and 266 releases: of the 532 calls the latest 256
  // stay, and of the 266 answers the first ten go.
  const size_t rounds = PelorinManager::kRecordsKept + 10;
  // Weak, so that the test itself does not keep the first client alive and promote() tells whether
  // a record still does.
  android::wp<Client> first;
  for (size_t i = 0; i < rounds; ++i) {
    sp<Client> client = new Client();
    if (i == 0) first = client;
    ASSERT_EQ(Acquire(client), PelorinManager::kResultOk);
    ASSERT_TRUE(service_->release(client).isOk());
  }
  EXPECT_EQ(manager_.CallCount(), 2 * rounds);
  EXPECT_TRUE(manager_.WaitForCalls(2 * rounds, 0ms));
  EXPECT_FALSE(manager_.WaitForCalls(2 * rounds + 1, 1ms));
  // A client can see its result before the manager has recorded the answer, because the record
  // includes the status that onResult returned. The count is therefore awaited before it is read.
  ASSERT_TRUE(manager_.WaitForAnswers(rounds, kLong));
  EXPECT_EQ(manager_.AnswerCount(), rounds);

  const std::vector<PelorinManager::Call> calls = manager_.Calls();
  ASSERT_EQ(calls.size(), PelorinManager::kRecordsKept);
  // The 276 dropped calls are 138 whole pairs of acquire and release, so the oldest one kept is an
  // acquire.
  EXPECT_EQ(calls.front().method, PelorinManager::Method::kAcquire);
  EXPECT_EQ(calls.back().method, PelorinManager::Method::kRelease);
  EXPECT_EQ(calls.back().callback, calls[calls.size() - 2].callback);
  EXPECT_TRUE(calls.back().status.isOk());
  const std::vector<PelorinManager::Answer> answers = manager_.Answers();
  ASSERT_EQ(answers.size(), PelorinManager::kRecordsKept);
  EXPECT_EQ(answers.back().callback, calls.back().callback);
  EXPECT_EQ(answers.back().result, PelorinManager::kResultOk);
  // Nothing holds the first client's callback any more.
  EXPECT_EQ(first.promote(), nullptr);
}

TEST_F(PelorinManagerTest, OneClientHoldsTheCoprocessorAtATime) {
  sp<Client> first = new Client();
  sp<Client> second = new Client();

  EXPECT_EQ(Acquire(first), PelorinManager::kResultOk);
  EXPECT_EQ(manager_.Owner(), manager_.Calls().back().callback);
  EXPECT_EQ(Acquire(first), PelorinManager::kResultOk);  // the holder asking again
  EXPECT_EQ(Acquire(second), PelorinManager::kResultAlreadyInProgress);

  Status refused = service_->release(second);
  EXPECT_EQ(refused.exceptionCode(), Status::EX_ILLEGAL_STATE);
  EXPECT_EQ(refused.exceptionMessage(), "Caller does not hold the co-processor");
  ASSERT_NE(manager_.Owner(), nullptr);

  EXPECT_TRUE(service_->release(first).isOk());
  EXPECT_EQ(manager_.Owner(), nullptr);
  EXPECT_FALSE(service_->release(first).isOk());  // nothing left to give back
  EXPECT_EQ(Acquire(second), PelorinManager::kResultOk);

  const std::vector<PelorinManager::Call> calls = manager_.Calls();
  // Refused calls are recorded too: entries 0 to 2 are the acquires by first, first and second,
  // and entry 3 is the refused release by second.
  ASSERT_EQ(calls.size(), 7u);
  for (const PelorinManager::Call& call : calls) EXPECT_TRUE(call.on_binder_thread);
  EXPECT_EQ(calls[0].method, PelorinManager::Method::kAcquire);
  EXPECT_EQ(calls[3].method, PelorinManager::Method::kRelease);
  EXPECT_NE(calls[0].callback, calls[2].callback);
}

// A holder that dies without releasing must not keep the co-processor from everybody else.
TEST_F(PelorinManagerTest, TheGrantOfAHolderThatDiesIsFreed) {
  sp<Client> first = new Client();
  sp<Client> second = new Client();
  EXPECT_EQ(manager_.Grant(), 0u);
  ASSERT_EQ(Acquire(first), PelorinManager::kResultOk);
  const uint64_t grant = manager_.Grant();
  EXPECT_NE(grant, 0u);
  ASSERT_EQ(Acquire(first), PelorinManager::kResultOk);
  EXPECT_EQ(manager_.Grant(), grant);  // the holder asking again keeps its grant
  ASSERT_EQ(Acquire(second), PelorinManager::kResultAlreadyInProgress);

  // The manager learns of the death through its notification, so the notifications are flushed
  // before the owner is read.
  ASSERT_TRUE(host::binder::KillBinder(first));
  host::binder::FlushDeathNotifications();
  EXPECT_EQ(manager_.Owner(), nullptr);
  EXPECT_EQ(manager_.Grant(), 0u);
  ASSERT_EQ(Acquire(second), PelorinManager::kResultOk);
  EXPECT_NE(manager_.Grant(), 0u);
  EXPECT_NE(manager_.Grant(), grant);

  // A client that released is not watched any more: its death frees nothing.
  EXPECT_TRUE(service_->release(second).isOk());
  sp<Client> third = new Client();
  ASSERT_EQ(Acquire(third), PelorinManager::kResultOk);
  const uint64_t third_grant = manager_.Grant();
  // Third holds the co-processor when second dies, so a death link left over from the grant of
  // second would show up as a changed grant number.
  ASSERT_TRUE(host::binder::KillBinder(second));
  host::binder::FlushDeathNotifications();
  EXPECT_EQ(manager_.Grant(), third_grant);
}

TEST_F(PelorinManagerTest, AnswersArriveOnABinderThreadAfterTheCallReturned) {
  sp<Client> client = new Client();
  // Without the delay the answer could arrive between the return of acquire and the check that no
  // result is there yet.
  manager_.ScriptAcquireResult(PelorinManager::kResultOk, 200ms);
  // Taken before the call, so the measured time covers the whole delay.
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(service_->acquire(client).isOk());
  EXPECT_TRUE(client->results().empty());  // acquire returned before the answer

  ASSERT_TRUE(client->WaitFor(1));
  const Client::Result result = client->results()[0];
  EXPECT_EQ(result.code, PelorinManager::kResultOk);
  EXPECT_TRUE(result.on_binder_thread);
  EXPECT_NE(result.thread, std::this_thread::get_id());
  EXPECT_GE(result.at - sent, 200ms);

  ASSERT_TRUE(manager_.WaitForAnswers(1, kLong));
  const PelorinManager::Answer answer = manager_.Answers()[0];
  EXPECT_EQ(answer.result, PelorinManager::kResultOk);
  EXPECT_TRUE(answer.delivery.isOk());
}

TEST_F(PelorinManagerTest, ScriptedResultsAreAnsweredAndOnlySuccessGrantsAccess) {
  // Success stands last because Owner() has to be null after the other codes, which needs a
  // co-processor nobody was granted earlier. The 5 has no constant in the manager and must still
  // come through unchanged.
  const int32_t codes[] = {PelorinManager::kResultAlreadyInProgress,
                           PelorinManager::kResultEl2PreparationFailed,
                           PelorinManager::kResultTpuAllocationFailed, 5,
                           PelorinManager::kResultOk};
  sp<Client> client = new Client();
  for (int32_t code : codes) {
    SCOPED_TRACE(code);
    manager_.ScriptAcquireResult(code);
    EXPECT_EQ(Acquire(client), code);
    EXPECT_EQ(manager_.Owner() != nullptr, code == PelorinManager::kResultOk);
  }
  // Scripts are used once: the next call is served by the rules again.
  sp<Client> other = new Client();
  // The last round left client as the holder, so the ordinary rule refuses other.
  EXPECT_EQ(Acquire(other), PelorinManager::kResultAlreadyInProgress);
  // A scripted success cannot break exclusivity.
  manager_.ScriptAcquireResult(PelorinManager::kResultOk);
  EXPECT_EQ(Acquire(other), PelorinManager::kResultAlreadyInProgress);
}

TEST_F(PelorinManagerTest, NoAnswerLeavesTheCallerWaitingAndGrantsNothing) {
  sp<Client> client = new Client();
  manager_.ScriptAcquireNoAnswer();
  ASSERT_TRUE(service_->acquire(client).isOk());
  // Once the manager is idle no answer is queued or under way; without this wait an empty list
  // could just mean a late answer.
  ASSERT_TRUE(manager_.WaitIdle(kLong));
  EXPECT_TRUE(client->results().empty());
  EXPECT_TRUE(manager_.Answers().empty());
  EXPECT_EQ(manager_.Owner(), nullptr);
  EXPECT_EQ(service_->release(client).exceptionCode(), Status::EX_ILLEGAL_STATE);

  EXPECT_EQ(Acquire(client), PelorinManager::kResultOk);
  // Exactly one code, so the unanswered acquire was not answered afterwards either.
  EXPECT_EQ(client->codes(), (std::vector<int32_t>{PelorinManager::kResultOk}));
}

TEST_F(PelorinManagerTest, ScriptedBinderFailuresFailTheCallItself) {
  // One failure is an exception and the other a transport error. Comparing both exceptionCode and
  // transactionError shows that neither kind turns into the other.
  const Status failures[] = {
      Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "manager busy"),
      Status::fromStatusT(android::FAILED_TRANSACTION),
  };
  sp<Client> client = new Client();
  for (const Status& failure : failures) {
    SCOPED_TRACE(failure.toString8());
    manager_.ScriptAcquireFailure(failure);
    Status status = service_->acquire(client);
    EXPECT_EQ(status.exceptionCode(), failure.exceptionCode());
    EXPECT_EQ(status.transactionError(), failure.transactionError());
    ASSERT_TRUE(manager_.WaitIdle(kLong));
    EXPECT_TRUE(client->results().empty());
    EXPECT_EQ(manager_.Owner(), nullptr);
  }

  ASSERT_EQ(Acquire(client), PelorinManager::kResultOk);
  manager_.ScriptReleaseFailure(Status::fromExceptionCode(Status::EX_SECURITY, "denied"));
  Status status = service_->release(client);
  EXPECT_EQ(status.exceptionCode(), Status::EX_SECURITY);
  EXPECT_EQ(status.exceptionMessage(), "denied");
  EXPECT_NE(manager_.Owner(), nullptr);  // a failed release gives nothing back
  // The script was used up by the failed call, so the same release now goes through.
  EXPECT_TRUE(service_->release(client).isOk());
}

TEST_F(PelorinManagerTest, NullCallbackNeverReachesTheManager) {
  EXPECT_EQ(service_->acquire(nullptr).exceptionCode(), Status::EX_NULL_POINTER);
  EXPECT_TRUE(manager_.Calls().empty());
}

class DeathWatch : public IBinder::DeathRecipient {
 public:
  void binderDied(const android::wp<IBinder>&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++deaths_;
    on_binder_thread_ = host::binder::IsBinderThread();
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate also covers a death that was reported before Wait was called.
    return cv_.wait_for(lock, kLong, [this] { return deaths_ > 0; });
  }
  bool on_binder_thread() {
    std::lock_guard<std::mutex> lock(mutex_);
    return on_binder_thread_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int deaths_ = 0;
  bool on_binder_thread_ = false;
};

TEST_F(PelorinManagerTest, DeathLosesEverythingAndARestartServesAfresh) {
  sp<Client> holder = new Client();
  sp<Client> late = new Client();
  ASSERT_EQ(Acquire(holder), PelorinManager::kResultOk);
  // Due only in ten seconds, so the answer is still pending when Kill comes.
  manager_.ScriptAcquireResult(PelorinManager::kResultOk, 10s);  // lost with the manager
  ASSERT_TRUE(service_->acquire(late).isOk());

  sp<DeathWatch> watch = new DeathWatch();
  // Linked before the kill, as linking to a dead binder fails.
  ASSERT_EQ(IInterface::asBinder(service_)->linkToDeath(watch), android::OK);
  manager_.Kill();
  EXPECT_FALSE(manager_.IsRunning());
  ASSERT_TRUE(watch->Wait());
  EXPECT_TRUE(watch->on_binder_thread());
  EXPECT_EQ(service_->acquire(holder).transactionError(), android::DEAD_OBJECT);
  EXPECT_EQ(Connect(), nullptr);
  ASSERT_TRUE(manager_.WaitIdle(kLong));
  EXPECT_EQ(late->results().size(), 0u);

  ASSERT_TRUE(manager_.Restart());
  sp<INimbraPelorin> restarted = Connect();
  ASSERT_NE(restarted, nullptr);
  // The restart makes a new binder object and the old proxy stays dead, so service_ is replaced
  // before Acquire uses it again.
  EXPECT_NE(IInterface::asBinder(restarted), IInterface::asBinder(service_));
  service_ = restarted;
  // The new manager knows no holder.
  EXPECT_EQ(Acquire(late), PelorinManager::kResultOk);
  EXPECT_EQ(late->codes(), (std::vector<int32_t>{PelorinManager::kResultOk}));
  // The records outlive the manager's death: the oldest call still belongs to run 1 and the newest
  // to run 2.
  EXPECT_EQ(manager_.Calls().back().run, 2u);
  EXPECT_EQ(manager_.Calls().front().run, 1u);
}

// Works without the fixture because the manager has to be destroyed inside the test, and so resets
// the service manager itself.
TEST(PelorinManagerLifetimeTest, StartsOnceAndLeavesTheRegistryWhenDestroyed) {
  host::binder::ResetServiceManager();
  {
    PelorinManager manager;
    EXPECT_EQ(manager.Binder(), nullptr);
    ASSERT_TRUE(manager.Start());
    EXPECT_FALSE(manager.Start());
    EXPECT_NE(Connect(), nullptr);
  }
  // Nobody called Kill here; the destructor ended the service.
  EXPECT_EQ(Connect(), nullptr);
  host::binder::FlushDeathNotifications();
  host::binder::ResetServiceManager();
}

}  // namespace
}  // namespace sim
