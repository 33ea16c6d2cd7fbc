// The service registry, serving threads and death notification, through a small interface of
// the tests' own built the way every host interface is.

#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/HostTransport.h>
#include <host/hidl.h>
#include <host/log_capture.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using android::sp;
using android::wp;
using android::hardware::hidl_death_recipient;
using android::hardware::Return;
using android::hardware::Void;
using android::hidl::base::V1_0::IBase;

// `descriptor` is the first half of the registry key and the name passed to registerAsService the
// second, so one object can be registered under several names.
struct IProbe : public IBase {
  static constexpr const char* descriptor = "host.test@1.0::IProbe";
  virtual Return<int32_t> add(int32_t a, int32_t b) = 0;
  // Runs `body` on the serving side (a test hook: lets a test block a call or look around).
  virtual Return<void> run(const std::function<void()>& body) = 0;

  static sp<IProbe> tryGetService(const std::string& name = "default");
  static sp<IProbe> getService(const std::string& name = "default");
  android::status_t registerAsService(const std::string& name = "default") {
    return android::hardware::details::RegisterService(descriptor, name, this);
  }
};

// Forwards each method as a lambda to be run on the real object. The lambdas capture the arguments
// by reference, which relies on the call being over before the proxy method returns.
class ProbeProxy : public android::hardware::details::HidlProxy<IProbe> {
 public:
  using HidlProxy::HidlProxy;
  Return<int32_t> add(int32_t a, int32_t b) override {
    return Call<int32_t>([&](IProbe* p) { return p->add(a, b); });
  }
  Return<void> run(const std::function<void()>& body) override {
    return Call<void>([&](IProbe* p) { return p->run(body); });
  }
};

// Differs from getService in the first flag alone: false asks for an immediate answer, true for a
// wait up to the configured timeout.
sp<IProbe> IProbe::tryGetService(const std::string& name) {
  return android::hardware::details::GetServiceAs<IProbe, ProbeProxy>(name, false, false);
}
sp<IProbe> IProbe::getService(const std::string& name) {
  return android::hardware::details::GetServiceAs<IProbe, ProbeProxy>(name, true, false);
}

// Records how often it was called and on which thread `add` last ran. The fields are atomic
// because serving threads write them while the test thread reads them.
class Probe : public IProbe {
 public:
  Return<int32_t> add(int32_t a, int32_t b) override {
    ++calls;
    last_thread = std::this_thread::get_id();
    return a + b;
  }
  Return<void> run(const std::function<void()>& body) override {
    ++calls;
    body();
    return Void();
  }
  std::atomic<int> calls{0};
  std::atomic<std::thread::id> last_thread{};
};

// Collects deaths and offers two ways to observe them: First() blocks through a future until one
// arrives, and Count() reads the present number, so it needs a flush before it.
class Recipient : public hidl_death_recipient {
 public:
  void serviceDied(uint64_t cookie, const wp<IBase>& who) override {
    // Promoting `who` here keeps the dead service's proxy alive inside the record, so a test can
    // compare it later.
    Death death{cookie, std::this_thread::get_id(), who.promote()};
    std::lock_guard<std::mutex> lock(mutex_);
    deaths_.push_back(death);
    // A promise can be set once and throws the second time, so later deaths go into the list
    // alone.
    if (!promised_) {
      promised_ = true;
      first_.set_value(death);
    }
  }
  struct Death {
    uint64_t cookie;
    std::thread::id thread;
    sp<IBase> who;
  };
  // May be called once per recipient, as a promise gives out its future a single time.
  std::future<Death> First() { return first_.get_future(); }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return deaths_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<Death> deaths_;
  bool promised_ = false;
  std::promise<Death> first_;
};

// The registry is shared by the whole process, so it is emptied on both sides of a test; services,
// hooks and timeouts left by one cannot reach the next.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override { host::hidl::Reset(); }
  void TearDown() override { host::hidl::Reset(); }
};

TEST_F(TransportTest, RegisteredServiceIsReachedThroughAProxy) {
  sp<Probe> probe = new Probe();
  ASSERT_EQ(android::OK, probe->registerAsService());
  EXPECT_EQ(std::vector<std::string>{"host.test@1.0::IProbe/default"}, host::hidl::ListServices());
  EXPECT_TRUE(host::hidl::IsRegistered(IProbe::descriptor));

  sp<IProbe> proxy = IProbe::tryGetService();
  ASSERT_NE(proxy, nullptr);
  EXPECT_TRUE(proxy->isRemote());
  // Compared as IProbe pointers: the caller must have been given a separate object, not the
  // registered one.
  EXPECT_NE(proxy.get(), static_cast<IProbe*>(probe.get()));
  Return<int32_t> sum = proxy->add(2, 3);
  ASSERT_TRUE(sum.isOk());
  EXPECT_EQ(5, static_cast<int32_t>(sum));
  EXPECT_TRUE(proxy->ping().isOk());

  EXPECT_EQ(IProbe::tryGetService("other"), nullptr);
}

TEST_F(TransportTest, RegistrationFailureHookFailsTheNextRegistrations) {
  // A count of 2 covers exactly the next two attempts; the third shows that the hook has run out
  // by itself.
  host::hidl::FailNextRegistrations(2, android::NO_INIT);
  sp<Probe> probe = new Probe();
  EXPECT_EQ(android::NO_INIT, probe->registerAsService());
  EXPECT_EQ(android::NO_INIT, probe->registerAsService());
  EXPECT_TRUE(host::hidl::ListServices().empty());
  EXPECT_EQ(android::OK, probe->registerAsService());
  EXPECT_NE(IProbe::tryGetService(), nullptr);
}

TEST_F(TransportTest, GetServiceWaitsABoundedTime) {
  host::hidl::SetGetServiceTimeout(std::chrono::milliseconds(50));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(IProbe::getService(), nullptr);
  auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the wait really took place. The upper one is generous, so a slow
  // machine does not fail the test.
  EXPECT_GE(waited, std::chrono::milliseconds(50));
  EXPECT_LT(waited, std::chrono::seconds(5));

  start = std::chrono::steady_clock::now();
  EXPECT_EQ(IProbe::tryGetService(), nullptr);
  // tryGetService must not wait, so it has to come back in less time than the 50 ms timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

TEST_F(TransportTest, GetServiceReturnsAServiceThatAppearsWhileItWaits) {
  // Long enough that the outcome does not depend on which thread runs first: the lookup finds the
  // service already there or is woken by its registration.
  host::hidl::SetGetServiceTimeout(std::chrono::seconds(30));
  sp<Probe> probe = new Probe();
  std::thread registrar([&] { EXPECT_EQ(android::OK, probe->registerAsService()); });
  sp<IProbe> proxy = IProbe::getService();
  registrar.join();
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(4, proxy->add(2, 2).withDefault(0));
}

// A start-up waits on the announcement of its service instead of polling getService.
TEST_F(TransportTest, RegistrationListenersHearTheirNameOnTheRegisteringThread) {
  struct Heard {
    std::thread::id thread;
    bool found = false;  // the service could be looked up when the listener ran
  };
  std::mutex mutex;
  std::vector<Heard> heard;
  const uint64_t id = host::hidl::AddRegistrationListener(IProbe::descriptor, "default", [&] {
    // Looks the service up from inside the listener, which works because the entry is made before
    // the announcement and the registry's mutex is free by then.
    Heard h{std::this_thread::get_id(), IProbe::tryGetService() != nullptr};
    std::lock_guard<std::mutex> lock(mutex);
    heard.push_back(h);
  });
  int other_calls = 0;
  host::hidl::AddRegistrationListener(IProbe::descriptor, "other", [&] { ++other_calls; });

  sp<Probe> probe = new Probe();
  // Written by the registering thread and read after the join, so it needs no lock.
  std::thread::id registrar_id;
  std::thread registrar([&] {
    registrar_id = std::this_thread::get_id();
    EXPECT_EQ(android::OK, probe->registerAsService());
  });
  registrar.join();
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].thread, registrar_id);
    EXPECT_TRUE(heard[0].found);
  }
  EXPECT_EQ(other_calls, 0);

  // A failed registration is not announced; a registration after a death is.
  host::hidl::FailNextRegistrations(1);
  sp<Probe> refused = new Probe();
  EXPECT_NE(android::OK, refused->registerAsService());
  // Killed first because registering an object that is still live under its name returns OK
  // without an announcement.
  ASSERT_TRUE(host::hidl::KillService(IProbe::descriptor));
  ASSERT_EQ(android::OK, probe->registerAsService());
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(heard.size(), 2u);
  }

  // Removed, and for the other name dropped by a reset, nothing is heard any more.
  host::hidl::RemoveRegistrationListener(id);
  host::hidl::RemoveRegistrationListener(id);  // an unknown id is ignored
  ASSERT_TRUE(host::hidl::KillService(IProbe::descriptor));
  ASSERT_EQ(android::OK, probe->registerAsService());
  // Also drops the listener for "other", which was never removed by id; the registration after it
  // must therefore leave `other_calls` at 0.
  host::hidl::Reset();
  ASSERT_EQ(android::OK, probe->registerAsService("other"));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(heard.size(), 2u);
  EXPECT_EQ(other_calls, 0);
}

TEST_F(TransportTest, CallsAreServedOnTheServicesDispatcherWhileTheCallerBlocks) {
  sp<Probe> probe = new Probe();
  ASSERT_EQ(android::OK, probe->registerAsService());
  sp<IProbe> proxy = IProbe::tryGetService();
  ASSERT_NE(proxy, nullptr);
  ASSERT_TRUE(proxy->add(1, 1).isOk());
  // The thread that ran `add`; the next lines expect it to differ from the caller's and to stay
  // the same for another caller.
  std::thread::id first = probe->last_thread;
  EXPECT_NE(std::this_thread::get_id(), first);

  // The caller blocks until the served call returns.
  std::atomic<bool> finished{false};
  ASSERT_TRUE(proxy->run([&] { finished = true; }).isOk());
  EXPECT_TRUE(finished);

  // Another caller thread reaches the same serving thread.
  std::thread([&] { EXPECT_TRUE(proxy->add(1, 2).isOk()); }).join();
  EXPECT_EQ(first, probe->last_thread.load());
}

// A lookup made on the serving thread must give the object and not a proxy, because LookUp
// compares the node's context with that thread's own.
TEST_F(TransportTest, ServiceSeesItselfAsALocalObject) {
  sp<Probe> probe = new Probe();
  ASSERT_EQ(android::OK, probe->registerAsService());
  sp<IProbe> proxy = IProbe::tryGetService();
  sp<IProbe> seen_inside;
  std::thread::id inner_thread;
  ASSERT_TRUE(proxy->run([&] {
                     seen_inside = IProbe::tryGetService();
                     // A proxy used on the serving thread runs in place instead of deadlocking.
                     EXPECT_EQ(3, proxy->add(1, 2).withDefault(0));
                     inner_thread = std::this_thread::get_id();
                   })
                  .isOk());
  EXPECT_EQ(seen_inside.get(), static_cast<IProbe*>(probe.get()));
  EXPECT_FALSE(seen_inside->isRemote());
  // `last_thread` was set by the nested `add`, so equality shows that it ran on the thread already
  // serving `run`.
  EXPECT_EQ(inner_thread, probe->last_thread.load());
}

TEST_F(TransportTest, JoinedPoolServesItsServicesUntilShutdown) {
  sp<Probe> probe = new Probe();
  std::promise<std::thread::id> registered;
  std::promise<void> joined_returned;
  std::thread service_main([&] {
    // One thread including the caller means that no extra thread is started; `service_main` itself
    // has to serve the calls.
    android::hardware::configureRpcThreadpool(1, /*callerWillJoin=*/true);
    EXPECT_EQ(android::OK, probe->registerAsService());
    registered.set_value(std::this_thread::get_id());
    android::hardware::joinRpcThreadpool();
    joined_returned.set_value();
  });
  // Waits for the registration, not for the join. A call sent before the thread joins simply stays
  // queued until it does.
  std::thread::id main_thread = registered.get_future().get();

  sp<IProbe> proxy = IProbe::tryGetService();
  ASSERT_NE(proxy, nullptr);
  ASSERT_TRUE(proxy->add(1, 1).isOk());
  EXPECT_EQ(main_thread, probe->last_thread.load());

  sp<Recipient> recipient = new Recipient();
  ASSERT_TRUE(proxy->linkToDeath(recipient, 5).withDefault(false));
  // Ends the pool's serving loop, which lets joinRpcThreadpool return; without it, the two waits
  // below would not finish.
  host::hidl::ShutdownRpcThreadpools();
  joined_returned.get_future().get();
  service_main.join();
  // The pool's process is gone: its services died with it.
  EXPECT_EQ(5u, recipient->First().get().cookie);
  EXPECT_FALSE(host::hidl::IsRegistered(IProbe::descriptor));
  EXPECT_TRUE(proxy->add(1, 1).isDeadObject());
}

TEST_F(TransportTest, PoolWithSeveralThreadsServesCallsConcurrently) {
  sp<Probe> probe = new Probe();
  // The thread that sets up the pool may end at once: with callerWillJoin false, both serving
  // threads belong to the pool.
  std::thread([&] {
    android::hardware::configureRpcThreadpool(2, /*callerWillJoin=*/false);
    EXPECT_EQ(android::OK, probe->registerAsService());
  }).join();
  sp<IProbe> proxy = IProbe::tryGetService();
  ASSERT_NE(proxy, nullptr);

  // Two calls held open at once prove two serving threads.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::thread::id> first_in, second_in;
  std::thread a([&] {
    EXPECT_TRUE(proxy->run([&] {
                       first_in.set_value(std::this_thread::get_id());
                       released.wait();
                     })
                    .isOk());
  });
  // Makes sure that the first call occupies a serving thread before the second is sent.
  std::thread::id first = first_in.get_future().get();
  std::thread b([&] {
    EXPECT_TRUE(proxy->run([&] { second_in.set_value(std::this_thread::get_id()); }).isOk());
  });
  // Gets a value only if another thread serves the second call while the first is still held; a
  // single serving thread would leave the test hanging here.
  std::thread::id second = second_in.get_future().get();
  EXPECT_NE(first, second);
  // The first call has to be let go before the joins, since thread `a` is blocked in it.
  release.set_value();
  a.join();
  b.join();
  host::hidl::ShutdownRpcThreadpools();
}

TEST_F(TransportTest, KillNotifiesRecipientsOnAnotherThreadAndCallsFailAfterwards) {
  sp<Probe> probe = new Probe();
  ASSERT_EQ(android::OK, probe->registerAsService());
  sp<IProbe> proxy = IProbe::tryGetService();
  sp<Recipient> recipient = new Recipient();
  Return<bool> linked = proxy->linkToDeath(recipient, 42);
  ASSERT_TRUE(linked.isOk());
  EXPECT_TRUE(static_cast<bool>(linked));
  ASSERT_TRUE(proxy->add(1, 1).isOk());
  int calls_before = probe->calls;

  // The kill returns without waiting for recipients, so the test waits on this future for the
  // delivery.
  std::future<Recipient::Death> death = recipient->First();
  ASSERT_TRUE(host::hidl::KillService(IProbe::descriptor));
  Recipient::Death d = death.get();
  EXPECT_EQ(42u, d.cookie);
  EXPECT_NE(std::this_thread::get_id(), d.thread);
  // The recipient is told about the proxy it was linked through, not about the service object.
  EXPECT_EQ(static_cast<IBase*>(proxy.get()), d.who.get());

  EXPECT_FALSE(host::hidl::IsRegistered(IProbe::descriptor));
  EXPECT_EQ(IProbe::tryGetService(), nullptr);
  Return<int32_t> after = proxy->add(1, 1);
  EXPECT_FALSE(after.isOk());
  EXPECT_TRUE(after.isDeadObject());
  EXPECT_FALSE(proxy->ping().isOk());
  EXPECT_EQ(calls_before, probe->calls.load());  // nothing reached the object
  EXPECT_FALSE(proxy->linkToDeath(recipient, 1).isOk());
  EXPECT_FALSE(proxy->unlinkToDeath(recipient).isOk());
  EXPECT_FALSE(host::hidl::KillService(IProbe::descriptor));
  // Without the flush a second, wrong notification could still be on its way when the count is
  // read.
  host::hidl::FlushDeathNotifications();
  EXPECT_EQ(1u, recipient->Count());
}

// Three recipients on one service: one unlinked, one whose proxy goes away, and one left linked as
// the control. After the kill their counts must be 0, 0 and 1.
TEST_F(TransportTest, UnlinkedAndProxyLessRecipientsHearNothing) {
  sp<Probe> probe = new Probe();
  ASSERT_EQ(android::OK, probe->registerAsService());
  sp<IProbe> proxy = IProbe::tryGetService();
  sp<IProbe> dropped = IProbe::tryGetService();
  sp<Recipient> unlinked = new Recipient();
  sp<Recipient> of_dropped_proxy = new Recipient();
  sp<Recipient> linked = new Recipient();
  ASSERT_TRUE(proxy->linkToDeath(unlinked, 1).withDefault(false));
  ASSERT_TRUE(proxy->linkToDeath(linked, 2).withDefault(false));
  ASSERT_TRUE(dropped->linkToDeath(of_dropped_proxy, 3).withDefault(false));
  EXPECT_TRUE(proxy->unlinkToDeath(unlinked).withDefault(false));
  // The default is true so that a transport error would fail the check; it passes only on a
  // successful answer of false. The null recipient below is tested in the same way.
  EXPECT_FALSE(proxy->unlinkToDeath(unlinked).withDefault(true));  // no longer linked
  EXPECT_FALSE(proxy->linkToDeath(nullptr, 4).withDefault(true));
  dropped.clear();  // a proxy takes its links with it

  ASSERT_TRUE(host::hidl::KillService(IProbe::descriptor));
  host::hidl::FlushDeathNotifications();
  EXPECT_EQ(1u, linked->Count());
  EXPECT_EQ(0u, unlinked->Count());
  EXPECT_EQ(0u, of_dropped_proxy->Count());
}

// Covers both sides of a kill: the name can be registered again, while the registry keeps no
// reference to the killed object.
TEST_F(TransportTest, KilledServiceIsReleasedAndCanBeBroughtBack) {
  sp<Probe> probe = new Probe();
  wp<Probe> weak = probe;
  ASSERT_EQ(android::OK, probe->registerAsService());
  sp<IProbe> old_proxy = IProbe::tryGetService();
  ASSERT_TRUE(host::hidl::KillService(IProbe::descriptor));

  // Brought back by registering again: new references work, old ones stay dead.
  ASSERT_EQ(android::OK, probe->registerAsService());
  sp<IProbe> new_proxy = IProbe::tryGetService();
  ASSERT_NE(new_proxy, nullptr);
  EXPECT_EQ(9, new_proxy->add(4, 5).withDefault(0));
  EXPECT_TRUE(old_proxy->add(4, 5).isDeadObject());

  ASSERT_TRUE(host::hidl::KillService(IProbe::descriptor));
  // Drops the last strong reference. Both proxies still exist, but the kill took the object out of
  // their nodes, so they do not keep it alive.
  probe.clear();
  EXPECT_EQ(weak.promote(), nullptr);  // the registry let go of it
}

TEST_F(TransportTest, ResetForgetsEverything) {
  sp<Probe> probe = new Probe();
  ASSERT_EQ(android::OK, probe->registerAsService("a"));
  ASSERT_EQ(android::OK, probe->registerAsService("b"));
  sp<IProbe> proxy = IProbe::tryGetService("a");
  sp<Recipient> recipient = new Recipient();
  ASSERT_TRUE(proxy->linkToDeath(recipient, 1).withDefault(false));
  // The hook and the timeout are set so that the reset has something to undo; the registration and
  // the timeout check below would fail if either survived.
  host::hidl::FailNextRegistrations(1);
  host::hidl::SetGetServiceTimeout(std::chrono::seconds(9));

  host::hidl::Reset();
  EXPECT_TRUE(host::hidl::ListServices().empty());
  EXPECT_TRUE(proxy->add(1, 1).isDeadObject());
  EXPECT_EQ(host::hidl::kDefaultGetServiceTimeout, host::hidl::GetServiceTimeout());
  EXPECT_EQ(android::OK, probe->registerAsService("a"));  // the failure hook is gone
  host::hidl::FlushDeathNotifications();
  EXPECT_EQ(0u, recipient->Count());  // a reset is no death
}

// Tries the edges of the accepted ranges, for instance SCHED_FIFO at 0 and 100, which lie just
// outside 1 to 99, and SCHED_OTHER at 20, just above 19.
TEST_F(TransportTest, MinSchedulerPolicyIsRecordedForValidRequests) {
  sp<Probe> probe = new Probe();
  struct Case {
    int policy;
    int priority;
    bool accepted;
  };
  for (const Case& c : {Case{SCHED_FIFO, 98, true}, Case{SCHED_RR, 1, true}, Case{SCHED_OTHER, -20, true},
                        Case{SCHED_FIFO, 0, false}, Case{SCHED_FIFO, 100, false},
                        Case{SCHED_OTHER, 20, false}, Case{12345, 1, false}}) {
    EXPECT_EQ(c.accepted, android::hardware::setMinSchedulerPolicy(probe, c.policy, c.priority))
        << c.policy << "/" << c.priority;
  }
  int policy = -1, priority = -1;
  ASSERT_TRUE(host::hidl::GetMinSchedulerPolicy(probe, &policy, &priority));
  // SCHED_OTHER with -20 is the third and last valid case. The four refused ones after it must not
  // overwrite the record.
  EXPECT_EQ(SCHED_OTHER, policy);  // the last accepted request wins
  EXPECT_EQ(-20, priority);
  EXPECT_FALSE(android::hardware::setMinSchedulerPolicy(nullptr, SCHED_FIFO, 98));
  // A second object of the same class has no record, as policies are kept per object.
  sp<Probe> other = new Probe();
  EXPECT_FALSE(host::hidl::GetMinSchedulerPolicy(other, &policy, &priority));
}

TEST_F(TransportTest, SecondPoolConfigurationOnAThreadIsIgnored) {
  host::ScopedLogCapture capture;
  // A thread of its own keeps the pool out of the test thread's thread-local context, where it
  // would affect later registrations.
  std::thread([] {
    android::hardware::configureRpcThreadpool(1, false);
    // The first pool is still live, so this request for 3 threads is dropped with the warning that
    // the capture looks for.
    android::hardware::configureRpcThreadpool(3, false);
  }).join();
  EXPECT_TRUE(capture.Contains("already configured"));
}

}  // namespace
