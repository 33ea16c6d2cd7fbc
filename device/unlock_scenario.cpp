/*
 * Plays the framework's part against a running face service and turns the outcome into an exit
 * code. RunUnlockScenario starts the service on a new data directory and hands it to Scenario,
 * whose Run takes the chosen steps in order. An operation such as authenticate clears the
 * recorder, makes its binder call and blocks until PrintingCallback has recorded the event that
 * ends it. Later steps build on what earlier ones left behind, such as the enrolled face and the
 * lockout. Results collect in a Summary, which is printed even when a step after the setup failed.
 */
#include "device/unlock_scenario.h"

#include <android-base/parseint.h>
#include <cutils/native_handle.h>
#include <host/face_callback_recorder.h>
#include <host/temp_dir.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <memory>
#include <mutex>
#include <sstream>

#include "device/face_scenes.h"
#include "device/face_service.h"

namespace host {
namespace device {

namespace {

using android::sp;
using android::hardware::hidl_handle;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hardware::biometrics::face::V1_0::FaceAcquiredInfo;
using android::hardware::biometrics::face::V1_0::FaceError;
using android::hardware::biometrics::face::V1_0::Feature;
using android::hardware::biometrics::face::V1_0::IBiometricsFace;
using android::hardware::biometrics::face::V1_0::OptionalUint64;
using android::hardware::biometrics::face::V1_0::Status;
using android::hardware::biometrics::face::V1_0::toString;
using Clock = std::chrono::steady_clock;
using Kind = FaceCallbackRecorder::Kind;
using Event = FaceCallbackRecorder::Event;

// The secure user id the framework's credential tokens carry for the phone's one user.
constexpr uint64_t kSecureUserId = 0x5eed00000001ull;
constexpr int kUser = 0;
// WaitForEnd passes this anew for each event it awaits, so it limits the silence between callbacks
// and not the length of a whole operation.
constexpr std::chrono::seconds kOperationWait{60};

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The framework's callback: records like the tests' recorder and prints every callback as it
// arrives, with its time since the call that caused it.
class PrintingCallback : public FaceCallbackRecorder {
 public:
  // Keeps only a reference, so the stream must outlive the callback, including any reference to it
  // that the service still holds.
  explicit PrintingCallback(std::ostream& out) : out_(out) {}

  // Starts timing a call and prints it.
  void Call(const std::string& what) {
    // Callbacks can arrive on a binder thread while the scenario itself prints, so the stream and
    // the start time are touched only under this mutex.
    std::lock_guard<std::mutex> lock(print_mutex_);
    // From here on every callback is timed against this call, even a late one that an earlier call
    // caused.
    call_start_ = Clock::now();
    out_ << "> " << what << "\n";
  }
  void Note(const std::string& what) {
    std::lock_guard<std::mutex> lock(print_mutex_);
    out_ << "  " << what << "\n";
  }
  double SinceCall() {
    std::lock_guard<std::mutex> lock(print_mutex_);
    return MillisecondsSince(call_start_);
  }

  android::hardware::Return<void> onEnrollResult(uint64_t deviceId, uint32_t faceId,
                                                 int32_t userId, uint32_t remaining) override {
    // Printing comes before recording, here and in the other overrides. Recording is what lets a
    // waiting step go on, so the callback's line is out before that step prints its next call.
    Print("onEnrollResult(face " + std::to_string(faceId) + ", user " + std::to_string(userId) +
          ", remaining " + std::to_string(remaining) + ")");
    return FaceCallbackRecorder::onEnrollResult(deviceId, faceId, userId, remaining);
  }
  android::hardware::Return<void> onAuthenticated(uint64_t deviceId, uint32_t faceId,
                                                  int32_t userId,
                                                  const hidl_vec<uint8_t>& token) override {
    Print("onAuthenticated(face " + std::to_string(faceId) + ", user " + std::to_string(userId) +
          ", token of " + std::to_string(token.size()) + " bytes)");
    return FaceCallbackRecorder::onAuthenticated(deviceId, faceId, userId, token);
  }
  android::hardware::Return<void> onAcquired(uint64_t deviceId, int32_t userId,
                                             FaceAcquiredInfo acquiredInfo,
                                             int32_t vendorCode) override {
    std::string text = "onAcquired(user " + std::to_string(userId) + ", " + toString(acquiredInfo);
    // The vendor code has a meaning only next to VENDOR, so the other values are printed without
    // it.
    if (acquiredInfo == FaceAcquiredInfo::VENDOR) text += " " + std::to_string(vendorCode);
    Print(text + ")");
    return FaceCallbackRecorder::onAcquired(deviceId, userId, acquiredInfo, vendorCode);
  }
  android::hardware::Return<void> onError(uint64_t deviceId, int32_t userId, FaceError error,
                                          int32_t vendorCode) override {
    Print("onError(user " + std::to_string(userId) + ", " + toString(error) + ", vendor " +
          std::to_string(vendorCode) + ")");
    return FaceCallbackRecorder::onError(deviceId, userId, error, vendorCode);
  }
  android::hardware::Return<void> onRemoved(uint64_t deviceId, const hidl_vec<uint32_t>& removed,
                                            int32_t userId) override {
    Print("onRemoved(" + Faces(removed) + ", user " + std::to_string(userId) + ")");
    return FaceCallbackRecorder::onRemoved(deviceId, removed, userId);
  }
  android::hardware::Return<void> onEnumerate(uint64_t deviceId, const hidl_vec<uint32_t>& faceIds,
                                              int32_t userId) override {
    Print("onEnumerate(" + Faces(faceIds) + ", user " + std::to_string(userId) + ")");
    return FaceCallbackRecorder::onEnumerate(deviceId, faceIds, userId);
  }
  android::hardware::Return<void> onLockoutChanged(uint64_t duration) override {
    // UINT64_MAX means a lockout without a time limit. A duration of 0, printed as "0 ms", means
    // no lockout, and Reset waits for exactly that.
    Print("onLockoutChanged(" +
          (duration == UINT64_MAX ? std::string("permanent") : std::to_string(duration) + " ms") +
          ")");
    return FaceCallbackRecorder::onLockoutChanged(duration);
  }

 private:
  static std::string Faces(const hidl_vec<uint32_t>& faces) {
    std::string text = "[";
    // The separator goes before every id but the first: ids 1 and 2 give "[1, 2]", and an empty
    // list gives "[]".
    for (size_t i = 0; i < faces.size(); ++i) text += (i ? ", " : "") + std::to_string(faces[i]);
    return text + "]";
  }
  void Print(const std::string& text) {
    std::lock_guard<std::mutex> lock(print_mutex_);
    // The line is built in a stream of its own so that the fixed notation and the precision do not
    // stay set on the caller's stream. A time of 12.34 ms comes out as 12.3, right-aligned in nine
    // columns.
    std::ostringstream line;
    line << "  " << std::fixed << std::setprecision(1) << std::setw(9)
         << MillisecondsSince(call_start_) << " ms  " << text << "\n";
    out_ << line.str();
  }

  std::ostream& out_;
  std::mutex print_mutex_;
  // Set at construction so that a callback arriving before the first Call still has a defined
  // time.
  Clock::time_point call_start_ = Clock::now();
};

// What the steps achieved. A step that was skipped or not reached leaves its fields at these
// defaults, so a part that was asked for but not reached is printed as not done.
struct Summary {
  bool enrolled = false;
  int enroll_callbacks = 0;
  double enroll_ms = 0;
  bool unlocked = false;
  bool token_verified = false;
  double unlock_ms = 0;
  int impostor_attempts = 0;
  uint64_t lockout_ms = 0;
  bool locked_out = false;
  bool reset = false;
  bool removed = false;
};

class Scenario {
 public:
  // Takes no ownership of the device or the service, and both must outlive the scenario. The
  // options are copied. Client() may give null, which Run checks before the first call.
  Scenario(SimulatedDevice* device, FaceService* service, const UnlockScenarioOptions& options,
           std::ostream& out, std::ostream& err)
      : device_(device),
        service_(service),
        options_(options),
        out_(out),
        err_(err),
        callback_(new PrintingCallback(out)),
        face_(service->Client()) {}

  // A step runs only while `ok` holds, since it needs the state the steps before it left. The dump
  // is the exception: it also runs after a failed step, and `Dump() && ok` keeps that failure in
  // the result. A failed setup returns at once, without a summary.
  int Run() {
    if (face_ == nullptr) return Fail("the face service is not registered");
    if (!SetUp()) return 1;
    bool ok = true;
    if (options_.enroll) ok = Enroll() && ok;
    if (ok && options_.unlock) ok = Unlock() && ok;
    if (ok && options_.impostor) ok = Impostor() && ok;
    // Only the impostor part brings about a lockout, so without it there is nothing to reset.
    if (ok && options_.impostor && options_.reset) ok = Reset() && ok;
    // The dump comes before the removal, which withdraws the user's debug consent and clears
    // the stored entries.
    if (options_.dump) ok = Dump() && ok;
    if (ok && options_.remove) ok = RemoveAndEnumerate() && ok;
    PrintSummary();
    return ok ? 0 : 1;
  }

 private:
  int Fail(const std::string& why) {
    err_ << "face_device: " << why << "\n";
    return 1;
  }
  // Returning false lets a check be written as `condition || Failed(reason)`, which reports the
  // reason only when the condition does not hold.
  bool Failed(const std::string& why) {
    Fail(why);
    return false;
  }

  template <typename T>
  bool Answer(const char* what, android::hardware::Return<T> result, T* value) {
    // This tells only whether the call got through; the service's own verdict lands in `*value`,
    // and callers compare it with Status::OK where they depend on it. The check must come before
    // the value is read, because libhidl aborts the process when the value of a failed call is
    // taken.
    if (!result.isOk()) return Failed(std::string(what) + ": " + result.description());
    *value = result;
    return true;
  }

  bool SetUp() {
    // The callback is registered before the user is set, because the wait at the end of this
    // method depends on a report that arrives through it.
    callback_->Call("setCallback");
    OptionalUint64 device_id{};
    // HIDL runs the lambda before setCallback returns, so the local captured by reference is still
    // alive and is filled in by the time it is printed.
    if (!face_->setCallback(callback_, [&](const OptionalUint64& r) { device_id = r; }).isOk()) {
      return Failed("setCallback did not get through");
    }
    callback_->Note("device id " + std::to_string(device_id.value));
    const std::string path = service_->UserStorePath(kUser);
    callback_->Call("setActiveUser(" + std::to_string(kUser) + ", " + path + ")");
    Status status;
    if (!Answer("setActiveUser", face_->setActiveUser(kUser, path), &status)) return false;
    callback_->Note("-> " + toString(status));
    if (status != Status::OK) return Failed("setActiveUser refused");
    // Waiting here also keeps a late first report from being mistaken for the one that Impostor or
    // Reset looks for after its own Clear.
    return callback_->WaitForKind(Kind::kLockoutChanged) || Failed("no lockout report");
  }

  // A credential token for a fresh challenge, as the framework gets it after the user entered
  // the device's PIN.
  bool CredentialToken(std::vector<uint8_t>* token) {
    callback_->Call("generateChallenge");
    OptionalUint64 challenge{};
    // The challenge is asked for with a lifetime of 600 seconds. Its status is looked at only
    // after isOk, since the lambda does not run when the call fails to get through.
    if (!face_->generateChallenge(600, [&](const OptionalUint64& r) { challenge = r; }).isOk() ||
        challenge.status != Status::OK) {
      return Failed("generateChallenge failed");
    }
    // The token is minted for this very challenge, so Enroll and Reset each get a new pair instead
    // of sharing one.
    callback_->Note("-> challenge " + std::to_string(challenge.value));
    *token = device_->gatekeeper().MintPasswordToken(kSecureUserId, challenge.value);
    return true;
  }

  // Success needs a final enroll result with nothing remaining. An error callback ends the wait
  // too, but leaves `enrolled` false, and RemoveAndEnumerate then has nothing to do.
  bool Enroll() {
    std::vector<uint8_t> token;
    if (!CredentialToken(&token)) return false;
    // Lives until this method returns, so it covers the whole wait for the enrollment's end.
    HeadTurn head(device_->camera_rig(), options_.person);
    // Drops what was recorded so far, so that WaitForEnd starts at this operation's first event
    // and Count below covers this operation alone.
    callback_->Clear();
    callback_->Call("enroll(token, 60 s, no features disabled)");
    const auto start = Clock::now();
    Status status;
    if (!Answer("enroll", face_->enroll(hidl_vec<uint8_t>(token), 60, {}), &status)) return false;
    if (status != Status::OK) return Failed("enroll refused: " + toString(status));
    Event end;
    if (!WaitForEnd(&end, /*enrollment=*/true)) return Failed("enrollment did not end");
    summary_.enroll_ms = MillisecondsSince(start);
    summary_.enroll_callbacks = static_cast<int>(callback_->Count());
    Status revoked;
    // The challenge is revoked whether the enrollment succeeded or ended in an error, which is why
    // the kind of the end is judged only afterwards.
    callback_->Call("revokeChallenge");
    if (!Answer("revokeChallenge", face_->revokeChallenge(), &revoked)) return false;
    callback_->Note("-> " + toString(revoked));
    if (end.kind != Kind::kEnrollResult) return Failed("enrollment failed");
    summary_.enrolled = true;
    return true;
  }

  // Waits for the callback that ends the current operation.
  bool WaitForEnd(Event* out, bool enrollment) {
    // Walks the recorded events by index, starting at the first one since the last Clear. In an
    // enrollment, results with 2 and 1 remaining are passed over and the one with 0 ends the wait.
    // An error ends any operation, so true means ended and not succeeded, and callers must look at
    // the kind. When no further event comes in time, `*out` is left as it was.
    for (size_t i = 0;; ++i) {
      Event event;
      if (!callback_->WaitForEvent(i, &event, kOperationWait)) return false;
      const bool end = event.kind == Kind::kError || event.kind == Kind::kAuthenticated ||
                       event.kind == Kind::kRemoved || event.kind == Kind::kEnumerate ||
                       (enrollment && event.kind == Kind::kEnrollResult && event.remaining == 0);
      if (end) {
        *out = event;
        return true;
      }
    }
  }

  // True means only that the attempt ended. A rejected face also returns true, as an
  // onAuthenticated event with face id 0, because whether that is good or bad depends on the
  // caller.
  bool Authenticate(uint64_t operation_id, Event* end) {
    callback_->Clear();
    callback_->Call("authenticate(" + std::to_string(operation_id) + ")");
    Status status;
    if (!Answer("authenticate", face_->authenticate(operation_id), &status)) return false;
    if (status != Status::OK) return Failed("authenticate refused: " + toString(status));
    return WaitForEnd(end, false) || Failed("authentication did not end");
  }

  bool Unlock() {
    // The person has to stand before the camera rig before authenticate starts the attempt.
    ShowPerson(device_->camera_rig(), options_.person, 2);
    // The same number goes to authenticate and to CheckUnlockToken, which ties the token to this
    // attempt and not just to the user.
    const uint64_t operation_id = 0x0a11ce;
    Event end;
    if (!Authenticate(operation_id, &end)) return false;
    // Taken once the wait has returned, so it covers the binder call, the recognition and the
    // waking of this thread.
    summary_.unlock_ms = callback_->SinceCall();
    if (end.kind != Kind::kAuthenticated || end.face_id == 0) return Failed("the owner was not accepted");
    // Set before the token is checked, so the summary can show an unlock that was accepted
    // although its token did not verify.
    summary_.unlocked = true;
    const auto check = device_->gatekeeper().CheckUnlockToken(end.token, operation_id, kSecureUserId);
    summary_.token_verified = check == SimulatedGatekeeper::TokenCheck::kValid;
    callback_->Note(std::string("keymaster check of the token: ") +
                    SimulatedGatekeeper::Describe(check));
    return summary_.token_verified || Failed("the unlock token does not verify");
  }

  // Succeeds only when the service locks the user out. An accepted face fails the step at once,
  // and so do ten attempts that bring no lockout.
  bool Impostor() {
    ShowPerson(device_->camera_rig(), options_.impostor_person, 2);
    for (int attempt = 1; attempt <= 10; ++attempt) {
      Event end;
      // The operation ids run from 0x1001 to 0x100a, so no two attempts share one.
      if (!Authenticate(0x1000 + attempt, &end)) return false;
      // Counted before the verdict is read, so the attempt that is answered with the lockout is
      // included: five rejections followed by a lockout error give 6.
      summary_.impostor_attempts = attempt;
      if (end.kind == Kind::kAuthenticated && end.face_id != 0) {
        return Failed("another person was accepted");
      }
      // Any other end, such as a rejection or a different error, leads on to the next attempt.
      if (end.kind == Kind::kError &&
          (end.error == FaceError::LOCKOUT || end.error == FaceError::LOCKOUT_PERMANENT)) {
        Event lockout;
        // The error says that there is a lockout, and its length comes in a callback of its own.
        // If that one does not arrive, lockout_ms stays 0 and the lockout still counts.
        if (callback_->WaitForKind(Kind::kLockoutChanged, &lockout)) {
          summary_.lockout_ms = lockout.duration;
        }
        summary_.locked_out = true;
        return true;
      }
    }
    return Failed("no lockout after ten rejected attempts");
  }

  bool Reset() {
    std::vector<uint8_t> token;
    if (!CredentialToken(&token)) return false;
    // Without this the wait below could find the impostor's lockout report, whose duration is not
    // 0, and take the reset for failed.
    callback_->Clear();
    callback_->Call("resetLockout(token)");
    Status status;
    if (!Answer("resetLockout", face_->resetLockout(hidl_vec<uint8_t>(token)), &status)) {
      return false;
    }
    Event event;
    if (!callback_->WaitForKind(Kind::kLockoutChanged, &event, 0, kOperationWait) ||
        event.duration != 0) {
      return Failed("the lockout was not reset");
    }
    // Set before the owner tries again, so the summary can say that the lockout was reset even if
    // that last unlock fails.
    summary_.reset = true;
    // The owner unlocks again.
    ShowPerson(device_->camera_rig(), options_.person, 2);
    Event end;
    if (!Authenticate(0x0a11cf, &end)) return false;
    // Here it is enough that the owner's face is accepted; the token is checked only in Unlock.
    return (end.kind == Kind::kAuthenticated && end.face_id != 0) ||
           Failed("the owner was not accepted after the reset");
  }

  bool RemoveAndEnumerate() {
    // With no enrollment in this run there is no face of its own to remove, so the step counts as
    // passed.
    if (!summary_.enrolled) return true;
    callback_->Clear();
    callback_->Call("remove(1)");
    Status status;
    if (!Answer("remove", face_->remove(1), &status)) return false;
    Event end;
    if (!WaitForEnd(&end, false) || end.kind != Kind::kRemoved) return Failed("remove failed");
    summary_.removed = true;
    // The recorded onRemoved event would otherwise end the next wait before the enumeration has
    // answered.
    callback_->Clear();
    callback_->Call("enumerate()");
    if (!Answer("enumerate", face_->enumerate(), &status)) return false;
    // An empty list still arrives as an onEnumerate event, so the absence of faces is reported and
    // not inferred from silence.
    if (!WaitForEnd(&end, false) || end.kind != Kind::kEnumerate || !end.face_ids.empty()) {
      return Failed("enumerate still lists a face");
    }
    return true;
  }

  bool Dump() {
    TemporaryDirectory directory("face_device_dump");
    const std::string path = directory.File("dump.txt");
    // The "e" sets close-on-exec, so a program started meanwhile does not inherit the descriptor.
    FILE* file = fopen(path.c_str(), "w+e");
    if (file == nullptr) return Failed("cannot make the dump file");
    // Room for one descriptor and no integers, the form in which debug receives its output file.
    native_handle_t* native = native_handle_create(1, 0);
    if (native == nullptr) {
      fclose(file);
      return Failed("out of memory");
    }
    // The handle only borrows the descriptor, which still belongs to `file`.
    native->data[0] = fileno(file);
    callback_->Call("debug(one descriptor)");
    const bool through = face_->debug(hidl_handle(native), {}).isOk();
    // Frees the handle's memory but does not close the descriptor in it, so fstat can still use it
    // and fclose closes it exactly once.
    native_handle_delete(native);
    struct stat written {};
    // Asks the open file for its size, so this must come before fclose. If fstat fails the size is
    // noted as -1, and the step still passes.
    const long size = fstat(fileno(file), &written) == 0 ? static_cast<long>(written.st_size) : -1;
    fclose(file);
    if (!through) return Failed("the debug call did not get through");
    callback_->Note("dump text: " + std::to_string(size) + " bytes");
    return true;
  }

  // Only the parts that were asked for get a line. The text is put together first, which keeps the
  // number format off the caller's stream and writes the summary in one piece.
  void PrintSummary() {
    std::ostringstream text;
    text << std::fixed << std::setprecision(1);
    text << "\nsummary\n";
    if (options_.enroll) {
      text << "  enrollment: " << (summary_.enrolled ? "complete" : "FAILED") << " in "
           << summary_.enroll_ms << " ms, " << summary_.enroll_callbacks << " callbacks\n";
    }
    if (options_.unlock) {
      text << "  unlock: " << (summary_.unlocked ? "accepted" : "NOT accepted") << ", token "
           << (summary_.token_verified ? "verified" : "NOT verified") << ", time to unlock "
           << summary_.unlock_ms << " ms\n";
    }
    if (options_.impostor) {
      text << "  other person: " << summary_.impostor_attempts << " attempts, "
           << (summary_.locked_out ? "locked out for " + std::to_string(summary_.lockout_ms) + " ms"
                                   : std::string("NOT locked out"))
           << "\n";
      if (options_.reset) text << "  lockout reset: " << (summary_.reset ? "yes" : "NO") << "\n";
    }
    if (options_.remove) text << "  removed: " << (summary_.removed ? "yes" : "no") << "\n";
    out_ << text.str();
  }

  SimulatedDevice* device_;
  FaceService* service_;
  const UnlockScenarioOptions options_;
  std::ostream& out_;
  std::ostream& err_;
  sp<PrintingCallback> callback_;
  sp<IBiometricsFace> face_;
  Summary summary_;
};

// ParseUint refuses signs, trailing characters and numbers too large for 32 bits. "0" does parse
// and is turned down by the second condition.
bool ParsePerson(const std::string& text, uint32_t* out) {
  return android::base::ParseUint(text, out) && *out > 0;
}

}  // namespace

// The defaults 7 and 8 are plain text here and must be changed together with those in
// UnlockScenarioOptions.
const char* UnlockScenarioUsage() {
  return "  unlock [--skip-enroll] [--skip-unlock] [--skip-impostor] [--skip-reset]\n"
         "         [--skip-remove] [--skip-dump] [--person <n>] [--impostor <n>]\n"
         "    Runs the face service and plays the framework against it: enrollment of person\n"
         "    <n> (default 7) through the camera rig, an unlock with its token checked, another\n"
         "    person (default 8) until the lockout, a lockout reset, a debug dump, remove and\n"
         "    enumerate. Each callback is printed with its time since the call.\n";
}

// Options are written as they are read, so after a failure `*options` may hold part of the
// arguments. When an option is repeated, the last value counts.
bool ParseUnlockScenarioOptions(const std::vector<std::string>& args,
                                UnlockScenarioOptions* options, std::string* error) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--skip-enroll") {
      options->enroll = false;
    } else if (arg == "--skip-unlock") {
      options->unlock = false;
    } else if (arg == "--skip-impostor") {
      options->impostor = false;
    } else if (arg == "--skip-reset") {
      options->reset = false;
    } else if (arg == "--skip-remove") {
      options->remove = false;
    } else if (arg == "--skip-dump") {
      options->dump = false;
    } else if (arg == "--person" || arg == "--impostor") {
      uint32_t* target = arg == "--person" ? &options->person : &options->impostor_person;
      if (i + 1 >= args.size() || !ParsePerson(args[i + 1], target)) {
        *error = arg + " needs a positive number";
        return false;
      }
      // Steps over the value just used, which would otherwise be read as an unknown option.
      ++i;
    } else {
      *error = "unknown option '" + arg + "'";
      return false;
    }
  }
  // Compared only after all arguments are read, so their order does not matter: "--person 8
  // --impostor 7" passes although both are 8 for a moment. "--person 8" alone is refused, because
  // the other person is 8 by default.
  if (options->person == options->impostor_person) {
    *error = "the other person must differ from the enrolled one";
    return false;
  }
  return true;
}

int RunUnlockScenario(SimulatedDevice* device, const UnlockScenarioOptions& options,
                      std::ostream& out, std::ostream& err) {
  // Declared before the service so that it is destroyed after it, and the directory exists for as
  // long as the service runs.
  TemporaryDirectory data("face_device_data");
  std::string error;
  std::unique_ptr<FaceService> service = FaceService::Start(device, data.path(), &error);
  if (service == nullptr) {
    err << "face_device: " << error << "\n";
    return 1;
  }
  // The scenario is a temporary that is gone at the end of this statement, before the service it
  // points to is destroyed.
  return Scenario(device, service.get(), options, out, err).Run();
}

}  // namespace device
}  // namespace host
