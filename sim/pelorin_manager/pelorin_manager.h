#pragma once

// The simulated co-processor manager service: serves INimbraPelorin as "nimbra_pelorin" on the
// host binder and grants exclusive use of the co-processor to one client at a time.
//
// acquire returns at once; the outcome reaches the caller's callback through onResult, sent
// from the manager's own answer thread after the call returned (so it arrives on a binder
// thread, never inside the caller's transaction):
//   - nobody holds the co-processor, or the caller already does: the caller holds it, 0;
//   - another client holds it: -1 (an operation is already in progress).
// release by the holder gives it back and answers nothing further; release by anyone else is
// refused with EX_ILLEGAL_STATE. The owner is told apart by its callback binder. The manager
// links to the holder's death: a holder whose process dies (its callback binder killed) loses
// the co-processor, so that another client can acquire it.
//
// Each grant of the co-processor to a new holder has a number of its own (Grant()); the
// simulated driver uses it to tell the holder's requests from everybody else's.
//
// Tests script the coming calls (each script is used by one call, in order): an acquire result
// (any code, after a delay), no answer at all, or a failed binder status of the call itself.
// A scripted 0 never breaks exclusivity: while another client holds the co-processor the
// caller gets -1. Kill stands for the death of the manager's process (the client's proxies
// fail and its death recipients are told; pending answers are lost); Restart starts a new
// manager, without holder, registered again under the same name.

#include <binder/IBinder.h>
#include <binder/Status.h>
#include <utils/StrongPointer.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

namespace sim {

class PelorinManager {
 public:
  static constexpr char kServiceName[] = "nimbra_pelorin";

  static constexpr int32_t kResultOk = 0;
  static constexpr int32_t kResultAlreadyInProgress = -1;
  static constexpr int32_t kResultEl2PreparationFailed = -2;
  static constexpr int32_t kResultTpuAllocationFailed = -3;

  enum class Method { kAcquire, kRelease };

  struct Call {
    Method method;
    android::sp<android::IBinder> callback;  // as the manager received it
    uint32_t run;                            // 1 for the first start, one more per restart
    bool on_binder_thread;
    android::binder::Status status;  // what the call returned
  };

  struct Answer {
    android::sp<android::IBinder> callback;
    int32_t result;
    uint32_t run;
    android::binder::Status delivery;  // the status onResult returned to the manager
  };

  PelorinManager();
  // Kills the service when it is running, then stops the answer thread.
  ~PelorinManager();
  PelorinManager(const PelorinManager&) = delete;
  PelorinManager& operator=(const PelorinManager&) = delete;

  // Registers the service; false when it is running already or the registration failed.
  bool Start();
  // The manager's process dies. Nothing happens when it is not running.
  void Kill();
  // Kills it when running, then registers a new instance under the same name.
  bool Restart();
  bool IsRunning() const;
  // The local object of the current (or last) run; null before the first start.
  android::sp<android::IBinder> Binder() const;

  void ScriptAcquireResult(int32_t result,
                           std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  void ScriptAcquireNoAnswer();
  void ScriptAcquireFailure(const android::binder::Status& failure);
  void ScriptReleaseFailure(const android::binder::Status& failure);

  // The records keep the latest kRecordsKept calls and answers: a long run of the device must
  // show the service's memory, not the manager's record of it (each entry holds the client's
  // callback binder).
  static constexpr size_t kRecordsKept = 256;
  // The latest calls and answers, oldest first.
  std::vector<Call> Calls() const;
  std::vector<Answer> Answers() const;
  // All of them so far, kept or not.
  size_t CallCount() const;
  size_t AnswerCount() const;
  // The callback binder of the client holding the co-processor; null when nobody does.
  android::sp<android::IBinder> Owner() const;
  // The number of the current grant, 0 when nobody holds the co-processor. A new holder gets a
  // new number; the same holder acquiring again keeps its number.
  uint64_t Grant() const;

  // Block until that many calls were served / answers were sent in all (CallCount and
  // AnswerCount); false on time-out.
  bool WaitForCalls(size_t count, std::chrono::milliseconds timeout) const;
  bool WaitForAnswers(size_t count, std::chrono::milliseconds timeout) const;
  // Blocks until no answer is waiting to be sent or being sent; false on time-out.
  bool WaitIdle(std::chrono::milliseconds timeout) const;

 private:
  struct Core;
  class Service;
  class HolderDeath;

  static void AnswerLoop(Core* core);

  const std::shared_ptr<Core> core_;
  std::thread answer_thread_;
};

}  // namespace sim
