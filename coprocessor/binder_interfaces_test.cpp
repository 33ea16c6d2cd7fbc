/*
 * Calls the two binder interfaces through the host's binder support and checks what crosses
 * between caller and service. The fixture registers a FakeManager under its service name, looks it
 * up again and wraps the binder in a proxy, so a call on proxy_ passes through a transaction to
 * the fake, which records it and returns a preset status. RecordingResult is the receiving end in
 * the other direction and notes on which kind of thread a result arrived. The last two tests build
 * parcels by hand and transact on the binder itself, so they pin down the format apart from the
 * proxies.
 */
#include "coprocessor/INimbraPelorin.h"
#include "coprocessor/IPelorinResult.h"

#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/Status.h>

#include <host/binder.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace com {
namespace qelvar {
namespace nimbra {
namespace pelorin {
namespace {

using ::android::IBinder;
using ::android::IInterface;
using ::android::OK;
using ::android::Parcel;
using ::android::sp;
using ::android::binder::Status;
using namespace std::chrono_literals;

constexpr auto kLong = 10s;

// Values and thread flags are appended under one lock, so entry i of both vectors belongs to the
// same call. The accessors return copies, which a test can compare while further callbacks arrive.
class RecordingResult : public BnPelorinResult {
 public:
  Status onResult(int32_t result) override {
    std::lock_guard<std::mutex> lock(mutex_);
    results_.push_back(result);
    // Asked inside the callback because the answer concerns the thread that runs it, not the
    // object.
    on_binder_thread_.push_back(host::binder::IsBinderThread());
    cv_.notify_all();
    return Status::ok();
  }
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before sleeping, so a result that came in earlier counts at once;
    // false means that kLong passed with fewer than `count` results.
    return cv_.wait_for(lock, kLong, [&] { return results_.size() >= count; });
  }
  std::vector<int32_t> results() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
  }
  std::vector<bool> on_binder_thread() {
    std::lock_guard<std::mutex> lock(mutex_);
    return on_binder_thread_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<int32_t> results_;
  std::vector<bool> on_binder_thread_;
};

// Answers each call with `answer` and keeps the callbacks it was given.
class FakeManager : public BnNimbraPelorin {
 public:
  Status acquire(const sp<IPelorinResult>& callback) override { return Record(1, callback); }
  Status release(const sp<IPelorinResult>& callback) override { return Record(2, callback); }

  std::mutex mutex;
  std::vector<int> methods;
  std::vector<sp<IPelorinResult>> callbacks;
  Status answer;

 private:
  // `method` repeats the transaction code, 1 for acquire and 2 for release. Both vectors grow
  // together, so methods[i] was called with callbacks[i] until a test clears one of them.
  Status Record(int method, const sp<IPelorinResult>& callback) {
    std::lock_guard<std::mutex> lock(mutex);
    methods.push_back(method);
    callbacks.push_back(callback);
    return answer;
  }
};

class BinderInterfacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::binder::ResetServiceManager();
    manager_ = new FakeManager();
    ASSERT_EQ(::android::defaultServiceManager()->addService("nimbra_pelorin", manager_), OK);
    // Fetched by name instead of using manager_ directly: the lookup hands back a remote binder,
    // which asInterface has to wrap in a proxy.
    binder_ = ::android::defaultServiceManager()->getService("nimbra_pelorin");
    ASSERT_NE(binder_, nullptr);
    proxy_ = INimbraPelorin::asInterface(binder_);
  }
  void TearDown() override { host::binder::ResetServiceManager(); }

  sp<FakeManager> manager_;
  sp<IBinder> binder_;
  sp<INimbraPelorin> proxy_;
};

TEST_F(BinderInterfacesTest, ProxyCarriesTheCallbackThatAnswersOnABinderThread) {
  sp<RecordingResult> handler = new RecordingResult();
  ASSERT_TRUE(proxy_->acquire(handler).isOk());
  ASSERT_TRUE(proxy_->release(handler).isOk());

  sp<IPelorinResult> received;
  {
    std::lock_guard<std::mutex> lock(manager_->mutex);
    ASSERT_EQ(manager_->methods, (std::vector<int>{1, 2}));
    received = manager_->callbacks[0];
    // The manager holds a proxy of the handler, the same one for both calls.
    EXPECT_NE(IInterface::asBinder(received)->remoteBinder(), nullptr);
    EXPECT_EQ(IInterface::asBinder(manager_->callbacks[1]), IInterface::asBinder(received));
  }
  // The call goes back through the proxy the manager was given; -2 also shows that a negative
  // result keeps its sign on the way.
  ASSERT_TRUE(received->onResult(-2).isOk());
  ASSERT_TRUE(handler->WaitFor(1));
  EXPECT_EQ(handler->results(), (std::vector<int32_t>{-2}));
  EXPECT_EQ(handler->on_binder_thread(), (std::vector<bool>{true}));
}

TEST_F(BinderInterfacesTest, LocalObjectsAreUsedDirectly) {
  sp<RecordingResult> handler = new RecordingResult();
  sp<IPelorinResult> same = IPelorinResult::asInterface(IInterface::asBinder(handler));
  EXPECT_EQ(same.get(), static_cast<IPelorinResult*>(handler.get()));
  // onResult is a plain virtual call here, so it runs on the test's own thread and the result is
  // recorded before it returns; no wait is needed.
  ASSERT_TRUE(same->onResult(7).isOk());
  EXPECT_EQ(handler->on_binder_thread(), (std::vector<bool>{false}));  // no transaction

  EXPECT_EQ(INimbraPelorin::asInterface(nullptr), nullptr);
  // A remote binder becomes a proxy, a different object from the service itself.
  EXPECT_NE(static_cast<void*>(proxy_.get()), static_cast<void*>(manager_.get()));
}

TEST_F(BinderInterfacesTest, ReplyStatusesReachTheCaller) {
  const Status cases[] = {
      Status::ok(),
      Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "not yours"),
      Status::fromStatusT(::android::FAILED_TRANSACTION),
  };
  sp<RecordingResult> handler = new RecordingResult();
  for (const Status& answer : cases) {
    SCOPED_TRACE(answer.toString8());
    {
      std::lock_guard<std::mutex> lock(manager_->mutex);
      manager_->answer = answer;
    }
    Status status = proxy_->acquire(handler);
    EXPECT_EQ(status.exceptionCode(), answer.exceptionCode());
    EXPECT_EQ(status.transactionError(), answer.transactionError());
    // A transport error travels as the result of the transaction and not as text in the reply, so
    // only its codes are compared.
    if (answer.exceptionCode() != Status::EX_TRANSACTION_FAILED) {
      EXPECT_EQ(status.exceptionMessage(), answer.exceptionMessage());
    }
  }
}

TEST_F(BinderInterfacesTest, NullCallbackIsRefusedBeforeTheService) {
  Status status = proxy_->acquire(nullptr);
  EXPECT_EQ(status.exceptionCode(), Status::EX_NULL_POINTER);
  std::lock_guard<std::mutex> lock(manager_->mutex);
  EXPECT_TRUE(manager_->methods.empty());
}

TEST_F(BinderInterfacesTest, DeadManagerIsATransportFailure) {
  // The proxy was obtained in SetUp, before the service dies, so this covers a caller that still
  // holds a stale binder.
  ASSERT_TRUE(host::binder::KillService("nimbra_pelorin"));
  sp<RecordingResult> handler = new RecordingResult();
  Status status = proxy_->acquire(handler);
  EXPECT_EQ(status.exceptionCode(), Status::EX_TRANSACTION_FAILED);
  EXPECT_EQ(status.transactionError(), ::android::DEAD_OBJECT);
}

// The wire format is fixed by the manager: token first, then the callback; code 1 acquires and
// code 2 releases; the reply starts with the status.
TEST_F(BinderInterfacesTest, WireFormatOfTheManager) {
  sp<RecordingResult> handler = new RecordingResult();
  struct Case {
    uint32_t code;
    const char* token;
    ::android::status_t transport;
    int method;  // 0: the service is not reached
  };
  const Case cases[] = {
      {1, "com.qelvar.nimbra.pelorin.INimbraPelorin", OK, 1},
      {2, "com.qelvar.nimbra.pelorin.INimbraPelorin", OK, 2},
      {1, "com.qelvar.nimbra.pelorin.IPelorinResult", ::android::BAD_TYPE, 0},
      {3, "com.qelvar.nimbra.pelorin.INimbraPelorin", ::android::UNKNOWN_TRANSACTION, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    {
      std::lock_guard<std::mutex> lock(manager_->mutex);
      manager_->methods.clear();
    }
    Parcel data;
    data.writeInterfaceToken(c.token);
    data.writeStrongBinder(IInterface::asBinder(handler));
    Parcel reply;
    ASSERT_EQ(binder_->transact(c.code, data, &reply), c.transport);
    std::lock_guard<std::mutex> lock(manager_->mutex);
    if (c.method == 0) {
      EXPECT_TRUE(manager_->methods.empty());
    } else {
      EXPECT_EQ(manager_->methods, (std::vector<int>{c.method}));
      // A status is written with its exception code first, so the first integer of a successful
      // reply is EX_NONE.
      EXPECT_EQ(reply.readInt32(), Status::EX_NONE);
    }
  }
}

TEST_F(BinderInterfacesTest, WireFormatOfTheResultCallback) {
  sp<RecordingResult> handler = new RecordingResult();
  // Registered only to obtain a remote binder for the handler, so that the hand-made parcels pass
  // through a transaction.
  ASSERT_EQ(::android::defaultServiceManager()->addService("result", handler), OK);
  sp<IBinder> remote = ::android::defaultServiceManager()->checkService("result");
  ASSERT_NE(remote, nullptr);

  Parcel data;
  data.writeInterfaceToken("com.qelvar.nimbra.pelorin.IPelorinResult");
  data.writeInt32(-3);
  Parcel reply;
  ASSERT_EQ(remote->transact(1, data, &reply), OK);
  EXPECT_EQ(reply.readInt32(), Status::EX_NONE);
  EXPECT_EQ(handler->results(), (std::vector<int32_t>{-3}));

  Parcel truncated;  // token without the result
  truncated.writeInterfaceToken("com.qelvar.nimbra.pelorin.IPelorinResult");
  EXPECT_EQ(remote->transact(1, truncated, &reply), ::android::NOT_ENOUGH_DATA);
  Parcel foreign;
  foreign.writeInterfaceToken("com.qelvar.nimbra.pelorin.INimbraPelorin");
  foreign.writeInt32(0);
  EXPECT_EQ(remote->transact(1, foreign, &reply), ::android::BAD_TYPE);
  // Still the one result from the well-formed call: neither the short parcel nor the one with the
  // foreign token got as far as onResult.
  EXPECT_EQ(handler->results().size(), 1u);
}

}  // namespace
}  // namespace pelorin
}  // namespace nimbra
}  // namespace qelvar
}  // namespace com
