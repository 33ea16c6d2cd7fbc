#pragma once

#include <android/hardware/biometrics/face/1.0/IBiometricsFaceClientCallback.h>
#include <android/hardware/biometrics/face/1.0/types.h>
#include <hidl/HidlSupport.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace android {
namespace biometrics {
namespace face {
class EnrollmentStatsReport;
class UnlockStatsReport;
}  // namespace face
}  // namespace biometrics
}  // namespace android

namespace thread {

// Lets one client-visible operation (enroll, authenticate, enumerate, remove) be active at a
// time, carries its cancellation to the subscribers, and sends its final client callback.
class TaskMonitor {
 public:
  using IBiometricsFaceClientCallback =
      ::android::hardware::biometrics::face::V1_0::IBiometricsFaceClientCallback;
  using FaceError = ::android::hardware::biometrics::face::V1_0::FaceError;

  // One client-visible operation. Move-only; empty when `Start` refused it.
  class Task {
   public:
    Task(Task&& other);
    Task& operator=(Task&&) = delete;
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task();

    // False for the empty task that a refused `Start` returns.
    bool IsValid() const { return parent_ != nullptr; }
    const std::string& name() const { return name_; }

    void Bind(::android::biometrics::face::EnrollmentStatsReport* report);
    void Bind(::android::biometrics::face::UnlockStatsReport* report);
    void Unbind();

    void Subscribe(std::function<void()> on_cancel);
    bool VerifyCancelled() const;

    void FinishWithError(int user_id, FaceError error);
    void FinishWithError(int user_id, const std::string& message, FaceError error);
    void FinishWithVendorError(int user_id, int vendor_code);
    // Sent also for a cancelled task: it is called once the enrollment is committed, and a
    // client that heard only CANCELED would believe in a failure that the device keeps.
    void FinishEnroll(int user_id);
    void FinishAuth(int user_id, uint32_t face_id, ::android::hardware::hidl_vec<uint8_t> token);
    void FinishEnumerate(int user_id, ::android::hardware::hidl_vec<uint32_t> face_ids);
    void FinishRemove(int user_id);

   private:
    friend class TaskMonitor;
    Task() = default;
    Task(TaskMonitor* parent, std::string name,
         ::android::sp<IBiometricsFaceClientCallback> callback);

    // Ends the task in the monitor; true when it was not cancelled. `reported` tells whether the
    // caller sends the task's callback whatever the answer.
    bool CompleteOperation(bool reported = false);
    void MarkReportsFailed(FaceError error, std::optional<int> vendor_code) const;

    TaskMonitor* parent_ = nullptr;
    std::string name_;
    ::android::sp<IBiometricsFaceClientCallback> callback_;
    ::android::biometrics::face::EnrollmentStatsReport* enrollment_report_ = nullptr;
    ::android::biometrics::face::UnlockStatsReport* unlock_report_ = nullptr;
  };

  TaskMonitor() = default;
  ~TaskMonitor();
  TaskMonitor(const TaskMonitor&) = delete;
  TaskMonitor& operator=(const TaskMonitor&) = delete;

  // Names the tasks started up to a cancellation: the ones its acknowledgement may wait for.
  using Ticket = uint64_t;

  Task Start(std::string name, IBiometricsFaceClientCallback* callback);
  // Cancels the active task, if any, and runs its subscribers. The ticket is for the one who
  // acknowledges this cancellation.
  Ticket Cancel();
  // Acknowledges a cancellation. Only a task started before the ticket is waited for (for at
  // most `limit`); a task started after it may sit behind the caller on the same pool, and its
  // cancellation is left for the acknowledger of a later ticket. True when the acknowledged task
  // ended cancelled without sending any callback: the caller then owes its client the CANCELED.
  bool AwaitCancellation(Ticket ticket, std::chrono::milliseconds limit);

 private:
  std::condition_variable task_completed_;
  std::mutex mutex_;
  std::vector<std::function<void()>> subscribers_;
  bool task_active_ = false;
  bool task_cancelled_ = false;
  // The cancelled task ended without sending a callback.
  bool task_ended_silently_ = false;
  // Tasks started so far; the active or last task is number `tasks_started_`.
  Ticket tasks_started_ = 0;
};

}  // namespace thread
