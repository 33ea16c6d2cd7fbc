/*
 * Checks the face proxy against a scripted service, and the enum types and the callback recorder
 * by themselves. The proxy tests register a ScriptedFace, look it up again through getService and
 * call the result; the service notes the text of a call and the thread that ran it, then gives a
 * scripted answer. Results travel back through the result callback of the call, on the caller's
 * thread, or through the client callback set by setCallback, on the service's thread. The hidl
 * host state is shared between tests, so the fixture resets it before and after a test.
 */
#include <android/hardware/biometrics/face/1.0/IBiometricsFace.h>
#include <host/face_callback_recorder.h>
#include <host/hidl.h>

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using android::sp;
using android::hardware::hidl_handle;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hardware::Return;
using android::hardware::Void;
using namespace android::hardware::biometrics::face::V1_0;
using host::FaceCallbackRecorder;
using Kind = host::FaceCallbackRecorder::Kind;

// Names are compared with literals and numbers with constants because peers depend on them:
// changing an enumerator's number would break a peer that keeps the old one.
TEST(FaceTypes, CarryThePublishedValuesAndNames) {
  struct Case {
    uint32_t value;
    std::string name;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {static_cast<uint32_t>(Status::OK), "OK", toString(Status::OK)},
           {static_cast<uint32_t>(Status::ILLEGAL_ARGUMENT), "ILLEGAL_ARGUMENT", toString(Status::ILLEGAL_ARGUMENT)},
           {static_cast<uint32_t>(Status::NOT_ENROLLED), "NOT_ENROLLED", toString(Status::NOT_ENROLLED)},
           {static_cast<uint32_t>(Feature::REQUIRE_ATTENTION), "REQUIRE_ATTENTION", toString(Feature::REQUIRE_ATTENTION)},
           {static_cast<uint32_t>(Feature::REQUIRE_DIVERSITY), "REQUIRE_DIVERSITY", toString(Feature::REQUIRE_DIVERSITY)},
           {static_cast<uint32_t>(FaceError::HW_UNAVAILABLE), "HW_UNAVAILABLE", toString(FaceError::HW_UNAVAILABLE)},
           {static_cast<uint32_t>(FaceError::CANCELED), "CANCELED", toString(FaceError::CANCELED)},
           {static_cast<uint32_t>(FaceError::VENDOR), "VENDOR", toString(FaceError::VENDOR)},
           {static_cast<uint32_t>(FaceError::LOCKOUT_PERMANENT), "LOCKOUT_PERMANENT", toString(FaceError::LOCKOUT_PERMANENT)},
           {static_cast<uint32_t>(FaceAcquiredInfo::GOOD), "GOOD", toString(FaceAcquiredInfo::GOOD)},
           {static_cast<uint32_t>(FaceAcquiredInfo::FACE_OBSCURED), "FACE_OBSCURED", toString(FaceAcquiredInfo::FACE_OBSCURED)},
           {static_cast<uint32_t>(FaceAcquiredInfo::START), "START", toString(FaceAcquiredInfo::START)},
           {static_cast<uint32_t>(FaceAcquiredInfo::SENSOR_DIRTY), "SENSOR_DIRTY", toString(FaceAcquiredInfo::SENSOR_DIRTY)},
           {static_cast<uint32_t>(FaceAcquiredInfo::VENDOR), "VENDOR", toString(FaceAcquiredInfo::VENDOR)},
       }) {
    EXPECT_EQ(c.name, c.text) << c.value;
  }
  EXPECT_EQ(2u, static_cast<uint32_t>(Status::OPERATION_NOT_SUPPORTED));
  EXPECT_EQ(3u, static_cast<uint32_t>(Status::INTERNAL_ERROR));
  EXPECT_EQ(4u, static_cast<uint32_t>(Status::NOT_ENROLLED));
  EXPECT_EQ(5, static_cast<int32_t>(FaceError::CANCELED));
  EXPECT_EQ(8, static_cast<int32_t>(FaceError::VENDOR));
  EXPECT_EQ(9, static_cast<int32_t>(FaceError::LOCKOUT_PERMANENT));
  EXPECT_EQ(19, static_cast<int32_t>(FaceAcquiredInfo::FACE_OBSCURED));
  EXPECT_EQ(20, static_cast<int32_t>(FaceAcquiredInfo::START));
  EXPECT_EQ(21, static_cast<int32_t>(FaceAcquiredInfo::SENSOR_DIRTY));
  EXPECT_EQ(22, static_cast<int32_t>(FaceAcquiredInfo::VENDOR));
  // 23 is one past VENDOR and has no enumerator, so it falls back to its decimal form.
  EXPECT_EQ("23", toString(static_cast<FaceAcquiredInfo>(23)));
  // Stays negative because toString casts to int32_t; with uint32_t it would read 4294967295.
  EXPECT_EQ("-1", toString(static_cast<FaceError>(-1)));
  static_assert(std::is_same_v<std::underlying_type_t<FaceAcquiredInfo>, int32_t>);
  static_assert(std::is_same_v<std::underlying_type_t<FaceError>, int32_t>);
  static_assert(std::is_same_v<std::underlying_type_t<Status>, uint32_t>);
  static_assert(std::is_same_v<std::underlying_type_t<Feature>, uint32_t>);
}

// A face service that answers from scripted values and records what reached it.
class ScriptedFace : public IBiometricsFace {
 public:
  // The callback is kept for authenticate, which reports through it. 42 is the value of the answer
  // here and the device id there.
  Return<void> setCallback(const sp<IBiometricsFaceClientCallback>& cb, setCallback_cb result) override {
    Note("setCallback");
    callback = cb;
    result({Status::OK, 42});
    return Void();
  }
  Return<Status> setActiveUser(int32_t userId, const hidl_string& storePath) override {
    Note("setActiveUser " + std::to_string(userId) + " " + std::string(storePath));
    // A negative user is the one input this service turns down, giving the test an error status
    // that depends on an argument.
    return userId < 0 ? Status::ILLEGAL_ARGUMENT : Status::OK;
  }
  Return<void> generateChallenge(uint32_t timeout, generateChallenge_cb result) override {
    Note("generateChallenge " + std::to_string(timeout));
    // Leaving out the answer while still returning Void imitates a service that breaks the
    // contract; the death test relies on it.
    if (!skip_result_callback) result({Status::OK, 0x1122334455667788ull});
    return Void();
  }
  Return<Status> enroll(const hidl_vec<uint8_t>& hat, uint32_t timeoutSec,
                        const hidl_vec<Feature>& disabled) override {
    Note("enroll " + std::to_string(hat.size()) + " " + std::to_string(timeoutSec) + " " +
         std::to_string(disabled.size()));
    return Status::OK;
  }
  // Note returns void, so the comma operator runs it first and then yields the status.
  // INTERNAL_ERROR, unlike the OK of cancel, shows that an error status passes through unchanged.
  Return<Status> revokeChallenge() override { return Note("revokeChallenge"), Status::INTERNAL_ERROR; }
  Return<Status> setFeature(Feature f, bool enabled, const hidl_vec<uint8_t>& hat, uint32_t faceId) override {
    Note("setFeature " + toString(f) + " " + (enabled ? "1" : "0") + " " + std::to_string(hat.size()) +
         " " + std::to_string(faceId));
    return Status::NOT_ENROLLED;
  }
  Return<void> getFeature(Feature f, uint32_t faceId, getFeature_cb result) override {
    Note("getFeature " + toString(f) + " " + std::to_string(faceId));
    result({Status::OK, true});
    return Void();
  }
  Return<void> getAuthenticatorId(getAuthenticatorId_cb result) override {
    Note("getAuthenticatorId");
    result({Status::OK, 7});
    return Void();
  }
  Return<Status> cancel() override { return Note("cancel"), Status::OK; }
  Return<Status> enumerate() override { return Note("enumerate"), Status::OK; }
  Return<Status> remove(uint32_t faceId) override {
    return Note("remove " + std::to_string(faceId)), Status::OK;
  }
  Return<Status> authenticate(uint64_t operationId) override {
    Note("authenticate " + std::to_string(operationId));
    // As the real service does later on its own thread: answer through the client callback.
    if (callback != nullptr) {
      // The outcome of the delivery is stored and not acted on, so authenticate answers OK even
      // when the client cannot be reached. The arguments are device 42, face 1, user 10 and a
      // token of three bytes.
      last_delivery_ok = callback->onAuthenticated(42, 1, 10, hidl_vec<uint8_t>{9, 8, 7}).isOk();
    }
    return Status::OK;
  }
  Return<Status> userActivity() override { return Note("userActivity"), Status::OK; }
  Return<Status> resetLockout(const hidl_vec<uint8_t>& hat) override {
    return Note("resetLockout " + std::to_string(hat.size())), Status::OK;
  }
  Return<void> debug(const hidl_handle& fd, const hidl_vec<hidl_string>& options) override {
    // options[0] requires the caller to pass at least one option.
    Note("debug " + std::to_string(fd->numFds) + " " + std::string(options[0]));
    return Void();
  }

  // Appends to both vectors under one lock, so calls[i] and threads[i] belong to the same call;
  // the forwarding test relies on the shared index.
  void Note(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(call);
    threads.push_back(std::this_thread::get_id());
  }

  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<std::thread::id> threads;
  sp<IBiometricsFaceClientCallback> callback;
  bool skip_result_callback = false;
  // Starts true, so a false shows that a delivery was tried and failed.
  bool last_delivery_ok = true;
};

class FaceProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears what an earlier test may have left before this one registers its service.
    host::hidl::Reset();
    face_ = new ScriptedFace();
    ASSERT_EQ(android::OK, face_->registerAsService());
    // Looked up and not built directly, so the tests go through GetServiceAs and use what a client
    // would get.
    proxy_ = IBiometricsFace::getService();
    ASSERT_NE(proxy_, nullptr);
  }
  void TearDown() override { host::hidl::Reset(); }

  sp<ScriptedFace> face_;
  sp<IBiometricsFace> proxy_;
};

TEST_F(FaceProxyTest, ForwardsEveryMethodWithItsArgumentsAndAnswer) {
  std::thread::id caller = std::this_thread::get_id();
  std::vector<std::thread::id> result_threads;
  OptionalUint64 u64;
  OptionalBool flag;

  sp<FaceCallbackRecorder> recorder = new FaceCallbackRecorder();
  ASSERT_TRUE(proxy_->setCallback(recorder, [&](const OptionalUint64& r) {
                       u64 = r;
                       result_threads.push_back(std::this_thread::get_id());
                     }).isOk());
  EXPECT_EQ((OptionalUint64{Status::OK, 42}), u64);
  // The cast takes the Status out of Return<Status>, so that EXPECT_EQ compares two values of one
  // type.
  EXPECT_EQ(Status::ILLEGAL_ARGUMENT, static_cast<Status>(proxy_->setActiveUser(-1, "/data/x")));
  EXPECT_EQ(Status::OK, static_cast<Status>(proxy_->setActiveUser(10, "/data/vendor_de/10/facedata")));
  ASSERT_TRUE(proxy_->generateChallenge(600, [&](const OptionalUint64& r) {
                       u64 = r;
                       result_threads.push_back(std::this_thread::get_id());
                     }).isOk());
  // Wider than 32 bits and with distinct bytes, so a truncated or byte-swapped value would differ.
  EXPECT_EQ(0x1122334455667788ull, u64.value);
  // The service notes sizes, not contents: 69 bytes, a timeout of 30 and one feature become
  // "enroll 69 30 1".
  EXPECT_EQ(Status::OK, static_cast<Status>(proxy_->enroll(hidl_vec<uint8_t>(69), 30,
                                                            {Feature::REQUIRE_DIVERSITY})));
  EXPECT_EQ(Status::INTERNAL_ERROR, static_cast<Status>(proxy_->revokeChallenge()));
  EXPECT_EQ(Status::NOT_ENROLLED,
            static_cast<Status>(proxy_->setFeature(Feature::REQUIRE_ATTENTION, false, {1, 2}, 1)));
  ASSERT_TRUE(proxy_->getFeature(Feature::REQUIRE_DIVERSITY, 2, [&](const OptionalBool& r) {
                       flag = r;
                     }).isOk());
  EXPECT_EQ((OptionalBool{Status::OK, true}), flag);
  ASSERT_TRUE(proxy_->getAuthenticatorId([&](const OptionalUint64& r) { u64 = r; }).isOk());
  EXPECT_EQ(7u, u64.value);
  EXPECT_TRUE(proxy_->cancel().isOk());
  EXPECT_TRUE(proxy_->enumerate().isOk());
  EXPECT_TRUE(proxy_->remove(1).isOk());
  // 12345678901 is above 4294967295, so an operation id cut to 32 bits would show in the recorded
  // text.
  EXPECT_TRUE(proxy_->authenticate(12345678901ull).isOk());
  EXPECT_TRUE(proxy_->userActivity().isOk());
  EXPECT_TRUE(proxy_->resetLockout({1, 2, 3}).isOk());
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  native_handle_t* h = native_handle_create(1, 0);
  h->data[0] = fd;
  hidl_handle handle;
  // true gives handle the ownership of h, so the descriptor is closed and h freed when handle goes
  // out of scope; closing fd here as well would close it twice.
  handle.setTo(h, true);
  EXPECT_TRUE(proxy_->debug(handle, {"--skip_unlocks"}).isOk());

  std::lock_guard<std::mutex> lock(face_->mutex);
  EXPECT_EQ((std::vector<std::string>{
                "setCallback", "setActiveUser -1 /data/x", "setActiveUser 10 /data/vendor_de/10/facedata",
                "generateChallenge 600", "enroll 69 30 1", "revokeChallenge",
                "setFeature REQUIRE_ATTENTION 0 2 1", "getFeature REQUIRE_DIVERSITY 2",
                "getAuthenticatorId", "cancel", "enumerate", "remove 1", "authenticate 12345678901",
                "userActivity", "resetLockout 3", "debug 1 --skip_unlocks"}),
            face_->calls);
  // Served on the service's thread; result callbacks handed back on the caller's.
  for (std::thread::id t : face_->threads) EXPECT_NE(caller, t);
  // Deliver runs the caller's callback after the call has come back, which keeps it off the
  // serving thread.
  for (std::thread::id t : result_threads) EXPECT_EQ(caller, t);
  // The client callback is handed over as it is, so the service calls it directly.
  EXPECT_EQ(face_->callback.get(), static_cast<IBiometricsFaceClientCallback*>(recorder.get()));
  FaceCallbackRecorder::Event e;
  ASSERT_TRUE(recorder->WaitForKind(Kind::kAuthenticated, &e));
  EXPECT_EQ(42u, e.device_id);
  EXPECT_EQ(1u, e.face_id);
  EXPECT_EQ(10, e.user_id);
  EXPECT_EQ((std::vector<uint8_t>{9, 8, 7}), e.token);
  // Index 12 is authenticate: twelve calls come before it in the list above, counting
  // setActiveUser twice. The client callback ran inside that call, hence on the same thread.
  EXPECT_EQ(face_->threads[12], e.thread);
}

TEST_F(FaceProxyTest, KilledServiceFailsEveryCallWithoutCallingBack) {
  // The proxy was obtained before the kill, so this tests a client holding on to a service that
  // has died.
  ASSERT_TRUE(host::hidl::KillService(IBiometricsFace::descriptor));
  bool called = false;
  Return<void> r = proxy_->generateChallenge(0, [&](const OptionalUint64&) { called = true; });
  EXPECT_TRUE(r.isDeadObject());
  EXPECT_FALSE(called);
  EXPECT_FALSE(proxy_->authenticate(1).isOk());
  // withDefault gives its argument when the transport failed, sparing the caller a separate isOk()
  // check.
  EXPECT_EQ(Status::INTERNAL_ERROR, proxy_->authenticate(1).withDefault(Status::INTERNAL_ERROR));
  std::lock_guard<std::mutex> lock(face_->mutex);
  EXPECT_TRUE(face_->calls.empty());
}

using FaceProxyDeathTest = FaceProxyTest;

// The suite name ends in DeathTest because GoogleTest runs such suites before the others, while
// fewer threads exist; the alias keeps the fixture.
TEST_F(FaceProxyDeathTest, ServiceThatSkipsItsResultCallbackIsAProgrammingError) {
  // The serving thread must exist in the child too: run the test afresh there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child repeats the test from its start, so this line runs there too before the statement
  // that dies.
  face_->skip_result_callback = true;
  // The pattern is a regular expression matched against the child's stderr, so the parentheses of
  // the check are escaped.
  EXPECT_DEATH(proxy_->generateChallenge(0, [](const OptionalUint64&) {}),
               "Check failed: values_.has_value\\(\\) generateChallenge: result callback not called");
}

TEST(FaceCallbackRecorder, RecordsEveryKindAndWaitsForOne) {
  sp<FaceCallbackRecorder> recorder = new FaceCallbackRecorder();
  EXPECT_TRUE(recorder->onAcquired(42, 3, FaceAcquiredInfo::START, 0).isOk());
  EXPECT_TRUE(recorder->onAcquired(42, 3, FaceAcquiredInfo::TOO_DARK, 5).isOk());
  EXPECT_TRUE(recorder->onEnrollResult(42, 1, 3, 0).isOk());
  EXPECT_TRUE(recorder->onError(42, 3, FaceError::CANCELED, 0).isOk());
  EXPECT_TRUE(recorder->onRemoved(42, {1}, 3).isOk());
  EXPECT_TRUE(recorder->onEnumerate(42, {}, 3).isOk());
  EXPECT_TRUE(recorder->onLockoutChanged(UINT64_MAX).isOk());
  EXPECT_EQ(7u, recorder->Count());
  EXPECT_EQ(2u, recorder->Count(Kind::kAcquired));

  FaceCallbackRecorder::Event e;
  // The last argument counts within the kind: 1 is the second kAcquired event, the one with
  // TOO_DARK and 5.
  ASSERT_TRUE(recorder->WaitForKind(Kind::kAcquired, &e, 1));
  EXPECT_EQ(FaceAcquiredInfo::TOO_DARK, e.acquired_info);
  EXPECT_EQ(5, e.vendor_code);
  // Here the index runs over events of all kinds, so 3 is the fourth one sent, onError.
  ASSERT_TRUE(recorder->WaitForEvent(3, &e));
  EXPECT_EQ(Kind::kError, e.kind);
  EXPECT_EQ(FaceError::CANCELED, e.error);
  ASSERT_TRUE(recorder->WaitForKind(Kind::kRemoved, &e));
  EXPECT_EQ(std::vector<uint32_t>{1}, e.face_ids);
  ASSERT_TRUE(recorder->WaitForKind(Kind::kLockoutChanged, &e));
  EXPECT_EQ(UINT64_MAX, e.duration);
  // Nothing of this kind was sent, so the wait ends with false after its limit of 1 ms; the null
  // pointer says that the event itself is not wanted.
  EXPECT_FALSE(recorder->WaitForKind(Kind::kAuthenticated, nullptr, 0, std::chrono::milliseconds(1)));
  EXPECT_FALSE(recorder->WaitForEvent(7, nullptr, std::chrono::milliseconds(1)));
  EXPECT_EQ("onLockoutChanged", host::ToString(Kind::kLockoutChanged));
  recorder->Clear();
  EXPECT_EQ(0u, recorder->Count());
}

TEST(FaceCallbackRecorder, WaitsForACallbackFromAnotherThread) {
  sp<FaceCallbackRecorder> recorder = new FaceCallbackRecorder();
  std::promise<std::thread::id> sender;
  std::thread t([&] {
    sender.set_value(std::this_thread::get_id());
    recorder->onEnrollResult(42, 1, 0, 0);
  });
  FaceCallbackRecorder::Event e;
  ASSERT_TRUE(recorder->WaitForKind(Kind::kEnrollResult, &e));
  EXPECT_EQ(sender.get_future().get(), e.thread);
  t.join();
}

TEST(FaceCallbackRecorder, CanAnswerWithATransportFailure) {
  sp<FaceCallbackRecorder> recorder = new FaceCallbackRecorder();
  recorder->SetFailDelivery(true);
  // The recorder answers as a dead peer would and still stores the event, so a test can check
  // both.
  Return<void> r = recorder->onError(42, 0, FaceError::LOCKOUT, 0);
  EXPECT_FALSE(r.isOk());
  EXPECT_TRUE(r.isDeadObject());
  EXPECT_EQ(1u, recorder->Count(Kind::kError));  // still recorded
  recorder->SetFailDelivery(false);
  EXPECT_TRUE(recorder->onLockoutChanged(0).isOk());
}

TEST_F(FaceProxyTest, ServiceIgnoringAFailedDeliveryCarriesOn) {
  sp<FaceCallbackRecorder> recorder = new FaceCallbackRecorder();
  recorder->SetFailDelivery(true);
  ASSERT_TRUE(proxy_->setCallback(recorder, [](const OptionalUint64&) {}).isOk());
  // Two outcomes are kept apart: the client callback fails inside the service, yet the
  // authenticate call itself returns OK.
  EXPECT_EQ(Status::OK, static_cast<Status>(proxy_->authenticate(1)));
  EXPECT_FALSE(face_->last_delivery_ok);
  EXPECT_EQ(1u, recorder->Count(Kind::kAuthenticated));
}

}  // namespace
