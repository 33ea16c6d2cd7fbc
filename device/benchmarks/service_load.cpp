// service_load: the face service on the simulated device under 2, 4 and 8 client threads that
// call it at once (unlocks of the enrolled owner, cancels, listings, challenges, features, user
// switches, lockout resets with bad tokens, ...) for a fixed time each. It prints the calls per
// second of each run and the resident memory and the heap in use before and after them, and
// fails (exit 1) when a call does not return within a bound (a deadlock: it exits at once,
// naming the call), when the resident memory grows by more than 4 MiB and half a KiB per call,
// or when the heap in use grows by more than 4 MiB and 0.05 KiB per call; a leak of about 1 KiB
// per call exceeds both from 10 s per run on. Resident memory still settles by a few MiB after
// the warm-up (the allocator's arenas of the many short-lived threads); the heap stays flat.
//
//   service_load [seconds per run]     (default 10; FACE_LOAD_SECONDS too)

#include <android/hardware/biometrics/face/1.0/IBiometricsFace.h>
#include <android/hardware/biometrics/face/1.0/IBiometricsFaceClientCallback.h>
#include <host/trace.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "device/face_scenes.h"
#include "device/face_service.h"
#include "device/process_memory.h"
#include "device/simulated_device.h"

namespace {

using android::sp;
using android::hardware::hidl_vec;
using android::hardware::Return;
using android::hardware::Void;
using android::hardware::biometrics::face::V1_0::FaceAcquiredInfo;
using android::hardware::biometrics::face::V1_0::FaceError;
using android::hardware::biometrics::face::V1_0::Feature;
using android::hardware::biometrics::face::V1_0::IBiometricsFace;
using android::hardware::biometrics::face::V1_0::IBiometricsFaceClientCallback;
using android::hardware::biometrics::face::V1_0::OptionalBool;
using android::hardware::biometrics::face::V1_0::OptionalUint64;
using android::hardware::biometrics::face::V1_0::Status;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kSlowdown = 5;
#else
constexpr int kSlowdown = 1;
#endif

constexpr uint32_t kOwner = 31;
constexpr int kUsers = 3;
// A call waits at most for its body (1.8 s), behind the calls of the other threads on the one
// binder thread; far beyond that it is taken for a deadlock.
constexpr std::chrono::seconds kDeadlockBound{60 * kSlowdown};
constexpr double kLeakBoundKiBPerCall = 0.5;
constexpr double kSettlingKiB = 4096;
// The heap in use is the sharper figure: it does not carry what the allocator's arenas keep.
// The allowance is for what happens to be in flight at either reading.
constexpr double kHeapLeakBoundKiBPerCall = 0.05;

// Counts the callbacks; keeps nothing else, so that its own memory stays flat.
class CountingCallback : public IBiometricsFaceClientCallback {
 public:
  Return<void> onEnrollResult(uint64_t, uint32_t, int32_t, uint32_t remaining) override {
    if (remaining == 0) enrolled_ = true;
    return Count();
  }
  Return<void> onAuthenticated(uint64_t, uint32_t, int32_t, const hidl_vec<uint8_t>&) override {
    authenticated_++;
    return Count();
  }
  Return<void> onAcquired(uint64_t, int32_t, FaceAcquiredInfo, int32_t) override { return Count(); }
  Return<void> onError(uint64_t, int32_t, FaceError error, int32_t) override {
    if (error == FaceError::CANCELED) canceled_++;
    return Count();
  }
  Return<void> onRemoved(uint64_t, const hidl_vec<uint32_t>&, int32_t) override { return Count(); }
  Return<void> onEnumerate(uint64_t, const hidl_vec<uint32_t>&, int32_t) override { return Count(); }
  Return<void> onLockoutChanged(uint64_t) override { return Count(); }

  uint64_t callbacks() const { return callbacks_.load(); }
  uint64_t canceled() const { return canceled_.load(); }
  uint64_t authenticated() const { return authenticated_.load(); }
  bool enrolled() const { return enrolled_.load(); }

 private:
  Return<void> Count() {
    callbacks_++;
    return Void();
  }
  std::atomic<uint64_t> callbacks_{0};
  std::atomic<uint64_t> canceled_{0};
  std::atomic<uint64_t> authenticated_{0};
  std::atomic<bool> enrolled_{false};
};

// The calls of the mix, by name for the deadlock report.
enum Call : int {
  kAuthenticate, kCancel, kEnumerate, kGetAuthenticatorId, kGenerateChallenge, kRevokeChallenge,
  kGetFeature, kSetFeature, kSetActiveUser, kResetLockout, kUserActivity, kCallCount
};
const char* const kCallNames[kCallCount] = {
    "authenticate", "cancel", "enumerate", "getAuthenticatorId", "generateChallenge",
    "revokeChallenge", "getFeature", "setFeature", "setActiveUser", "resetLockout", "userActivity"};
// Weights: cancel and unlocks dominate, as a busy framework's would.
constexpr std::array<int, kCallCount> kWeights = {20, 20, 8, 12, 8, 6, 6, 4, 4, 4, 8};

// What one client thread is doing, for the watchdog.
struct ClientState {
  std::atomic<int64_t> call_started_ns{0};  // 0 while between calls
  std::atomic<int> call{0};
  uint64_t calls = 0;    // written by its thread, read after the join
  uint64_t cancels = 0;  // cancel() calls answered OK
};

struct RunResult {
  uint64_t calls = 0;
  uint64_t cancels = 0;
};

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

class LoadRun {
 public:
  LoadRun(IBiometricsFace* face, host::device::FaceService* service) : face_(face), service_(service) {}

  // Runs `threads` clients for `seconds`, then waits until the main pool has run every body
  // they posted; the calls they made.
  RunResult Run(int threads, double seconds) {
    std::vector<ClientState> states(threads);
    stop_ = false;
    std::vector<std::thread> clients;
    for (int i = 0; i < threads; ++i) {
      clients.emplace_back([this, i, &states] { Client(static_cast<uint32_t>(i), &states[i]); });
    }
    const Clock::time_point end =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end) {
      Watch(states);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stop_ = true;
    // The last calls end within their bound; the watchdog keeps looking until they have.
    for (;;) {
      Watch(states);
      bool idle = true;
      for (const ClientState& state : states) idle = idle && state.call_started_ns.load() == 0;
      if (idle) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (std::thread& client : clients) client.join();
    RunResult result;
    for (const ClientState& state : states) {
      result.calls += state.calls;
      result.cancels += state.cancels;
    }
    Settle();
    return result;
  }

 private:
  void Client(uint32_t index, ClientState* state) {
    std::mt19937 rng(1000 + index);
    std::discrete_distribution<int> pick(kWeights.begin(), kWeights.end());
    while (!stop_.load()) {
      const int call = pick(rng);
      state->call.store(call);
      state->call_started_ns.store(NowNs());
      if (Make(call, &rng)) ++state->cancels;
      state->call_started_ns.store(0);
      ++state->calls;
    }
  }

  // One call; its answer is read (an unchecked failed return would end the process) and not
  // judged, under this load most operations are refused or cancelled. True for a cancel()
  // answered OK, which owes one CANCELED.
  bool Make(int call, std::mt19937* rng) {
    switch (call) {
      case kAuthenticate:
        face_->authenticate((*rng)()).isOk();
        break;
      case kCancel: {
        Return<Status> status = face_->cancel();
        return status.isOk() && static_cast<Status>(status) == Status::OK;
      }
      case kEnumerate:
        face_->enumerate().isOk();
        break;
      case kGetAuthenticatorId:
        face_->getAuthenticatorId([](const OptionalUint64&) {}).isOk();
        break;
      case kGenerateChallenge:
        face_->generateChallenge(600, [](const OptionalUint64&) {}).isOk();
        break;
      case kRevokeChallenge:
        face_->revokeChallenge().isOk();
        break;
      case kGetFeature:
        face_->getFeature(Feature::REQUIRE_ATTENTION, 1, [](const OptionalBool&) {}).isOk();
        break;
      case kSetFeature:
        face_->setFeature(Feature::REQUIRE_ATTENTION, true,
                          hidl_vec<uint8_t>(std::vector<uint8_t>(69, 0x11)), 1)
            .isOk();
        break;
      case kSetActiveUser: {
        // Mostly the enrolled owner, whom the unlocks need.
        const int user = (*rng)() % 4 == 0 ? static_cast<int>((*rng)() % kUsers) : 0;
        face_->setActiveUser(user, service_->UserStorePath(user)).isOk();
        break;
      }
      case kResetLockout:
        face_->resetLockout(hidl_vec<uint8_t>(std::vector<uint8_t>(69, 0x22))).isOk();
        break;
      default:
        face_->userActivity().isOk();
        break;
    }
    return false;
  }

  // A revokeChallenge answered before the service's 1.8 s time-out had its body run after
  // everything posted before it. A main pool that runs no body for the deadlock bound is
  // wedged: report and leave, the service cannot be stopped.
  void Settle() {
    const Clock::time_point until = Clock::now() + kDeadlockBound;
    for (;;) {
      const Clock::time_point start = Clock::now();
      face_->revokeChallenge().isOk();
      if (Clock::now() - start < std::chrono::milliseconds(1750)) return;
      if (Clock::now() > until) {
        fprintf(stderr, "service_load: DEADLOCK: the main pool ran no body for %lld s\n",
                static_cast<long long>(kDeadlockBound.count()));
        fflush(stderr);
        std::_Exit(1);
      }
    }
  }

  // A call that has not returned within the bound: the service is deadlocked, and nothing
  // can stop it; report and leave.
  void Watch(const std::vector<ClientState>& states) {
    const int64_t now = NowNs();
    for (size_t i = 0; i < states.size(); ++i) {
      const int64_t started = states[i].call_started_ns.load();
      if (started != 0 &&
          now - started > std::chrono::duration_cast<std::chrono::nanoseconds>(kDeadlockBound).count()) {
        fprintf(stderr, "service_load: DEADLOCK: %s of client %zu of %zu did not return within %lld s\n",
                kCallNames[states[i].call.load()], i, states.size(),
                static_cast<long long>(kDeadlockBound.count()));
        fflush(stderr);
        std::_Exit(1);
      }
    }
  }

  IBiometricsFace* const face_;
  host::device::FaceService* const service_;
  std::atomic<bool> stop_{false};
};

int Fail(const std::string& why) {
  fprintf(stderr, "service_load: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  const char* text = argc > 1 ? argv[1] : getenv("FACE_LOAD_SECONDS");
  if (text != nullptr) {
    char* end = nullptr;
    seconds = strtod(text, &end);
    if (end == text || *end != '\0' || seconds <= 0) return Fail(std::string("not a time: ") + text);
  }

  std::string error;
  std::unique_ptr<host::device::SimulatedDevice> device =
      host::device::SimulatedDevice::Boot(host::device::DeviceOptions(), &error);
  if (device == nullptr) return Fail(error);
  host::TemporaryDirectory data("service_load");
  std::unique_ptr<host::device::FaceService> service =
      host::device::FaceService::Start(device.get(), data.path(), &error);
  if (service == nullptr) return Fail(error);
  sp<IBiometricsFace> face = service->Client();
  sp<CountingCallback> callback = new CountingCallback();
  if (!face->setCallback(callback, [](const OptionalUint64&) {}).isOk() ||
      face->setActiveUser(0, service->UserStorePath(0)).withDefault(Status::INTERNAL_ERROR) !=
          Status::OK) {
    return Fail("the service did not take the user");
  }
  OptionalUint64 challenge{};
  if (!face->generateChallenge(600, [&](const OptionalUint64& r) { challenge = r; }).isOk() ||
      challenge.status != Status::OK) {
    return Fail("no challenge");
  }
  {
    host::device::HeadTurn head(device->camera_rig(), kOwner);
    if (face->enroll(hidl_vec<uint8_t>(device->gatekeeper().MintPasswordToken(7, challenge.value)),
                     60, {})
            .withDefault(Status::INTERNAL_ERROR) != Status::OK) {
      return Fail("the enrollment was refused");
    }
    const Clock::time_point until = Clock::now() + std::chrono::seconds(60 * kSlowdown);
    while (!callback->enrolled() && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!callback->enrolled()) return Fail("the enrollment did not complete");
  }
  host::device::ShowPerson(device->camera_rig(), kOwner, 2);

  // A warm-up first: what fills once up to its bound is not a leak. Unlocks one after another
  // fill the debug-entry store (its capacity is 20 unlocks, with their images), then a round of
  // the runs fills the buffer pools, the peers' bounded records and the allocator's arenas.
  for (int i = 0; i < 30; ++i) {
    const uint64_t before = callback->authenticated();
    if (face->authenticate(100 + i).withDefault(Status::INTERNAL_ERROR) != Status::OK) {
      return Fail("a warm-up unlock was refused");
    }
    const Clock::time_point until = Clock::now() + std::chrono::seconds(10 * kSlowdown);
    while (callback->authenticated() == before && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (callback->authenticated() == before) return Fail("a warm-up unlock did not end");
  }
  LoadRun load(face.get(), service.get());
  // The host's trace keeps its newest events only; rounds go on until it is full, so that its
  // filling is not taken for the service's growth.
  for (int round = 0; round < 20; ++round) {
    for (int threads : {2, 4, 8}) load.Run(threads, std::min(3.0, seconds));
    if (host::trace::EventCount() == host::trace::kMaxEvents) break;
  }
  const size_t resident_start = host::device::ResidentKiB();
  const size_t heap_start = host::device::HeapInUseKiB();
  uint64_t measured_calls = 0;
  bool canceled_each = true;
  for (int threads : {2, 4, 8}) {
    const uint64_t callbacks = callback->callbacks();
    const uint64_t canceled = callback->canceled();
    const Clock::time_point start = Clock::now();
    const RunResult run = load.Run(threads, seconds);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    measured_calls += run.calls;
    const uint64_t canceled_now = callback->canceled() - canceled;
    printf("service_load: %d client threads, %.1f s: %llu calls, %.0f calls/s, %llu callbacks, "
           "%llu CANCELED for %llu cancels; resident %zu KiB\n",
           threads, took, static_cast<unsigned long long>(run.calls),
           static_cast<double>(run.calls) / took,
           static_cast<unsigned long long>(callback->callbacks() - callbacks),
           static_cast<unsigned long long>(canceled_now),
           static_cast<unsigned long long>(run.cancels), host::device::ResidentKiB());
    fflush(stdout);
    // Every cancel() reports CANCELED once; an operation ended by a user change or a challenge
    // may report one too.
    if (canceled_now < run.cancels) canceled_each = false;
  }
  const size_t resident_end = host::device::ResidentKiB();
  const double growth = static_cast<double>(resident_end) - static_cast<double>(resident_start);
  const double bound = kSettlingKiB + kLeakBoundKiBPerCall * static_cast<double>(measured_calls);
  printf("service_load: resident memory %zu KiB before the runs, %zu KiB after %llu calls "
         "(%+.0f KiB, %.3f KiB per call; bound %.0f KiB: %.0f KiB and %.1f KiB per call); peak %zu KiB\n",
         resident_start, resident_end, static_cast<unsigned long long>(measured_calls), growth,
         growth / static_cast<double>(std::max<uint64_t>(measured_calls, 1)), bound, kSettlingKiB,
         kLeakBoundKiBPerCall, host::device::PeakResidentKiB());
  const size_t heap_end = host::device::HeapInUseKiB();
  const double heap_growth = static_cast<double>(heap_end) - static_cast<double>(heap_start);
  const double heap_bound =
      kSettlingKiB + kHeapLeakBoundKiBPerCall * static_cast<double>(measured_calls);
  printf("service_load: heap in use %zu KiB before the runs, %zu KiB after (%+.0f KiB, %.4f KiB "
         "per call; bound %.0f KiB)\n",
         heap_start, heap_end, heap_growth,
         heap_growth / static_cast<double>(std::max<uint64_t>(measured_calls, 1)), heap_bound);
  face->cancel().isOk();
  face.clear();
  service.reset();
  device.reset();
  if (!canceled_each) return Fail("a cancel() did not report CANCELED");
  if (growth > bound) return Fail("the resident memory grew with the calls");
  if (heap_growth > heap_bound) return Fail("the heap grew with the calls");
  return 0;
}
