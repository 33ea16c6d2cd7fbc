#pragma once

#include <android/hardware/biometrics/face/1.0/IBiometricsFaceClientCallback.h>
#include <android/hardware/biometrics/face/1.0/types.h>
#include <hidl/HidlSupport.h>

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
    void FinishEnroll(int user_id);
    void FinishAuth(int user_id, uint32_t face_id, ::android::hardware::hidl_vec<uint8_t> token);
    void FinishEnumerate(int user_id, ::android::hardware::hidl_vec<uint32_t> face_ids);
    void FinishRemove(int user_id);

   private:
    friend class TaskMonitor;
    Task() = default;
    Task(TaskMonitor* parent, std::string name,
         ::android::sp<IBiometricsFaceClientCallback> callback);

    // Ends the task in the monitor; true when it was not cancelled.
    bool CompleteOperation();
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

  Task Start(std::string name, IBiometricsFaceClientCallback* callback);
  void Cancel();
  // Acknowledges the last cancellation: waits while the cancelled task is still active, then
  // returns holding the monitor's lock. Returns at once when no cancellation is outstanding.
  std::unique_lock<std::mutex> AwaitCancellation();

 private:
  std::condition_variable task_completed_;
  std::mutex mutex_;
  std::vector<std::function<void()>> subscribers_;
  bool task_active_ = false;
  bool task_cancelled_ = false;
};

}  // namespace thread
