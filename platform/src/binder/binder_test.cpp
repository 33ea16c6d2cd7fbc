/*
 * Checks two-way and one-way calls, service lookup and death notices of the in-process binder,
 * with client and service living in one test process. The BinderTest fixture registers an
 * EchoService as "echo" and keeps the proxy that the lookup returns: calls through proxy_ cross to
 * a binder thread, while service_ shows what the object behind it saw. EchoService notes its
 * serving threads under its mutex, and Gate and DeathRecorder let a test wait for an event with a
 * time limit. Tests wait for the event or flush the death notices before they read what other
 * threads recorded.
 */
#include <binder/Binder.h>
#include <binder/BpBinder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>

#include <host/binder.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace android {
namespace {

using namespace std::chrono_literals;

constexpr auto kLong = 10s;  // bounds every wait that should end much sooner
const char kDescriptor[] = "test.IEcho";

// A latch that the test opens, or that opens by itself once `count` parties arrived.
class Gate {
 public:
  // The default of 1 suits a gate that the test opens itself with one Arrive; Gate(2) opens when
  // the second party arrives.
  explicit Gate(int count = 1) : remaining_(count) {}
  void Arrive() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Arrivals after the opening change nothing. Without the test against 0 the count would go
    // negative, and Wait, which looks for exactly 0, would block again.
    if (remaining_ > 0 && --remaining_ == 0) cv_.notify_all();
  }
  // True once the gate is open, at once if it already was, and false after `timeout`. The count is
  // read under the mutex, so an arrival just before the wait is not missed.
  bool Wait(std::chrono::milliseconds timeout = kLong) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return remaining_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int remaining_;
};

// Serves:
//   kDouble: int32 -> int32 * 2
//   kRendezvous: waits until `rendezvous` has as many parties inside as it expects
//   kCallBack: reads a binder and sends it kDouble(21), answering what came back
//   kRecord: (one-way use) appends the int32 to `order`, after `hold` opened
class EchoService : public BBinder {
 public:
  enum : uint32_t { kDouble = 1, kRendezvous, kCallBack, kRecord };

  const std::string& getInterfaceDescriptor() const override { return descriptor_; }

  // Guards the three vectors below. Tests take it too before they look at them, since handlers
  // append from binder threads.
  std::mutex mutex;
  std::vector<std::thread::id> serving_threads;
  std::vector<bool> on_binder_thread;
  std::vector<int32_t> order;
  // The gates belong to the test that sets them, usually on its stack, so they must outlast the
  // calls that use them. `hold` and `recorded` may stay null; kRendezvous needs `rendezvous` set.
  Gate* rendezvous = nullptr;
  Gate* hold = nullptr;
  Gate* recorded = nullptr;

 protected:
  // Notes the serving thread before it checks the token, so refused calls are recorded as well.
  status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
    {
      // The lock ends before the switch. A handler may wait there for another call into the same
      // object, and that call has to pass this block first.
      std::lock_guard<std::mutex> lock(mutex);
      serving_threads.push_back(std::this_thread::get_id());
      on_binder_thread.push_back(host::binder::IsBinderThread());
    }
    if (!data.enforceInterface(kDescriptor)) return BAD_TYPE;
    switch (code) {
      case kDouble:
        return reply->writeInt32(data.readInt32() * 2);
      case kRendezvous:
        rendezvous->Arrive();
        // The handler has already counted itself in. It answers 1 when the others came too, and 0
        // when the wait ran out after kLong.
        return reply->writeInt32(rendezvous->Wait() ? 1 : 0);
      case kCallBack: {
        sp<IBinder> callback;
        status_t status = data.readStrongBinder(&callback);
        if (status != OK) return status;
        Parcel request;
        Parcel answer;
        request.writeInterfaceToken(kDescriptor);
        request.writeInt32(21);
        // A nested call, made while this handler still occupies its own binder thread. The
        // callback doubles 21, so 42 goes back to the first caller.
        status = callback->transact(kDouble, request, &answer);
        if (status != OK) return status;
        return reply->writeInt32(answer.readInt32());
      }
      case kRecord: {
        // Waits without the mutex, so that a test can look at `order` while the call is held.
        if (hold != nullptr) hold->Wait();
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(data.readInt32());
        // Comes after the push and under the mutex: a test that waits for `recorded` and then
        // locks the mutex sees the value, and the handler is done with the gate by then.
        if (recorded != nullptr) recorded->Arrive();
        return OK;
      }
      default:
        return BBinder::onTransact(code, data, reply, flags);
    }
  }

 private:
  const std::string descriptor_ = kDescriptor;
};

class DeathRecorder : public IBinder::DeathRecipient {
 public:
  // Takes a strong reference from the weak one, so that a test can later compare who() with its
  // proxy. The count goes up under the same lock, and a waiter that sees it also sees the other
  // two fields.
  void binderDied(const wp<IBinder>& who) override {
    std::lock_guard<std::mutex> lock(mutex_);
    who_ = who.promote();
    on_binder_thread_ = host::binder::IsBinderThread();
    ++deaths_;
    cv_.notify_all();
  }
  // Returns at the first death. To show that no second one follows, tests flush the notices and
  // then read deaths().
  bool WaitForDeath() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kLong, [this] { return deaths_ > 0; });
  }
  int deaths() {
    std::lock_guard<std::mutex> lock(mutex_);
    return deaths_;
  }
  sp<IBinder> who() {
    std::lock_guard<std::mutex> lock(mutex_);
    return who_;
  }
  bool on_binder_thread() {
    std::lock_guard<std::mutex> lock(mutex_);
    return on_binder_thread_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int deaths_ = 0;
  sp<IBinder> who_;
  bool on_binder_thread_ = false;
};

// The token goes first because onTransact checks it before it reads the value.
Parcel Request(int32_t value) {
  Parcel parcel;
  parcel.writeInterfaceToken(kDescriptor);
  parcel.writeInt32(value);
  return parcel;
}

class BinderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::binder::ResetServiceManager();
    // Set anew for each test, because one of them raises the timeout to kLong.
    host::binder::SetServiceWaitTimeout(100ms);
    service_ = new EchoService();
    ASSERT_EQ(defaultServiceManager()->addService("echo", service_), OK);
    proxy_ = defaultServiceManager()->getService("echo");
    ASSERT_NE(proxy_, nullptr);
  }
  void TearDown() override {
    proxy_.clear();
    // Lets queued death notices finish, so that none runs on into the next test.
    host::binder::FlushDeathNotifications();
    host::binder::ResetServiceManager();
  }

  sp<EchoService> service_;
  sp<IBinder> proxy_;
};

TEST_F(BinderTest, CallsThroughTheServiceManagerAreServedOnABinderThread) {
  ASSERT_NE(proxy_->remoteBinder(), nullptr);
  EXPECT_EQ(proxy_->localBinder(), nullptr);
  EXPECT_EQ(proxy_->getInterfaceDescriptor(), kDescriptor);
  // One proxy per object: death links made through either reference are the same links.
  EXPECT_EQ(defaultServiceManager()->checkService("echo"), proxy_);

  Parcel reply;
  // A full round trip: 21 goes out, the service doubles it, and 42 comes back in the reply.
  ASSERT_EQ(proxy_->transact(EchoService::kDouble, Request(21), &reply), OK);
  EXPECT_EQ(reply.readInt32(), 42);

  // Calling the local object itself stays on the caller's thread, as in its own process.
  Parcel local_reply;
  ASSERT_EQ(service_->transact(EchoService::kDouble, Request(5), &local_reply), OK);
  EXPECT_EQ(local_reply.readInt32(), 10);

  // Index 0 is the call through the proxy and index 1 the direct one, in the order they were made
  // above.
  std::lock_guard<std::mutex> lock(service_->mutex);
  ASSERT_EQ(service_->serving_threads.size(), 2u);
  EXPECT_NE(service_->serving_threads[0], std::this_thread::get_id());
  EXPECT_TRUE(service_->on_binder_thread[0]);
  EXPECT_EQ(service_->serving_threads[1], std::this_thread::get_id());
  EXPECT_FALSE(service_->on_binder_thread[1]);
}

TEST_F(BinderTest, TwoCallsAreServedAtTheSameTime) {
  // Two parties are expected. If calls were served one at a time, the first would sit in the
  // handler until kLong ran out and answer 0.
  Gate both_inside(2);
  service_->rendezvous = &both_inside;
  auto call = [this] {
    Parcel reply;
    status_t status = proxy_->transact(EchoService::kRendezvous, Request(0), &reply);
    return status == OK ? reply.readInt32() : -1;
  };
  auto first = std::async(std::launch::async, call);
  auto second = std::async(std::launch::async, call);
  // Each call only returns 1 when the other was inside the service at the same time.
  EXPECT_EQ(first.get(), 1);
  EXPECT_EQ(second.get(), 1);
  EXPECT_GE(host::binder::BinderThreadCount(), 2u);
}

TEST_F(BinderTest, NestedCallsFromBusyBinderThreadsStillComplete) {
  // Both binder threads wait inside the service for each other, then each calls back into a
  // client object: those calls need further threads.
  Gate both_inside(2);
  service_->rendezvous = &both_inside;
  sp<EchoService> client = new EchoService();
  // The rendezvous makes sure that both binder threads are busy at once before the callbacks
  // start. Any failed step answers -1, which cannot be mistaken for 42.
  auto call = [&] {
    Parcel rendezvous;
    if (proxy_->transact(EchoService::kRendezvous, Request(0), &rendezvous) != OK) return -1;
    Parcel request;
    request.writeInterfaceToken(kDescriptor);
    request.writeStrongBinder(client);
    Parcel reply;
    if (proxy_->transact(EchoService::kCallBack, request, &reply) != OK) return -1;
    return reply.readInt32();
  };
  auto first = std::async(std::launch::async, call);
  auto second = std::async(std::launch::async, call);
  EXPECT_EQ(first.get(), 42);
  EXPECT_EQ(second.get(), 42);
}

TEST_F(BinderTest, ObjectsInAParcelArriveAsProxiesServedOnBinderThreads) {
  sp<EchoService> client = new EchoService();
  Parcel request;
  request.writeInterfaceToken(kDescriptor);
  request.writeStrongBinder(client);
  Parcel reply;
  ASSERT_EQ(proxy_->transact(EchoService::kCallBack, request, &reply), OK);
  EXPECT_EQ(reply.readInt32(), 42);

  std::lock_guard<std::mutex> lock(client->mutex);
  ASSERT_EQ(client->on_binder_thread.size(), 1u);
  EXPECT_TRUE(client->on_binder_thread[0]);
  // The client object was made on this thread, yet the call that came back to it through the
  // parcel was served elsewhere.
  EXPECT_NE(client->serving_threads[0], std::this_thread::get_id());
}

TEST_F(BinderTest, OneWayCallsReturnAtOnceAndKeepTheirOrder) {
  // Once opened, `hold` stays open, so a single Arrive lets all three calls through.
  Gate hold;
  Gate recorded(3);
  service_->hold = &hold;
  service_->recorded = &recorded;
  for (int32_t i = 1; i <= 3; ++i) {
    // Returns although the service is held inside the first call.
    ASSERT_EQ(proxy_->transact(EchoService::kRecord, Request(i), nullptr, IBinder::FLAG_ONEWAY), OK);
  }
  {
    std::lock_guard<std::mutex> lock(service_->mutex);
    // Nothing may be recorded yet: were the calls not one-way, the loop above would have waited
    // for the handler.
    EXPECT_TRUE(service_->order.empty());
  }
  hold.Arrive();
  ASSERT_TRUE(recorded.Wait());
  std::lock_guard<std::mutex> lock(service_->mutex);
  EXPECT_EQ(service_->order, (std::vector<int32_t>{1, 2, 3}));
}

TEST_F(BinderTest, ServiceErrorsReachTheCaller) {
  Parcel reply;
  // The token is right, so the request gets past enforceInterface and the unknown code falls
  // through to BBinder::onTransact.
  EXPECT_EQ(proxy_->transact(99, Request(0), &reply), UNKNOWN_TRANSACTION);

  Parcel wrong_token;
  wrong_token.writeInterfaceToken("test.IOther");
  wrong_token.writeInt32(1);
  // The same code with a good token would be answered; here the token check ends the call before
  // the value is read.
  EXPECT_EQ(proxy_->transact(EchoService::kDouble, wrong_token, &reply), BAD_TYPE);
}

TEST_F(BinderTest, GetServiceWaitsABoundedTime) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(defaultServiceManager()->getService("absent"), nullptr);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 100ms);
  // Far above the 100 ms timeout, to leave room for a slow machine, but still a limit.
  EXPECT_LT(waited, 5s);
  EXPECT_EQ(defaultServiceManager()->checkService("absent"), nullptr);
}

TEST_F(BinderTest, GetServiceReturnsAServiceRegisteredWhileItWaits) {
  host::binder::SetServiceWaitTimeout(kLong);
  auto lookup = std::async(std::launch::async,
                           [] { return defaultServiceManager()->getService("late"); });
  // Registers the service once the lookup is known to be under way. Registered earlier, it would
  // be found at once and the waiting would go untested.
  ASSERT_TRUE(host::binder::WaitForServiceLookup("late", kLong));
  sp<EchoService> late = new EchoService();
  ASSERT_EQ(defaultServiceManager()->addService("late", late), OK);
  ASSERT_EQ(lookup.wait_for(kLong), std::future_status::ready);
  sp<IBinder> found = lookup.get();
  ASSERT_NE(found, nullptr);
  Parcel reply;
  ASSERT_EQ(found->transact(EchoService::kDouble, Request(4), &reply), OK);
  EXPECT_EQ(reply.readInt32(), 8);
}

TEST_F(BinderTest, RegistrationIsCheckedAndTheManagerCanBeWithdrawn) {
  EXPECT_EQ(defaultServiceManager()->addService("", service_), BAD_VALUE);
  EXPECT_EQ(defaultServiceManager()->addService("null", nullptr), BAD_VALUE);
  // The two refused registrations left no entry behind.
  EXPECT_EQ(defaultServiceManager()->listServices(), (std::vector<std::string>{"echo"}));

  host::binder::SetServiceManagerAvailable(false);
  // Uses EXPECT, which carries on after a failure, so that the manager is made available again in
  // any case.
  EXPECT_EQ(defaultServiceManager(), nullptr);
  host::binder::SetServiceManagerAvailable(true);
  EXPECT_NE(defaultServiceManager(), nullptr);
}

TEST_F(BinderTest, KilledServiceNotifiesOnABinderThreadAndFailsLaterCalls) {
  sp<DeathRecorder> recorder = new DeathRecorder();
  ASSERT_EQ(proxy_->linkToDeath(recorder), OK);
  EXPECT_EQ(service_->linkToDeath(recorder), INVALID_OPERATION);  // local objects do not die

  ASSERT_TRUE(host::binder::KillService("echo"));
  ASSERT_TRUE(recorder->WaitForDeath());
  EXPECT_TRUE(recorder->on_binder_thread());
  EXPECT_EQ(recorder->who(), proxy_);

  Parcel reply;
  EXPECT_EQ(proxy_->transact(EchoService::kDouble, Request(1), &reply), DEAD_OBJECT);
  EXPECT_EQ(proxy_->transact(EchoService::kRecord, Request(1), nullptr, IBinder::FLAG_ONEWAY),
            DEAD_OBJECT);
  EXPECT_FALSE(proxy_->isBinderAlive());
  EXPECT_EQ(proxy_->linkToDeath(recorder), DEAD_OBJECT);
  EXPECT_EQ(proxy_->unlinkToDeath(recorder), DEAD_OBJECT);
  EXPECT_EQ(defaultServiceManager()->checkService("echo"), nullptr);
  {
    // The lock is dropped at the end of this block. Held longer, it would block the revived
    // service, whose handler takes the same mutex on a binder thread.
    std::lock_guard<std::mutex> lock(service_->mutex);
    EXPECT_TRUE(service_->serving_threads.empty());  // the dead object saw none of it
  }

  // Brought back: a new proxy serves again, the old one stays dead.
  ASSERT_TRUE(host::binder::RestartService("echo"));
  sp<IBinder> revived = defaultServiceManager()->checkService("echo");
  ASSERT_NE(revived, nullptr);
  EXPECT_NE(revived, proxy_);
  ASSERT_EQ(revived->transact(EchoService::kDouble, Request(3), &reply), OK);
  EXPECT_EQ(reply.readInt32(), 6);
  EXPECT_EQ(proxy_->transact(EchoService::kDouble, Request(1), &reply), DEAD_OBJECT);
  // Flushes first, so that a second notice, if there were one, would be counted. Neither the
  // restart nor the refused link adds to the single death.
  host::binder::FlushDeathNotifications();
  EXPECT_EQ(recorder->deaths(), 1);
}

TEST_F(BinderTest, OnlyLinkedAndLiveRecipientsHearOfADeath) {
  sp<DeathRecorder> kept = new DeathRecorder();
  sp<DeathRecorder> unlinked = new DeathRecorder();
  sp<DeathRecorder> dropped = new DeathRecorder();
  ASSERT_EQ(proxy_->linkToDeath(kept), OK);
  ASSERT_EQ(proxy_->linkToDeath(unlinked), OK);
  ASSERT_EQ(proxy_->linkToDeath(dropped), OK);
  EXPECT_EQ(proxy_->linkToDeath(nullptr), BAD_VALUE);

  EXPECT_EQ(proxy_->unlinkToDeath(unlinked), OK);
  // The first unlink removed the link, so the second finds none.
  EXPECT_EQ(proxy_->unlinkToDeath(unlinked), NAME_NOT_FOUND);
  {
    // Links hold recipients weakly: one its owner let go of is gone before the death and must
    // be skipped, not called (a call would be a use after free).
    wp<DeathRecorder> watch = dropped;
    dropped.clear();
    EXPECT_EQ(watch.promote(), nullptr);
  }

  ASSERT_TRUE(host::binder::KillBinder(service_));
  host::binder::FlushDeathNotifications();
  // Read after the flush; otherwise a 0 for `unlinked` could just mean that its notice had not run
  // yet.
  EXPECT_EQ(kept->deaths(), 1);
  EXPECT_EQ(unlinked->deaths(), 0);
  EXPECT_FALSE(host::binder::KillBinder(proxy_));  // proxies cannot be killed
  EXPECT_FALSE(host::binder::KillService("echo"));  // nothing registered any more
}

TEST(ProcessStateTest, OpensOneDriverOnce) {
  sp<ProcessState> state = ProcessState::initWithDriver("/dev/vndbinder");
  EXPECT_EQ(state->getDriverName(), "/dev/vndbinder");
  // Opening the same driver again gives the same object, as does self(). Another driver name ends
  // the process, which the death test below checks.
  EXPECT_EQ(ProcessState::initWithDriver("/dev/vndbinder"), state);
  EXPECT_EQ(ProcessState::self(), state);
  state->startThreadPool();
  EXPECT_TRUE(state->isThreadPoolStarted());
  EXPECT_GE(host::binder::BinderThreadCount(), 2u);

  // The threadsafe style runs the test binary again for the child instead of carrying on after a
  // bare fork, which matters because binder threads are running here. The child goes through this
  // test from its start, so it has opened the first driver before it reaches the second.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(ProcessState::initWithDriver("/dev/binder"), "binder already opened on /dev/vndbinder");
}

}  // namespace
}  // namespace android
