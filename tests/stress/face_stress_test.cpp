// A seeded, model-based stress test of the face service on the simulated device: sequences of
// framework calls drawn from a seed (challenges, enrollments with good and bad tokens, unlocks
// with the owner, another user's face, a stranger or nobody in front of the camera, cancels at
// random moments and from a second thread, user switches among three users, removals, listings,
// lockout resets, features, restarts on the same data, disk faults and peer faults), each step
// checked against a small model of what the service must do:
//   - every call returns within a bound (a hang ends the process through the watchdog, naming
//     the seed and the step);
//   - every operation that started ends with exactly one terminal callback, its own or the
//     CANCELED of a cancellation; every cancel() yields one CANCELED;
//   - an enrolled face stays listed until removed, across restarts, unless a disk fault made the
//     operation report failure; the authenticator id changes only on enroll and remove;
//   - no face unlocks another user, no unlock succeeds while the co-processor locks the user
//     out, and the client is told of every lockout the co-processor imposes.
// FACE_STRESS_SEED, FACE_STRESS_SEEDS, FACE_STRESS_SECONDS and FACE_STRESS_CALLS choose the run
// (stress_support.h); every failure prints the seed that replays it.

#include <android-base/file.h>
#include <gtest/gtest.h>
#include <host/binder.h>
#include <host/properties.h>
#include <host/temp_dir.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device/face_scenes.h"
#include "device/face_service.h"
#include "device/process_memory.h"
#include "device/simulated_device.h"
#include "sim/coprocessor/start_record.h"
#include "tests/stress/stress_support.h"
#include "tests/support/storage_faults.h"

namespace host {
namespace stress {
namespace {

using android::sp;
using android::hardware::hidl_vec;
using android::hardware::Return;
using android::hardware::biometrics::face::V1_0::FaceError;
using android::hardware::biometrics::face::V1_0::Feature;
using android::hardware::biometrics::face::V1_0::IBiometricsFace;
using android::hardware::biometrics::face::V1_0::OptionalBool;
using android::hardware::biometrics::face::V1_0::OptionalUint64;
using android::hardware::biometrics::face::V1_0::Status;
using device::FaceService;
using device::SimulatedDevice;
using Clock = std::chrono::steady_clock;
using Event = EventLog::Event;
using Kind = EventLog::Kind;
using std::chrono::milliseconds;

constexpr int kUsers = 3;
constexpr uint64_t kPermanentLockoutMs = ~0ull;
constexpr uint32_t kEnrollTimeoutSeconds = 30;

// The service's longest wait for a posted body (kSyncCallTimeout); a synchronous call that
// answers sooner had its body run.
constexpr milliseconds kSyncCallTimeout{1800};
constexpr milliseconds kAnsweredWithinTimeout{1750};
// A call waits at most for its own body and, for setActiveUser, the cancelled body and the
// debug switch after it.
constexpr milliseconds kCallBound{(3 * 1800 + 1000) * kSlowdown};
// Beyond this a call is taken for hung: the watchdog ends the process.
constexpr milliseconds kHangBound{30000 * kSlowdown};
// An unlock ends within its 15 paced attempts; an enrollment within its time-out.
constexpr milliseconds kUnlockBound{15000 * kSlowdown};
constexpr milliseconds kEnrollBound{(kEnrollTimeoutSeconds * 1000 + 15000) * kSlowdown};
// An unlock whose keymaster never answers gives up after the service's bound, plus the
// camera's start and a frame.
constexpr milliseconds kUnansweredKeymasterBound{(1800 + 2500) * kSlowdown};

uint32_t PersonOf(int user) { return 21 + static_cast<uint32_t>(user); }
uint64_t SecureIdOf(int user) { return 0x5eed0000u + static_cast<uint64_t>(user); }

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// What the model knows of one user.
struct UserModel {
  bool enrolled = false;
  uint64_t authenticator_id = 0;
  bool locked = false;     // the co-processor refuses this user until a reset or time passes
  bool permanent = false;  // ... until a reset
  std::optional<bool> attention = true;  // unknown after a set whose answer timed out
};

// Who stands in front of the camera for an unlock.
enum class Presence { kOwner, kOtherUser, kStranger, kNobody };

const char* Name(Presence presence) {
  switch (presence) {
    case Presence::kOwner: return "owner";
    case Presence::kOtherUser: return "another user";
    case Presence::kStranger: return "stranger";
    case Presence::kNobody: return "nobody";
  }
  return "?";
}

// How an operation's step interferes with it while it runs.
enum class Interference {
  kNone,
  kCancelAfterDelay,  // cancel() from the driving thread after a random delay
  kRacingCancel,      // cancel() from a second thread, released together with the call
  kChallenge,         // generateChallenge, which cancels the running operation
  kUserChange,        // setActiveUser of another user, which cancels it too
  kSecondOperation,   // another authenticate while it runs: refused, or the next operation
  // cancel() or generateChallenge just before the call, and cancel() right after it: the
  // operation starts while the earlier cancellation's body is still queued.
  kCancelAround,
  kChallengeThenCancel,
};

const char* Name(Interference interference) {
  switch (interference) {
    case Interference::kNone: return "";
    case Interference::kCancelAfterDelay: return " + cancel";
    case Interference::kRacingCancel: return " + racing cancel";
    case Interference::kChallenge: return " + generateChallenge";
    case Interference::kUserChange: return " + setActiveUser";
    case Interference::kSecondOperation: return " + second authenticate";
    case Interference::kCancelAround: return " between two cancels";
    case Interference::kChallengeThenCancel: return " between generateChallenge and cancel";
  }
  return "?";
}

// The terminal callbacks of a settled step, split into the operations' own and the CANCELED
// ones.
struct Ending {
  std::vector<Event> events;  // everything since the step's mark
  std::vector<Event> own;     // terminal, not CANCELED
  size_t canceled = 0;
};

// One seed's run: a device, the service on it, the framework's side and the model.
class StressRun {
 public:
  StressRun(uint64_t seed, Clock::time_point deadline, uint64_t max_calls, Watchdog* watchdog)
      : seed_(seed), rng_(seed), deadline_(deadline), max_calls_(max_calls), watchdog_(*watchdog) {
    verbose_ = getenv("FACE_STRESS_VERBOSE") != nullptr;
    // FACE_STRESS_SKIP: step names to leave out, comma-separated, to look past a known fault.
    if (const char* skip = getenv("FACE_STRESS_SKIP")) skip_ = std::string(",") + skip + ",";
  }

  ~StressRun() { TearDown(); }

  // Runs steps until the time or the calls are used up; false on the first failure.
  bool Run() {
    if (!Boot()) return false;
    while (!failed_ && Clock::now() < deadline_ && (max_calls_ == 0 || calls_ < max_calls_)) {
      Step();
    }
    return !failed_;
  }

  // Runs the given steps in order, each by its name; false on the first failure.
  bool RunSequence(const std::vector<std::pair<const char*, std::function<void(StressRun*)>>>& steps) {
    if (!Boot()) return false;
    for (const auto& [name, step] : steps) {
      if (failed_) break;
      Begin(name);
      step(this);
      if (!failed_) CheckAfterStep();
    }
    return !failed_;
  }

  uint64_t calls() const { return calls_; }
  // How often each outcome came up, for the summary (an idle model would show it).
  const std::map<std::string, uint64_t>& outcomes() const { return outcomes_; }
  uint64_t steps() const { return steps_; }
  const std::string& failure() const { return failure_; }

  // --- steps; public so that regression sequences can name them ---

  void Authenticate(Presence presence, Interference interference, uint32_t tuning_frames = 0) {
    AuthenticateStep(presence, interference, tuning_frames, /*fault=*/nullptr);
  }
  // The active user enrolls their own face, with nothing interfering.
  void EnrollOwnFace() { EnrollStep(/*valid=*/true, /*interfere=*/false); }
  void CancelStorm(int rounds) { CancelStormStep(rounds); }
  void UnansweredKeymaster() { UnansweredKeymasterStep(); }
  // An enrollment (or, for an enrolled user, a removal) on a read-only user directory.
  void OnAReadOnlyUserDirectory() { DiskFaultStep(/*disk_full=*/false, /*in_user_directory=*/true); }
  void SwitchUser(int user) { SetActiveUser(user); }
  void RestartWithAnOperationAtOnce() { Restart(/*operation_at_once=*/true); }
  void CancelWithNothingRunning() {
    const size_t mark = log_->End();
    Note("cancel");
    if (CallStatus("cancel", [&] { return face_->cancel(); }) != Status::OK) {
      return Fail("cancel() did not answer OK");
    }
    Ending ending;
    if (!Settle(mark, 0, 1, 0, kUnlockBound, &ending)) return;
    if (!ending.own.empty()) return Fail("cancel() with nothing running ended an operation");
  }

 private:
  // --- set-up ---

  bool Boot() {
    std::string error;
    device_ = SimulatedDevice::Boot(device::DeviceOptions(), &error);
    if (device_ == nullptr) {
      Fail("the device did not boot: " + error);
      return false;
    }
    Begin("boot");
    StartService(/*operation_at_once=*/false);
    if (failed_) return false;
    SetActiveUser(0);
    return !failed_;
  }

  void TearDown() {
    // A wedged service cannot be stopped; the watchdog ends the process then.
    watchdog_.Arm("seed " + std::to_string(seed_) + ": stopping the service", kHangBound);
    ReleaseKeymasterHold();
    if (device_ != nullptr) {
      device_->coprocessor().ClearFaults();
      device_->camera_rig().FailOpen(ACAMERA_OK);
    }
    face_.clear();
    service_.reset();
    device_.reset();
    watchdog_.Disarm();
  }

  // Starts the service on the data kept across restarts and registers the callback; with
  // `operation_at_once` an operation follows the registration at once.
  void StartService(bool operation_at_once) {
    std::string error;
    service_ = FaceService::Start(device_.get(), data_.path(), &error);
    if (service_ == nullptr) return Fail("the service did not start: " + error);
    face_ = service_->Client();
    if (face_ == nullptr) return Fail("the service is not registered");
    active_ = -1;
    if (log_ == nullptr) log_ = new EventLog();
    const size_t mark = log_->End();
    OptionalUint64 device_id{};
    Return<void> registered = Call("setCallback", [&] {
      return face_->setCallback(log_, [&](const OptionalUint64& r) { device_id = r; });
    });
    if (!registered.isOk()) return Fail("setCallback did not go through");
    if (device_id.status != Status::OK || device_id.value != 42) {
      return Fail("setCallback answered " + std::to_string(static_cast<int>(device_id.status)) +
                  " with device id " + std::to_string(device_id.value));
    }
    if (!operation_at_once) return;
    // The callback was registered when setCallback answered, so the operation is taken.
    if (CallStatus("enumerate", [&] { return face_->enumerate(); }) != Status::OK) {
      return Fail("an enumerate right after setCallback answered was refused");
    }
    Ending ending;
    if (!Settle(mark, 1, 0, 0, kUnlockBound, &ending)) return;
    if (ending.own.size() != 1 || ending.own[0].kind != Kind::kEnumerate ||
        ending.own[0].user_id != -1 || !ending.own[0].face_ids.empty()) {
      return Fail("an enumerate with no user set did not list nothing for user -1");
    }
  }

  // --- the step loop ---

  void Step() {
    struct Choice {
      int weight;
      const char* name;
      std::function<void()> run;
    };
    const bool user_set = active_ >= 0;
    const bool enrolled = user_set && users_[active_].enrolled;
    const std::vector<Choice> choices = {
        {34, "authenticate", [&] { AuthenticateStep(PickPresence(), PickInterference(true), 0, nullptr); }},
        {4, "authenticate with tuning frames",
         [&] { AuthenticateStep(PickPresence(), Interference::kNone, 2, nullptr); }},
        {enrolled ? 0 : 4, "enroll", [&] { EnrollStep(/*valid=*/true); }},
        {4, "enroll with a bad token", [&] { EnrollStep(/*valid=*/false); }},
        {5, "cancel", [&] { CancelWithNothingRunning(); }},
        {5, "challenge", [&] { ChallengeStep(); }},
        {5, "enumerate", [&] { EnumerateStep(); }},
        {enrolled ? 4 : 1, "remove", [&] { RemoveStep(); }},
        {6, "setActiveUser", [&] { SetActiveUserStep(); }},
        {4, "resetLockout", [&] { ResetLockoutStep(); }},
        {5, "features", [&] { FeatureStep(); }},
        {2, "restart", [&] { RestartStep(); }},
        {2, "setCallback again", [&] { CallbackAgainStep(); }},
        {enrolled ? 3 : 1, "disk fault", [&] { DiskFaultStep(); }},
        {5, "peer fault", [&] { PeerFaultStep(); }},
        {1, "co-processor time passes", [&] { TimePassesStep(); }},
        {3, "cancel storm", [&] { CancelStormStep(Uniform(5, 40)); }},
        {6, "binder calls", [&] { BinderCallsStep(); }},
        {enrolled ? 4 : 0, "impostors", [&] { ImpostorRunStep(); }},
    };
    int total = 0;
    for (const Choice& c : choices) {
      if (!Skipped(c.name)) total += c.weight;
    }
    if (total == 0) return Fail("FACE_STRESS_SKIP leaves no step");
    int pick = Uniform(0, total - 1);
    for (const Choice& c : choices) {
      if (Skipped(c.name)) continue;
      if (pick < c.weight) {
        Begin(c.name);
        c.run();
        break;
      }
      pick -= c.weight;
    }
    if (!failed_) CheckAfterStep();
  }

  void Begin(const char* name) {
    if (verbose_ && steps_ != 0) {
      fprintf(stderr, "[seed %llu]   %.0f ms\n", static_cast<unsigned long long>(seed_),
              Ms(Clock::now() - step_start_));
    }
    step_start_ = Clock::now();
    ++steps_;
    step_name_ = name;
    step_detail_.clear();
  }

  void Note(const std::string& detail) {
    step_detail_ = detail;
    const std::string line = "step " + std::to_string(steps_) + " (user " +
                             std::to_string(active_) + "): " + detail;
    watchdog_.Note(line);
    if (verbose_) fprintf(stderr, "[seed %llu] %s\n", static_cast<unsigned long long>(seed_),
                          line.c_str());
  }

  std::string Where() const {
    return "seed " + std::to_string(seed_) + ", step " + std::to_string(steps_) + " (" +
           step_name_ + (step_detail_.empty() ? "" : ": " + step_detail_) + ")";
  }

  void Fail(const std::string& what) {
    if (failed_) return;
    failed_ = true;
    failure_ = Where() + ": " + what;
    ADD_FAILURE() << failure_ << "\nreplay with FACE_STRESS_SEED=" << seed_
                  << "\nthe steps up to it:\n"
                  << watchdog_.Trail();
  }

  // --- calls under the watchdog ---

  template <typename F>
  auto Call(const std::string& name, F&& call) -> decltype(call()) {
    ++calls_;
    watchdog_.Arm(Where() + ": " + name, kHangBound);
    const Clock::time_point start = Clock::now();
    auto result = call();
    last_call_ = Clock::now() - start;
    watchdog_.Disarm();
    if (last_call_ > kCallBound) {
      Fail(name + " took " + std::to_string(static_cast<long long>(Ms(last_call_))) +
           " ms (bound " + std::to_string(kCallBound.count()) + " ms)");
    }
    return result;
  }

  template <typename F>
  Status CallStatus(const std::string& name, F&& call) {
    Return<Status> status = Call(name, call);
    if (!status.isOk()) {
      Fail(name + " did not go through");
      return Status::INTERNAL_ERROR;
    }
    return status;
  }

  // Whether the last synchronous call answered before the service's own time-out, that is
  // with its body's answer.
  bool AnsweredByItsBody() const { return last_call_ < kAnsweredWithinTimeout; }

  // --- waiting for the end of a step ---

  // Waits until the main pool has run everything posted so far (a revokeChallenge answered by
  // its own body ran after all of it), then accounts the terminal callbacks since `mark` for
  // `operations` started, `cancels` cancel() calls, and `cancellers` other calls that may have
  // ended an operation (generateChallenge, a user change). False on a failure.
  bool Settle(size_t mark, size_t operations, size_t cancels, size_t cancellers,
              milliseconds bound, Ending* ending) {
    const Clock::time_point until = Clock::now() + bound;
    for (;;) {
      CallStatus("revokeChallenge", [&] { return face_->revokeChallenge(); });
      if (failed_) return false;
      if (AnsweredByItsBody()) break;
      if (Clock::now() > until) {
        Fail("the main pool was still busy after " + std::to_string(bound.count()) + " ms");
        return false;
      }
    }
    ending->events = log_->Since(mark);
    for (const Event& event : ending->events) {
      if (!IsTerminal(event)) continue;
      if (event.kind == Kind::kError && event.error == FaceError::CANCELED) {
        ++ending->canceled;
      } else {
        ending->own.push_back(event);
      }
    }
    std::string events;
    for (const Event& event : ending->events) {
      if (event.kind != Kind::kAcquired) events += " " + Describe(event);
    }
    if (ending->own.size() > operations) {
      Fail(std::to_string(ending->own.size()) + " terminal callbacks for " +
           std::to_string(operations) + " operations:" + events);
      return false;
    }
    // Every cancel() reports CANCELED once; an operation ended by another call may report it
    // too, and nothing else does.
    if (ending->canceled < cancels || ending->canceled > cancels + cancellers) {
      Fail(std::to_string(ending->canceled) + " CANCELED for " + std::to_string(cancels) +
           " cancel() calls and " + std::to_string(cancellers) + " other cancellations:" + events);
      return false;
    }
    // An operation without its own ending was cancelled, and its cancellation reported.
    if (ending->own.size() + ending->canceled < operations) {
      Fail(std::to_string(operations - ending->own.size()) +
           " operations ended without a terminal callback:" + events);
      return false;
    }
    if (log_->ForeignDeviceIds() != 0) {
      Fail("a callback carried a device id other than 42");
      return false;
    }
    for (const Event& event : ending->own) {
      std::string outcome = ToString(event.kind);
      if (event.kind == Kind::kAuthenticated) outcome = event.face_id == 1 ? "unlock" : "rejection";
      if (event.kind == Kind::kError) outcome = "error " + android::hardware::biometrics::face::V1_0::toString(event.error);
      ++outcomes_[outcome];
    }
    outcomes_["operation cancelled"] += operations - ending->own.size();
    for (const Event& event : ending->events) {
      if (event.kind == Kind::kLockoutChanged && event.duration != 0) ++outcomes_["lockout told"];
    }
    log_->DropBefore(log_->End());
    return true;
  }

  // --- the checks after every step ---

  void CheckAfterStep() {
    const uint64_t expected = active_ >= 0 ? users_[active_].authenticator_id : 0;
    OptionalUint64 id{};
    Return<void> answered = Call("getAuthenticatorId", [&] {
      return face_->getAuthenticatorId([&](const OptionalUint64& r) { id = r; });
    });
    if (!answered.isOk()) return Fail("getAuthenticatorId did not go through");
    if (id.status != Status::OK || id.value != expected) {
      return Fail("the authenticator id is " + std::to_string(id.value) + ", the model has " +
                  std::to_string(expected) + " (it changes only on enroll and remove)");
    }
    // The co-processor's side of the model: each enrolled user holds a profile, and the client
    // was told of each lockout the co-processor imposes (and of each it lifted).
    for (int user = 0; user < kUsers; ++user) {
      const UserModel& model = users_[user];
      if (!model.enrolled) continue;
      std::optional<ProfileSnapshot> profile = ProfileOf(user);
      if (!profile.has_value()) {
        return Fail("user " + std::to_string(user) + " is enrolled but has no co-processor profile");
      }
      const bool locked = profile->locked_permanently || profile->lockout_remaining_seconds != 0;
      if (locked != model.locked) {
        return Fail("the co-processor " + std::string(locked ? "locks" : "does not lock") +
                    " user " + std::to_string(user) + " out (" +
                    std::to_string(profile->failed_attempts) +
                    " failed attempts), but the client was told " +
                    (model.locked ? "of a lockout" : "of none"));
      }
    }
  }

  std::optional<ProfileSnapshot> ProfileOf(int user) const {
    for (int id = 1; id <= kProfileCount; ++id) {
      const ProfileSnapshot profile = device_->coprocessor().GetProfile(id);
      if (profile.enrolled && profile.secure_user_id == SecureIdOf(user)) return profile;
    }
    return std::nullopt;
  }

  // --- random choices ---

  int Uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
  bool Chance(int percent) { return Uniform(0, 99) < percent; }
  void SleepUpTo(int ms) { std::this_thread::sleep_for(milliseconds(Uniform(0, ms))); }

  Presence PickPresence() {
    const int pick = Uniform(0, 99);
    if (pick < 45) return Presence::kOwner;
    if (pick < 65) return Presence::kOtherUser;
    if (pick < 92) return Presence::kStranger;
    return Presence::kNobody;
  }

  Interference PickInterference(bool all) {
    const int pick = Uniform(0, 99);
    Interference interference = Interference::kChallengeThenCancel;
    if (pick < 50) {
      interference = Interference::kNone;
    } else if (pick < 70) {
      interference = Interference::kCancelAfterDelay;
    } else if (pick < 85 || !all) {
      interference = Interference::kRacingCancel;
    } else if (pick < 90) {
      interference = Interference::kChallenge;
    } else if (pick < 93) {
      interference = Interference::kUserChange;
    } else if (pick < 96) {
      interference = Interference::kSecondOperation;
    } else if (pick < 98) {
      interference = Interference::kCancelAround;
    }
    return Skipped(Name(interference)) ? Interference::kNone : interference;
  }

  // Whether FACE_STRESS_SKIP names this step or interference (" + cancel" as "+ cancel").
  bool Skipped(std::string name) const {
    if (name.empty()) return false;
    if (name[0] == ' ') name.erase(0, 1);
    return skip_.find("," + name + ",") != std::string::npos;
  }

  // Shows `presence` for the active user; the person shown, 0 for nobody.
  uint32_t Show(Presence presence) {
    uint32_t person = 0;
    switch (presence) {
      case Presence::kOwner:
        person = PersonOf(std::max(active_, 0));
        break;
      case Presence::kOtherUser:
        person = PersonOf((std::max(active_, 0) + Uniform(1, kUsers - 1)) % kUsers);
        break;
      case Presence::kStranger:
        person = 40 + static_cast<uint32_t>(Uniform(0, 9));
        break;
      case Presence::kNobody:
        device::ShowNobody(device_->camera_rig());
        return 0;
    }
    device::ShowPerson(device_->camera_rig(), person, 2);
    return person;
  }

  // A challenge from the service and the gatekeeper's token for it, for the active user; empty
  // when the service gave no challenge (a failure unless its answer timed out).
  std::vector<uint8_t> CredentialToken(int user) {
    OptionalUint64 challenge{};
    Return<void> answered = Call("generateChallenge", [&] {
      return face_->generateChallenge(600, [&](const OptionalUint64& r) { challenge = r; });
    });
    if (!answered.isOk()) {
      Fail("generateChallenge did not go through");
      return {};
    }
    if (challenge.status != Status::OK) {
      if (active_ >= 0 && AnsweredByItsBody()) Fail("generateChallenge failed");
      return {};
    }
    return device_->gatekeeper().MintPasswordToken(SecureIdOf(user), challenge.value);
  }

  std::vector<uint8_t> BadToken() {
    switch (Uniform(0, 3)) {
      case 0: return {};
      case 1: return std::vector<uint8_t>(69, 0);
      case 2: {
        std::vector<uint8_t> token(69);
        for (uint8_t& byte : token) byte = static_cast<uint8_t>(Uniform(0, 255));
        return token;
      }
      default: {
        // Signed by the gatekeeper, but for an earlier challenge.
        std::vector<uint8_t> stale = CredentialToken(std::max(active_, 0));
        CallStatus("revokeChallenge", [&] { return face_->revokeChallenge(); });
        CredentialToken(std::max(active_, 0));
        return stale.empty() ? std::vector<uint8_t>(69, 0xa5) : stale;
      }
    }
  }

  // --- the interference of an operation step ---

  // Runs `start` (the call that starts the operation) with the interference; counts what it
  // did. `start` answers the operation's status.
  struct Interfered {
    Status status = Status::INTERNAL_ERROR;
    size_t operations = 0;
    size_t cancels = 0;
    size_t cancellers = 0;
    int user_before = -1;
    std::vector<uint64_t> operation_ids;
  };

  Interfered StartInterfered(Interference interference, const std::string& name,
                             const std::function<Return<Status>()>& start, int cancel_delay_ms) {
    Interfered done;
    done.user_before = active_;
    if (interference == Interference::kRacingCancel) {
      std::promise<void> go;
      std::shared_future<void> released = go.get_future().share();
      const int spin = Uniform(0, 2000);
      std::future<bool> racer = std::async(std::launch::async, [this, released, spin] {
        released.wait();
        for (volatile int i = 0; i < spin; ++i) {
        }
        Return<Status> status = face_->cancel();
        return status.isOk() && static_cast<Status>(status) == Status::OK;
      });
      go.set_value();
      done.status = CallStatus(name, start);
      const bool joined = Call("the racing cancel", [&] {
        return racer.wait_for(kHangBound) == std::future_status::ready;
      });
      if (!joined || !racer.get()) {
        Fail("the racing cancel() did not answer OK");
        return done;
      }
      done.cancels = 1;
    } else if (interference == Interference::kCancelAround ||
               interference == Interference::kChallengeThenCancel) {
      if (interference == Interference::kCancelAround) {
        if (CallStatus("cancel", [&] { return face_->cancel(); }) != Status::OK) {
          Fail("cancel() did not answer OK");
        }
        ++done.cancels;
      } else {
        OptionalUint64 challenge{};
        Return<void> answered = Call("generateChallenge", [&] {
          return face_->generateChallenge(600, [&](const OptionalUint64& r) { challenge = r; });
        });
        if (!answered.isOk()) Fail("generateChallenge did not go through");
      }
      done.status = CallStatus(name, start);
      if (CallStatus("cancel", [&] { return face_->cancel(); }) != Status::OK) {
        Fail("cancel() did not answer OK");
      }
      ++done.cancels;
    } else {
      done.status = CallStatus(name, start);
    }
    if (failed_) return done;
    if (done.status == Status::OK) done.operations = 1;
    switch (interference) {
      case Interference::kNone:
      case Interference::kRacingCancel:
      case Interference::kCancelAround:
      case Interference::kChallengeThenCancel:
        break;
      case Interference::kCancelAfterDelay:
        SleepUpTo(cancel_delay_ms);
        if (CallStatus("cancel", [&] { return face_->cancel(); }) != Status::OK) {
          Fail("cancel() did not answer OK");
        }
        done.cancels = 1;
        break;
      case Interference::kChallenge: {
        SleepUpTo(cancel_delay_ms);
        OptionalUint64 challenge{};
        Return<void> answered = Call("generateChallenge", [&] {
          return face_->generateChallenge(600, [&](const OptionalUint64& r) { challenge = r; });
        });
        if (!answered.isOk()) Fail("generateChallenge did not go through");
        done.cancellers = 1;
        break;
      }
      case Interference::kUserChange:
        SleepUpTo(cancel_delay_ms);
        SetActiveUser((std::max(active_, 0) + Uniform(1, kUsers - 1)) % kUsers);
        done.cancellers = 1;
        break;
      case Interference::kSecondOperation: {
        SleepUpTo(cancel_delay_ms);
        const uint64_t second = rng_();
        const Status status =
            CallStatus("authenticate", [&] { return face_->authenticate(second); });
        // Refused while the first runs; taken when it has just ended.
        if (status == Status::OK) {
          ++done.operations;
          done.operation_ids.push_back(second);
        }
        break;
      }
    }
    return done;
  }

  // --- authenticate ---

  using FaultArm = std::function<void()>;

  void AuthenticateStep(Presence presence, Interference interference, uint32_t tuning_frames,
                        const FaultArm* fault) {
    const int user = active_;
    const uint32_t person = Show(presence);
    const bool enrolled = user >= 0 && users_[user].enrolled;
    const bool locked = enrolled && users_[user].locked;
    const uint64_t operation_id = rng_();
    Note(std::string("authenticate, ") + Name(presence) + " (person " + std::to_string(person) +
         ")" + Name(interference) + (tuning_frames != 0 ? ", tuning frames" : "") +
         (fault != nullptr ? ", peer fault" : "") + (locked ? ", locked out" : ""));
    std::optional<ScopedProperty> tuning;
    if (tuning_frames != 0) {
      tuning.emplace("persist.vendor.pelorin.selection_tuning_frames",
                     std::to_string(tuning_frames));
    }
    const size_t mark = log_->End();
    Interfered run = StartInterfered(
        interference, "authenticate", [&] { return face_->authenticate(operation_id); }, 400);
    if (failed_) return;
    run.operation_ids.insert(run.operation_ids.begin(), operation_id);
    if (run.status != Status::OK) return Fail("authenticate was refused with nothing running");
    Ending ending;
    if (!Settle(mark, run.operations, run.cancels, run.cancellers, kUnlockBound, &ending)) return;
    tuning.reset();

    // The lockouts the client was told of during the operation (before any user change).
    bool told_lockout = false;
    bool told_permanent = false;
    for (const Event& event : ending.events) {
      if (event.kind == Kind::kLockoutChanged && event.duration != 0) {
        told_lockout = true;
        told_permanent = told_permanent || event.duration == kPermanentLockoutMs;
      }
    }
    // A cancellation races the operation: it may land before the body looks (no result of its
    // own, the CANCELED covers it) or after the result went out (both arrive). Either is right;
    // Settle has checked that one of them came. Without interference the result must come.
    const bool quiet = interference == Interference::kNone && fault == nullptr;
    if (quiet && ending.own.size() != run.operations) {
      return Fail("an authentication nobody cancelled ended without its result");
    }
    for (size_t i = 0; i < ending.own.size(); ++i) {
      const Event& end = ending.own[i];
      if (end.user_id != user) {
        return Fail("the authentication of user " + std::to_string(user) + " ended for user " +
                    std::to_string(end.user_id) + ": " + Describe(end));
      }
      if (end.kind == Kind::kAuthenticated && end.face_id == 1) {
        if (presence != Presence::kOwner) {
          return Fail("person " + std::to_string(person) + " (" + Name(presence) +
                      ") unlocked user " + std::to_string(user));
        }
        if (!enrolled) return Fail("a user without an enrollment unlocked");
        if (locked) return Fail("the owner unlocked while locked out");
        bool valid = false;
        for (uint64_t id : run.operation_ids) {
          valid = valid || device_->gatekeeper().IsValidUnlockToken(end.token, id,
                                                                    SecureIdOf(user));
        }
        if (!valid) return Fail("an unlock's token does not verify for its operation");
        users_[user].locked = false;
        users_[user].permanent = false;
        continue;
      }
      if (end.kind == Kind::kAuthenticated) {
        if (end.face_id != 0 || !end.token.empty()) {
          return Fail("a rejection carried face " + std::to_string(end.face_id) + " or a token");
        }
        if (!enrolled || locked) return Fail("a match decision without an enrollment or in a lockout");
        if (presence == Presence::kNobody) return Fail("a match decision with nobody in front");
        if (presence == Presence::kOwner && fault == nullptr) {
          return Fail("the owner was rejected");
        }
        continue;
      }
      if (end.kind != Kind::kError) return Fail("an authentication ended with " + Describe(end));
      const FaceError error = end.error;
      if (error == FaceError::LOCKOUT || error == FaceError::LOCKOUT_PERMANENT) {
        if (!told_lockout) return Fail("a lockout error without onLockoutChanged before it");
        continue;
      }
      if (fault != nullptr) continue;  // a peer fault may end it with any error
      if (!enrolled) {
        if (error != FaceError::UNABLE_TO_PROCESS) {
          return Fail("a user without an enrollment got " + Describe(end));
        }
        continue;
      }
      if (locked) return Fail("a locked-out user got " + Describe(end));
      if (presence == Presence::kNobody && error == FaceError::TIMEOUT) continue;
      return Fail("an authentication ended with " + Describe(end));
    }
    if (enrolled && quiet && locked && !told_lockout) {
      return Fail("a locked-out user was not told of the lockout");
    }
    if (told_lockout && user >= 0) {
      users_[user].locked = true;
      users_[user].permanent = users_[user].permanent || told_permanent;
    }
  }

  // --- enroll ---

  void EnrollStep(bool valid, bool interfere = true) {
    const int user = active_;
    if (valid && (user < 0 || users_[user].enrolled)) valid = false;
    std::vector<uint8_t> token =
        valid ? CredentialToken(user) : BadToken();
    if (failed_) return;
    if (valid && token.empty()) return;  // the challenge timed out; nothing to enroll with
    const bool without_attention = Chance(30);
    hidl_vec<Feature> disabled;
    if (without_attention) disabled = hidl_vec<Feature>({Feature::REQUIRE_ATTENTION});
    const Interference interference =
        !valid || !interfere ? Interference::kNone
               : (Chance(70) ? Interference::kNone
                             : (Chance(70) ? Interference::kCancelAfterDelay
                                           : Interference::kRacingCancel));
    Note(std::string("enroll with a ") + (valid ? "valid" : "bad") + " token" +
         (without_attention ? ", attention off" : "") + Name(interference));
    std::optional<device::HeadTurn> head;
    if (user >= 0) head.emplace(device_->camera_rig(), PersonOf(user));
    const size_t mark = log_->End();
    Interfered run = StartInterfered(
        interference, "enroll",
        [&] { return face_->enroll(hidl_vec<uint8_t>(token), kEnrollTimeoutSeconds, disabled); },
        4000);
    if (failed_) return;
    if (run.status != Status::OK) return Fail("enroll was refused with nothing running");
    Ending ending;
    if (!Settle(mark, run.operations, run.cancels, run.cancellers, kEnrollBound, &ending)) return;
    head.reset();
    const bool heard = EnrollOutcome(ending, user, valid, interference == Interference::kNone);
    if (failed_ || !heard) return;
    Enrolled(user, without_attention);
  }

  // Checks the end of an enrollment; true when it reported success.
  bool EnrollOutcome(const Ending& ending, int user, bool valid, bool quiet) {
    if (quiet && ending.own.size() != 1) {
      Fail("an enrollment nobody cancelled ended without its result");
      return false;
    }
    if (ending.own.empty()) return false;
    const Event& end = ending.own[0];
    if (end.kind == Kind::kEnrollResult) {
      if (!valid) {
        Fail("an enrollment with a bad token succeeded");
        return false;
      }
      if (end.user_id != user || end.face_id != 1) {
        Fail("the enrollment ended with " + Describe(end));
        return false;
      }
      return true;
    }
    if (end.kind != Kind::kError) {
      Fail("an enrollment ended with " + Describe(end));
      return false;
    }
    if (quiet && !disk_fault_ && (valid || end.error != FaceError::UNABLE_TO_PROCESS)) {
      Fail("the enrollment failed: " + Describe(end));
    }
    return false;
  }

  void Enrolled(int user, bool without_attention) {
    UserModel& model = users_[user];
    const uint64_t before = model.authenticator_id;
    OptionalUint64 id{};
    Return<void> answered = Call("getAuthenticatorId", [&] {
      return face_->getAuthenticatorId([&](const OptionalUint64& r) { id = r; });
    });
    if (!answered.isOk()) return Fail("getAuthenticatorId did not go through");
    if (id.value == 0 || id.value == before) {
      return Fail("an enrollment left the authenticator id at " + std::to_string(id.value));
    }
    model.enrolled = true;
    model.authenticator_id = id.value;
    model.locked = false;
    model.permanent = false;
    model.attention = !without_attention;
  }

  void Removed(int user) {
    UserModel& model = users_[user];
    model = UserModel();
  }

  // --- the other operations ---

  void EnumerateStep() {
    const Interference interference = Chance(75) ? Interference::kNone : Interference::kRacingCancel;
    Note(std::string("enumerate") + Name(interference));
    const size_t mark = log_->End();
    Interfered run = StartInterfered(interference, "enumerate",
                                     [&] { return face_->enumerate(); }, 0);
    if (failed_) return;
    if (run.status != Status::OK) return Fail("enumerate was refused with nothing running");
    Ending ending;
    if (!Settle(mark, run.operations, run.cancels, 0, kUnlockBound, &ending)) return;
    if (interference == Interference::kNone && ending.own.empty()) {
      return Fail("enumerate ended without its list");
    }
    for (const Event& end : ending.own) {
      const bool enrolled = active_ >= 0 && users_[active_].enrolled;
      if (end.kind != Kind::kEnumerate || end.user_id != active_ ||
          end.face_ids != (enrolled ? std::vector<uint32_t>{1} : std::vector<uint32_t>{})) {
        return Fail("enumerate answered " + Describe(end) + "; the model has user " +
                    std::to_string(active_) + (enrolled ? " enrolled" : " not enrolled"));
      }
    }
  }

  void RemoveStep() {
    const uint32_t face_id = static_cast<uint32_t>(Uniform(0, 9) < 4 ? 0 : (Uniform(0, 4) ? 1 : 2));
    const Interference interference = Chance(80) ? Interference::kNone : Interference::kRacingCancel;
    Note("remove(" + std::to_string(face_id) + ")" + Name(interference));
    const int user = active_;
    const bool removes = user >= 0 && users_[user].enrolled && face_id <= 1;
    const size_t mark = log_->End();
    Interfered run = StartInterfered(interference, "remove",
                                     [&] { return face_->remove(face_id); }, 0);
    if (failed_) return;
    if (run.status != Status::OK) return Fail("remove was refused with nothing running");
    Ending ending;
    if (!Settle(mark, run.operations, run.cancels, 0, kUnlockBound, &ending)) return;
    RemoveOutcome(ending, user, removes, interference == Interference::kNone);
  }

  void RemoveOutcome(const Ending& ending, int user, bool removes, bool quiet) {
    // A removal reports onRemoved even when it was cancelled meanwhile.
    if ((quiet || removes) && ending.own.size() != 1) {
      return Fail("remove ended without its result");
    }
    if (ending.own.empty()) return;
    const Event& end = ending.own[0];
    if (end.kind == Kind::kRemoved) {
      if (!removes) return Fail("remove of nothing reported " + Describe(end));
      if (end.user_id != user || end.face_ids != std::vector<uint32_t>{1}) {
        return Fail("remove reported " + Describe(end));
      }
      Removed(user);
      return;
    }
    if (end.kind != Kind::kError) return Fail("remove ended with " + Describe(end));
    if (removes && !disk_fault_) return Fail("the removal failed: " + Describe(end));
    if (!removes && end.error != FaceError::UNABLE_TO_PROCESS) {
      return Fail("remove of nothing ended with " + Describe(end));
    }
  }

  void ChallengeStep() {
    const bool revoke = Chance(50);
    Note(revoke ? "generateChallenge, revokeChallenge" : "generateChallenge");
    OptionalUint64 challenge{};
    Return<void> answered = Call("generateChallenge", [&] {
      return face_->generateChallenge(Uniform(0, 600), [&](const OptionalUint64& r) { challenge = r; });
    });
    if (!answered.isOk()) return Fail("generateChallenge did not go through");
    const bool expect_ok = active_ >= 0 && AnsweredByItsBody();
    if (expect_ok && challenge.status != Status::OK) return Fail("generateChallenge failed");
    if (active_ < 0 && challenge.status == Status::OK) {
      return Fail("generateChallenge with no user set answered a challenge");
    }
    if (!revoke) return;
    const Status status = CallStatus("revokeChallenge", [&] { return face_->revokeChallenge(); });
    if (active_ >= 0 && AnsweredByItsBody() && status != Status::OK) {
      return Fail("revokeChallenge failed");
    }
  }

  void SetActiveUser(int user) {
    const size_t mark = log_->End();
    const Status status = CallStatus("setActiveUser(" + std::to_string(user) + ")", [&] {
      return face_->setActiveUser(user, service_->UserStorePath(user));
    });
    if (failed_) return;
    if (status != Status::OK) {
      return Fail("setActiveUser(" + std::to_string(user) + ") answered " +
                  std::to_string(static_cast<int>(status)));
    }
    const bool changed = user != active_;
    active_ = user;
    if (!changed) return;
    // The new user's lockout state is reported cleared.
    const bool told = log_->WaitUntil(
        mark,
        [](const std::vector<Event>& events) {
          return std::any_of(events.begin(), events.end(), [](const Event& e) {
            return e.kind == Kind::kLockoutChanged && e.duration == 0;
          });
        },
        kUnlockBound);
    if (!told) Fail("a user change sent no onLockoutChanged(0)");
  }

  void SetActiveUserStep() {
    const int pick = Uniform(0, 19);
    if (pick == 0) {
      Note("setActiveUser with bad arguments");
      for (const auto& [user, path] : std::vector<std::pair<int, std::string>>{
               {-1, service_->UserStorePath(0)}, {1, data_.path() + "/no_such_directory"}}) {
        const Status status = CallStatus("setActiveUser", [&, user = user, path = path] {
          return face_->setActiveUser(user, path);
        });
        if (status != Status::ILLEGAL_ARGUMENT) {
          return Fail("setActiveUser(" + std::to_string(user) + ", " + path + ") answered " +
                      std::to_string(static_cast<int>(status)));
        }
      }
      return;
    }
    const int user = Uniform(0, kUsers - 1);
    Note("setActiveUser(" + std::to_string(user) + ")");
    SetActiveUser(user);
  }

  void ResetLockoutStep() {
    if (active_ < 0) return;
    const int user = active_;
    const bool valid = Chance(60);
    Note(std::string("resetLockout with a ") + (valid ? "valid" : "bad") + " token" +
         (users_[user].locked ? ", locked out" : ""));
    std::vector<uint8_t> token = valid ? CredentialToken(user) : BadToken();
    if (failed_ || (valid && token.empty())) return;
    const size_t mark = log_->End();
    if (CallStatus("resetLockout", [&] { return face_->resetLockout(hidl_vec<uint8_t>(token)); }) !=
        Status::OK) {
      return Fail("resetLockout did not answer OK");
    }
    Ending ending;
    if (!Settle(mark, 0, 0, 0, kUnlockBound, &ending)) return;
    if (!valid || !users_[user].enrolled) return;
    // A lockout expiry of the service's own timer may report 0 as well; only a valid reset
    // lifts the co-processor's lockout, which the check after the step compares.
    const bool told = std::any_of(ending.events.begin(), ending.events.end(), [](const Event& e) {
      return e.kind == Kind::kLockoutChanged && e.duration == 0;
    });
    if (!told) return Fail("a valid lockout reset sent no onLockoutChanged(0)");
    users_[user].locked = false;
    users_[user].permanent = false;
  }

  void FeatureStep() {
    const int user = active_;
    const bool enrolled = user >= 0 && users_[user].enrolled;
    const int pick = Uniform(0, 9);
    if (pick < 4) {
      Note("getFeature(REQUIRE_ATTENTION)");
      OptionalBool got{};
      Return<void> answered = Call("getFeature", [&] {
        return face_->getFeature(Feature::REQUIRE_ATTENTION, 1,
                                 [&](const OptionalBool& r) { got = r; });
      });
      if (!answered.isOk()) return Fail("getFeature did not go through");
      if (!enrolled) {
        if (got.status != Status::NOT_ENROLLED || got.value) {
          return Fail("getFeature of a user without an enrollment did not answer NOT_ENROLLED");
        }
        return;
      }
      if (!AnsweredByItsBody()) return;
      if (got.status != Status::OK) return Fail("getFeature failed");
      if (users_[user].attention.has_value() && *users_[user].attention != got.value) {
        return Fail("getFeature answered attention " + std::to_string(got.value) +
                    ", the model has " + std::to_string(*users_[user].attention));
      }
      users_[user].attention = got.value;
      return;
    }
    if (pick < 8) {
      const bool enable = Chance(50);
      const bool valid = Chance(75);
      Note(std::string("setFeature(REQUIRE_ATTENTION, ") + (enable ? "on" : "off") + ") with a " +
           (valid ? "valid" : "bad") + " token");
      std::vector<uint8_t> token = valid && user >= 0 ? CredentialToken(user) : BadToken();
      if (failed_ || (valid && token.empty() && user >= 0)) return;
      const Status status = CallStatus("setFeature", [&] {
        return face_->setFeature(Feature::REQUIRE_ATTENTION, enable, hidl_vec<uint8_t>(token), 1);
      });
      if (!enrolled) {
        if (status != Status::NOT_ENROLLED) {
          return Fail("setFeature of a user without an enrollment did not answer NOT_ENROLLED");
        }
        return;
      }
      if (!AnsweredByItsBody()) {
        users_[user].attention.reset();  // the body may still set it
        return;
      }
      if (valid && status != Status::OK) return Fail("setFeature with a valid token failed");
      if (!valid && status != Status::INTERNAL_ERROR) {
        return Fail("setFeature with a bad token answered " +
                    std::to_string(static_cast<int>(status)));
      }
      if (valid) users_[user].attention = enable;
      return;
    }
    Note("getFeature of REQUIRE_DIVERSITY or face 2");
    OptionalBool got{};
    const bool diversity = Chance(50);
    Return<void> answered = Call("getFeature", [&] {
      return face_->getFeature(diversity ? Feature::REQUIRE_DIVERSITY : Feature::REQUIRE_ATTENTION,
                               diversity ? 1 : 2, [&](const OptionalBool& r) { got = r; });
    });
    if (!answered.isOk()) return Fail("getFeature did not go through");
    const Status expected = !diversity ? Status::ILLEGAL_ARGUMENT
                                       : (enrolled ? Status::INTERNAL_ERROR : Status::NOT_ENROLLED);
    if (got.status != expected || got.value) {
      return Fail("getFeature answered " + std::to_string(static_cast<int>(got.status)));
    }
  }

  void RestartStep() {
    const bool at_once = Chance(50) && !Skipped("operation after setCallback");
    Note(std::string("restart") + (at_once ? ", an operation right after setCallback" : ""));
    Restart(at_once);
  }

  void Restart(bool operation_at_once) {
    watchdog_.Arm(Where() + ": stopping the service", kHangBound);
    face_.clear();
    service_.reset();
    watchdog_.Disarm();
    StartService(operation_at_once);
    if (failed_) return;
    SetActiveUser(Uniform(0, kUsers - 1));
  }

  void CallbackAgainStep() {
    Note("setCallback again, then authenticate at once");
    OptionalUint64 device_id{};
    Return<void> registered = Call("setCallback", [&] {
      return face_->setCallback(log_, [&](const OptionalUint64& r) { device_id = r; });
    });
    if (!registered.isOk() || device_id.value != 42) return Fail("setCallback failed");
    AuthenticateStep(PickPresence(), Interference::kNone, 0, nullptr);
  }

  // Calls the binder thread answers itself, in a burst.
  void BinderCallsStep() {
    const int count = Uniform(5, 20);
    Note(std::to_string(count) + " calls answered on the binder thread");
    for (int i = 0; i < count && !failed_; ++i) {
      switch (Uniform(0, 4)) {
        case 0: {
          OptionalUint64 id{};
          Return<void> answered = Call("getAuthenticatorId", [&] {
            return face_->getAuthenticatorId([&](const OptionalUint64& r) { id = r; });
          });
          const uint64_t expected = active_ >= 0 ? users_[active_].authenticator_id : 0;
          if (!answered.isOk() || id.status != Status::OK || id.value != expected) {
            return Fail("getAuthenticatorId answered " + std::to_string(id.value) +
                        ", the model has " + std::to_string(expected));
          }
          break;
        }
        case 1: {
          OptionalBool got{};
          Return<void> answered = Call("getFeature", [&] {
            return face_->getFeature(Feature::REQUIRE_ATTENTION, 2,
                                     [&](const OptionalBool& r) { got = r; });
          });
          if (!answered.isOk() || got.status != Status::ILLEGAL_ARGUMENT || got.value) {
            return Fail("getFeature of face 2 did not answer ILLEGAL_ARGUMENT");
          }
          break;
        }
        case 2:
          if (CallStatus("setFeature", [&] {
                return face_->setFeature(Feature::REQUIRE_ATTENTION, true, hidl_vec<uint8_t>(), 2);
              }) != Status::ILLEGAL_ARGUMENT) {
            return Fail("setFeature of face 2 did not answer ILLEGAL_ARGUMENT");
          }
          break;
        case 3:
          if (CallStatus("userActivity", [&] { return face_->userActivity(); }) != Status::OK) {
            return Fail("userActivity did not answer OK");
          }
          break;
        default:
          if (active_ >= 0) {
            const size_t mark = log_->End();
            SetActiveUser(active_);  // the same user: nothing happens
            for (const Event& event : log_->Since(mark)) {
              if (event.kind == Kind::kLockoutChanged && event.duration == 0) {
                return Fail("setActiveUser of the active user reported onLockoutChanged(0)");
              }
            }
          }
          break;
      }
    }
  }

  void TimePassesStep() {
    Note("the co-processor's clock moves on 31 s");
    device_->coprocessor().AdvanceTime(std::chrono::seconds(31));
    for (UserModel& model : users_) {
      if (!model.permanent) model.locked = false;
    }
  }

  // --- faults ---

  // An enrollment or removal on storage that fails; the service is restarted afterwards and
  // the model takes what it finds unless the operation reported success.
  void DiskFaultStep(std::optional<bool> disk_full = std::nullopt,
                     std::optional<bool> in_user_directory = std::nullopt) {
    if (active_ < 0) return;
    const int user = active_;
    const bool full = disk_full.value_or(Chance(50));
    const bool user_directory = in_user_directory.value_or(Chance(50));
    const bool enrolled = users_[user].enrolled;
    if (enrolled && Skipped("disk fault remove")) return;
    Note(std::string(enrolled ? "remove" : "enroll") + " on a " + (full ? "full" : "read-only") +
         (user_directory ? " user directory" : " user store"));
    const std::string directory =
        user_directory ? service_->UserStorePath(user) : data_.path() + "/vendor_face";
    std::vector<uint8_t> token;
    if (!enrolled) {
      token = CredentialToken(user);
      if (failed_ || token.empty()) return;
    }
    bool reported_success = false;
    {
      std::optional<device::HeadTurn> head;
      if (!enrolled) head.emplace(device_->camera_rig(), PersonOf(user));
      disk_fault_ = true;
      storage::ScopedStorageFault fault(
          directory, full ? storage::StorageFault::kDiskFull : storage::StorageFault::kReadOnly,
          10);
      const size_t mark = log_->End();
      const Status status =
          enrolled ? CallStatus("remove", [&] { return face_->remove(0); })
                   : CallStatus("enroll", [&] {
                       return face_->enroll(hidl_vec<uint8_t>(token), kEnrollTimeoutSeconds, {});
                     });
      if (failed_) return;
      if (status != Status::OK) return Fail("the operation was refused with nothing running");
      Ending ending;
      if (!Settle(mark, 1, 0, 0, kEnrollBound, &ending)) return;
      if (enrolled) {
        RemoveOutcome(ending, user, true, true);
        reported_success = !users_[user].enrolled;
      } else {
        reported_success = EnrollOutcome(ending, user, true, true);
        if (reported_success) Enrolled(user, false);
      }
      disk_fault_ = false;
      if (failed_) return;
    }
    Restart(false);
    if (failed_) return;
    SetActiveUser(user);
    if (failed_) return;
    // What the service lists now, from its stored state.
    const size_t mark = log_->End();
    if (CallStatus("enumerate", [&] { return face_->enumerate(); }) != Status::OK) {
      return Fail("enumerate was refused with nothing running");
    }
    Ending ending;
    if (!Settle(mark, 1, 0, 0, kUnlockBound, &ending)) return;
    if (ending.own.size() != 1 || ending.own[0].kind != Kind::kEnumerate) {
      return Fail("enumerate ended without its list");
    }
    const bool listed = !ending.own[0].face_ids.empty();
    if (reported_success && listed != users_[user].enrolled) {
      return Fail(std::string("after a ") + (enrolled ? "removal" : "enrollment") +
                  " that reported success the face is " + (listed ? "still listed" : "not listed") +
                  " after a restart");
    }
    if (!reported_success) {
      UserModel& model = users_[user];
      if (listed) {
        OptionalUint64 id{};
        Return<void> answered = Call("getAuthenticatorId", [&] {
          return face_->getAuthenticatorId([&](const OptionalUint64& r) { id = r; });
        });
        if (!answered.isOk()) return Fail("getAuthenticatorId did not go through");
        if (!enrolled) {
          model.enrolled = true;
          model.attention.reset();
        }
        model.authenticator_id = id.value;
      } else {
        model = UserModel();
      }
    }
  }

  void PeerFaultStep() {
    const int kind = Uniform(0, 4);
    const bool enrolled = active_ >= 0 && users_[active_].enrolled;
    FaultArm arm;
    std::function<void()> clear = [] {};
    switch (kind) {
      case 0:
        Note("the co-processor fails the authentication request");
        arm = [this] {
          CoprocessorFault fault;
          fault.request = kPelorinIocStart;
          fault.op_code = kOpAuthenticate;
          fault.error_number = EIO;
          device_->coprocessor().ScriptFault(fault);
        };
        clear = [this] { device_->coprocessor().ClearFaults(); };
        break;
      case 1:
        Note("the camera does not open");
        arm = [this] { device_->camera_rig().FailOpen(ACAMERA_ERROR_CAMERA_DEVICE); };
        clear = [this] { device_->camera_rig().FailOpen(ACAMERA_OK); };
        break;
      case 2:
        if (!enrolled) return;  // the keymaster is asked only for an enrolled user
        Note("the keymaster refuses the verification");
        arm = [this] {
          FakeKeymasterDevice::VerifyScript script;
          script.error = FakeKeymasterDevice::ErrorCode::VERIFICATION_FAILED;
          device_->keymaster().ScriptVerifyAuthorization(script);
        };
        break;
      case 3:
        if (!enrolled || Skipped("keymaster does not answer")) return;
        return UnansweredKeymasterStep();
      default:
        if (Skipped("manager death")) return;
        return ManagerDeathStep();
    }
    const size_t keymaster_calls = device_->keymaster().VerifyCalls().size();
    arm();
    AuthenticateStep(Chance(70) ? Presence::kOwner : PickPresence(), Interference::kNone, 0, &arm);
    clear();
    if (kind == 2 && !failed_ && device_->keymaster().VerifyCalls().size() == keymaster_calls) {
      Fail("the keymaster was not asked during an enrolled user's authentication");
    }
  }

  // The keymaster holds its answer: the unlock must give up within the service's bound and let
  // the main pool and the camera go, not hold them until the keymaster answers.
  void UnansweredKeymasterStep() {
    Note("the keymaster does not answer");
    const int user = active_;
    Show(Presence::kOwner);
    keymaster_hold_.emplace();
    FakeKeymasterDevice::VerifyScript script;
    script.hold = keymaster_hold_->get_future().share();
    device_->keymaster().ScriptVerifyAuthorization(script);
    const size_t mark = log_->End();
    const Clock::time_point start = Clock::now();
    if (CallStatus("authenticate", [&] { return face_->authenticate(rng_()); }) != Status::OK) {
      ReleaseKeymasterHold();
      return Fail("authenticate was refused with nothing running");
    }
    const bool ended = log_->WaitUntil(
        mark,
        [](const std::vector<Event>& events) {
          return std::any_of(events.begin(), events.end(), IsTerminal);
        },
        2 * kUnansweredKeymasterBound);
    const double took = Ms(Clock::now() - start);
    std::string held;
    if (!ended || took > Ms(kUnansweredKeymasterBound)) {
      held = "the unlock ended after " + std::to_string(static_cast<long long>(took)) + " ms";
    } else {
      // Still unanswered: the main pool takes the next body, and the camera is closed.
      CallStatus("revokeChallenge", [&] { return face_->revokeChallenge(); });
      if (!AnsweredByItsBody()) held = "the main pool stayed busy after the unlock ended";
      const Clock::time_point until = Clock::now() + milliseconds(1000 * kSlowdown);
      while (held.empty() && device_->camera_rig().IsOpen()) {
        if (Clock::now() > until) held = "the camera stayed open after the unlock ended";
        std::this_thread::sleep_for(milliseconds(5));
      }
    }
    ReleaseKeymasterHold();
    if (!held.empty()) {
      return Fail("with a keymaster that does not answer, " + held + " (bound " +
                  std::to_string(kUnansweredKeymasterBound.count()) + " ms)");
    }
    Ending ending;
    if (!Settle(mark, 1, 0, 0, kUnlockBound, &ending)) return;
    for (const Event& end : ending.own) {
      if (end.kind == Kind::kAuthenticated && end.face_id == 1) {
        return Fail("an unlock without a verification token succeeded");
      }
      if (end.kind == Kind::kError && end.error == FaceError::LOCKOUT) users_[user].locked = true;
    }
  }

  // Rounds of cancel(); authenticate(); cancel() as fast as the calls go. An authenticate may
  // be refused while the last cancellation is still unacknowledged.
  void CancelStormStep(int rounds) {
    Note("cancel(); authenticate(); cancel() x" + std::to_string(rounds));
    Show(PickPresence());
    const size_t mark = log_->End();
    size_t operations = 0;
    for (int round = 0; round < rounds && !failed_; ++round) {
      if (CallStatus("cancel", [&] { return face_->cancel(); }) != Status::OK) {
        return Fail("cancel() did not answer OK");
      }
      const uint64_t id = rng_();
      if (CallStatus("authenticate", [&] { return face_->authenticate(id); }) == Status::OK) {
        ++operations;
      }
      if (CallStatus("cancel", [&] { return face_->cancel(); }) != Status::OK) {
        return Fail("cancel() did not answer OK");
      }
    }
    if (failed_) return;
    Ending ending;
    if (!Settle(mark, operations, 2 * static_cast<size_t>(rounds), 0, kUnlockBound, &ending)) return;
    for (const Event& end : ending.own) {
      if (end.kind == Kind::kAuthenticated && end.face_id == 1 &&
          (active_ < 0 || users_[active_].locked)) {
        return Fail("an unlock while locked out or with no user");
      }
    }
    LearnLockouts(ending);
  }

  // Impostors in a row until the co-processor locks the user out.
  void ImpostorRunStep() {
    const int attempts = Uniform(3, 7);
    for (int i = 0; i < attempts && !failed_; ++i) {
      AuthenticateStep(Chance(50) ? Presence::kStranger : Presence::kOtherUser, Interference::kNone,
                       0, nullptr);
    }
  }

  // The lockouts told during a settled step belong to the active user.
  void LearnLockouts(const Ending& ending) {
    if (active_ < 0) return;
    for (const Event& event : ending.events) {
      if (event.kind == Kind::kLockoutChanged && event.duration != 0) {
        users_[active_].locked = true;
        users_[active_].permanent =
            users_[active_].permanent || event.duration == kPermanentLockoutMs;
      }
    }
  }

  void ReleaseKeymasterHold() {
    if (keymaster_hold_.has_value()) {
      keymaster_hold_->set_value();
      keymaster_hold_.reset();
    }
  }

  // The co-processor manager dies before an unlock and comes back after it.
  void ManagerDeathStep() {
    Note("the co-processor manager is dead during an unlock");
    const milliseconds wait = binder::ServiceWaitTimeout();
    binder::SetServiceWaitTimeout(milliseconds(300));
    device_->manager().Kill();
    FaultArm none = [] {};
    AuthenticateStep(Presence::kOwner, Interference::kNone, 0, &none);
    if (!device_->manager().Restart()) Fail("the manager did not come back");
    binder::SetServiceWaitTimeout(wait);
  }

  const uint64_t seed_;
  std::mt19937_64 rng_;
  const Clock::time_point deadline_;
  const uint64_t max_calls_;
  Watchdog& watchdog_;
  bool verbose_ = false;
  std::string skip_;

  uint64_t calls_ = 0;
  uint64_t steps_ = 0;
  std::string step_name_;
  std::string step_detail_;
  Clock::duration last_call_{};
  Clock::time_point step_start_;
  std::map<std::string, uint64_t> outcomes_;
  bool failed_ = false;
  std::string failure_;
  bool disk_fault_ = false;
  std::optional<std::promise<void>> keymaster_hold_;

  TemporaryDirectory data_{"face_stress_data"};
  std::unique_ptr<SimulatedDevice> device_;
  std::unique_ptr<FaceService> service_;
  sp<IBiometricsFace> face_;
  sp<EventLog> log_;

  int active_ = -1;
  std::array<UserModel, kUsers> users_;
};

TEST(FaceStressTest, RandomSequencesKeepTheModel) {
  StressConfig config;
  std::string error;
  ASSERT_TRUE(StressConfig::FromEnvironment(&config, &error)) << error;
  Watchdog watchdog;
  const auto per_seed = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(config.seconds / static_cast<double>(config.seeds)));
  const size_t peak_at_start = device::PeakResidentKiB();
  size_t heap_after_first = 0;
  uint64_t calls = 0;
  uint64_t steps = 0;
  uint64_t failures = 0;
  std::map<std::string, uint64_t> outcomes;
  const Clock::time_point start = Clock::now();
  for (uint64_t i = 0; i < config.seeds; ++i) {
    const uint64_t seed = config.first_seed + i;
    {
      StressRun run(seed, Clock::now() + per_seed, config.calls_per_seed, &watchdog);
      if (!run.Run()) ++failures;
      calls += run.calls();
      steps += run.steps();
      for (const auto& [outcome, count] : run.outcomes()) outcomes[outcome] += count;
    }
    if (i == 0) heap_after_first = device::HeapInUseKiB();
  }
  // Each seed's device and service are gone once its run is: what the heap still holds after
  // the last seed beside what it held after the first is what the runs left behind.
  const size_t heap_at_end = device::HeapInUseKiB();
  std::string tally;
  for (const auto& [outcome, count] : outcomes) tally += " " + outcome + " " + std::to_string(count) + ";";
  printf("face_stress: outcomes:%s\n", tally.c_str());
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  printf("face_stress: seeds %llu to %llu, %llu calls in %llu steps, %.1f s (%.0f calls/s), "
         "%llu failing seeds; peak resident memory %zu KiB at start, %zu KiB at the end; heap in "
         "use %zu KiB after the first seed, %zu KiB after the last\n",
         static_cast<unsigned long long>(config.first_seed),
         static_cast<unsigned long long>(config.first_seed + config.seeds - 1),
         static_cast<unsigned long long>(calls), static_cast<unsigned long long>(steps), seconds,
         static_cast<double>(calls) / seconds, static_cast<unsigned long long>(failures),
         peak_at_start, device::PeakResidentKiB(), heap_after_first, heap_at_end);
}

// Sequences that once failed, kept as they were found (the seeds' own sequences change with
// the mix).
class FaceStressRegressionTest : public ::testing::Test {
 protected:
  using Steps = std::vector<std::pair<const char*, std::function<void(StressRun*)>>>;

  void Play(uint64_t seed, const Steps& steps) {
    StressRun run(seed, Clock::now() + std::chrono::hours(1), 0, &watchdog_);
    EXPECT_TRUE(run.RunSequence(steps)) << run.failure();
  }

  Watchdog watchdog_;
};

// A cancel() with nothing running, then an operation started and cancelled before that cancel's
// body ran: the body waited for the operation queued behind it on its own pool, and the loop
// wedged the main pool within some hundred rounds (seeds 6 and 7).
TEST_F(FaceStressRegressionTest, CancelsAroundAnOperationDoNotWedgeTheMainPool) {
  Play(6, {{"cancel storm", [](StressRun* run) { run->CancelStorm(300); }},
           {"cancels around", [](StressRun* run) {
              run->Authenticate(Presence::kStranger, Interference::kCancelAround);
            }},
           {"challenge then cancel", [](StressRun* run) {
              run->Authenticate(Presence::kStranger, Interference::kChallengeThenCancel);
            }},
           {"cancel", [](StressRun* run) { run->CancelWithNothingRunning(); }}});
}

// An unlock ended by a new challenge or a user switch got no terminal callback (seed 5).
// Nobody in front keeps the unlock running until the interfering call.
TEST_F(FaceStressRegressionTest, OperationsEndedByAChallengeOrAUserSwitchReportCanceled) {
  Play(5, {{"enroll", [](StressRun* run) { run->EnrollOwnFace(); }},
           {"challenge", [](StressRun* run) {
              run->Authenticate(Presence::kNobody, Interference::kChallenge);
            }},
           {"user switch", [](StressRun* run) {
              run->Authenticate(Presence::kNobody, Interference::kUserChange);
            }},
           {"user switch back", [](StressRun* run) {
              run->Authenticate(Presence::kNobody, Interference::kUserChange);
            }}});
}

// An operation right after setCallback answered was refused: the callback was stored later,
// by a body on the main pool (seed 10, on a loaded machine). Busy threads beside the restarts
// delay that body as the load did.
TEST_F(FaceStressRegressionTest, AnOperationRightAfterSetCallbackIsTaken) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i) {
    busy.emplace_back([&stop] {
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });
  }
  Steps steps;
  for (int i = 0; i < 30; ++i) {
    steps.push_back({"restart", [](StressRun* run) { run->RestartWithAnOperationAtOnce(); }});
  }
  Play(10, steps);
  stop = true;
  for (std::thread& thread : busy) thread.join();
}

// A removal whose user files could not be deleted freed the co-processor profile first: the
// user read as enrolled again with a freed profile, which the next enrollment was given
// (seed 2).
TEST_F(FaceStressRegressionTest, ARemovalThatCannotDeleteTheFilesKeepsTheProfile) {
  Play(2, {{"enroll", [](StressRun* run) { run->EnrollOwnFace(); }},
           {"remove on a read-only user directory",
            [](StressRun* run) { run->OnAReadOnlyUserDirectory(); }},
           {"another user", [](StressRun* run) { run->SwitchUser(1); }},
           {"enroll", [](StressRun* run) { run->EnrollOwnFace(); }},
           {"the first user's face", [](StressRun* run) {
              run->Authenticate(Presence::kOtherUser, Interference::kNone);
            }},
           {"back", [](StressRun* run) { run->SwitchUser(0); }},
           {"unlock", [](StressRun* run) { run->Authenticate(Presence::kOwner, Interference::kNone); }}});
}

// A keymaster that never answers held the main pool and the camera beyond the service's bound
// (seed 3).
TEST_F(FaceStressRegressionTest, AKeymasterThatDoesNotAnswerLetsTheServiceGo) {
  Play(3, {{"enroll", [](StressRun* run) { run->EnrollOwnFace(); }},
           {"unanswered keymaster", [](StressRun* run) { run->UnansweredKeymaster(); }},
           {"unlock", [](StressRun* run) { run->Authenticate(Presence::kOwner, Interference::kNone); }}});
}

// With selection tuning frames above 0 a lockout met while collecting was swallowed: the
// co-processor locked the user out and the client was never told (seed 20).
TEST_F(FaceStressRegressionTest, ALockoutMetWhileCollectingTuningFramesIsReported) {
  Steps steps = {{"enroll", [](StressRun* run) { run->EnrollOwnFace(); }}};
  for (int i = 0; i < 6; ++i) {
    steps.push_back({"impostor with tuning frames", [](StressRun* run) {
                       run->Authenticate(Presence::kStranger, Interference::kNone, 2);
                     }});
  }
  steps.push_back({"owner", [](StressRun* run) {
                     run->Authenticate(Presence::kOwner, Interference::kNone, 2);
                   }});
  Play(20, steps);
}

}  // namespace
}  // namespace stress
}  // namespace host
