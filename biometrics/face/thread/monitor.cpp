#define LOG_TAG "BiometricsFace@1.0"

#include "biometrics/face/thread/monitor.h"

#include <android-base/logging.h>

#include "biometrics/face/debug/stats.h"

namespace thread {

namespace {

using ::android::biometrics::face::EnrollResult;
using ::android::biometrics::face::UnlockResult;
using ::android::hardware::hidl_vec;

constexpr uint64_t kDeviceId = 42;
constexpr uint32_t kFaceId = 1;

// The platform's delivery status of a callback is read and dropped: a client that went away
// changes nothing in the task or the service.
template <typename R>
void IgnoreDelivery(R&& result) {
  (void)result.isOk();
}

}  // namespace

TaskMonitor::Task::Task(TaskMonitor* parent, std::string name,
                        ::android::sp<IBiometricsFaceClientCallback> callback)
    : parent_(parent), name_(std::move(name)), callback_(std::move(callback)) {}

// Leaves the source empty, so that only one of the two objects can end the operation. Moving an
// empty task is fatal; Start can still return one because C++17 builds the returned temporary in
// place.
TaskMonitor::Task::Task(Task&& other)
    : parent_(other.parent_),
      name_(std::move(other.name_)),
      callback_(std::move(other.callback_)),
      enrollment_report_(other.enrollment_report_),
      unlock_report_(other.unlock_report_) {
  CHECK(other.parent_);
  other.parent_ = nullptr;
  other.enrollment_report_ = nullptr;
  other.unlock_report_ = nullptr;
}

TaskMonitor::Task::~Task() {
  if (parent_ == nullptr) return;
  LOG(INFO) << "Operation finished: " << name_;
  // A body may return without finishing only after it observed the cancellation.
  CHECK(!CompleteOperation());
}

// The report is borrowed: it must stay alive until the task has ended or Unbind has detached it.
void TaskMonitor::Task::Bind(::android::biometrics::face::EnrollmentStatsReport* report) {
  CHECK(parent_);
  std::lock_guard<std::mutex> lock(parent_->mutex_);
  enrollment_report_ = report;
}

void TaskMonitor::Task::Bind(::android::biometrics::face::UnlockStatsReport* report) {
  CHECK(parent_);
  std::lock_guard<std::mutex> lock(parent_->mutex_);
  unlock_report_ = report;
}

void TaskMonitor::Task::Unbind() {
  CHECK(parent_);
  std::lock_guard<std::mutex> lock(parent_->mutex_);
  enrollment_report_ = nullptr;
  unlock_report_ = nullptr;
}

// The function runs with the monitor's mutex held, here and in Cancel. It must not call back into
// the monitor or a task method that locks, since std::mutex is not recursive.
void TaskMonitor::Task::Subscribe(std::function<void()> on_cancel) {
  CHECK(parent_);
  std::lock_guard<std::mutex> lock(parent_->mutex_);
  // Testing and adding under one lock leaves no gap: a cancellation either finds the subscriber in
  // the list or is seen here.
  if (parent_->task_cancelled_) {
    on_cancel();
    return;
  }
  parent_->subscribers_.push_back(std::move(on_cancel));
}

bool TaskMonitor::Task::VerifyCancelled() const {
  CHECK(parent_);
  std::lock_guard<std::mutex> lock(parent_->mutex_);
  if (!parent_->task_cancelled_) return false;
  LOG(INFO) << "Observed cancellation: " << name_;
  MarkReportsFailed(FaceError::CANCELED, std::nullopt);
  return true;
}

// Presence of the vendor code is tested, not its value, so zero and negative codes are recorded
// too.
void TaskMonitor::Task::MarkReportsFailed(FaceError error, std::optional<int> vendor_code) const {
  if (enrollment_report_ != nullptr) {
    enrollment_report_->SetResult(EnrollResult::kEnrollHardFailure);
    enrollment_report_->SetHardError(error);
    if (vendor_code.has_value()) enrollment_report_->SetVendorError(*vendor_code);
  }
  if (unlock_report_ != nullptr) {
    unlock_report_->SetResult(UnlockResult::kUnlockHardFailure);
    unlock_report_->SetHardError(error);
    if (vendor_code.has_value()) unlock_report_->SetVendorError(*vendor_code);
  }
}

bool TaskMonitor::Task::CompleteOperation(bool reported) {
  CHECK(parent_);
  TaskMonitor* parent = parent_;
  bool cancelled;
  {
    std::lock_guard<std::mutex> lock(parent->mutex_);
    CHECK(parent_->task_active_);
    parent->task_active_ = false;
    cancelled = parent->task_cancelled_;
    parent->task_ended_silently_ = cancelled && !reported;
    parent->subscribers_.clear();
    // Notified under the lock: a waiting monitor destructor may free the condition variable as
    // soon as it can see the task inactive.
    parent->task_completed_.notify_all();
  }
  parent_ = nullptr;
  if (cancelled) LOG(INFO) << "Observed cancellation from finish: " << name_;
  return !cancelled;
}

void TaskMonitor::Task::FinishWithError(int user_id, FaceError error) {
  CHECK(parent_);
  MarkReportsFailed(error, std::nullopt);
  // The mutex is released again before the callback goes out, so a client that reacts with a new
  // call does not block on it.
  if (!CompleteOperation()) return;
  LOG(INFO) << "Operation finished with error: " << name_;
  IgnoreDelivery(callback_->onError(kDeviceId, user_id, error, 0));
}

void TaskMonitor::Task::FinishWithError(int user_id, const std::string& message, FaceError error) {
  CHECK(parent_);
  MarkReportsFailed(error, std::nullopt);
  if (!CompleteOperation()) return;
  LOG(INFO) << "Operation: " << name_ << " finished with: \"" << message << "\"";
  IgnoreDelivery(callback_->onError(kDeviceId, user_id, error, 0));
}

void TaskMonitor::Task::FinishWithVendorError(int user_id, int vendor_code) {
  CHECK(parent_);
  MarkReportsFailed(FaceError::VENDOR, vendor_code);
  if (!CompleteOperation()) return;
  LOG(INFO) << "Operation finished with vendor error: " << vendor_code;
  IgnoreDelivery(callback_->onError(kDeviceId, user_id, FaceError::VENDOR, vendor_code));
}

void TaskMonitor::Task::FinishEnroll(int user_id) {
  CHECK(parent_);
  if (enrollment_report_ != nullptr) enrollment_report_->SetResult(EnrollResult::kEnrollSuccess);
  if (!CompleteOperation(true)) {
    LOG(INFO) << "Ignoring cancellation request as " << name_ << " was already performed";
  }
  LOG(INFO) << "Operation finished with success: " << name_;
  IgnoreDelivery(callback_->onEnrollResult(kDeviceId, kFaceId, user_id, 0));
}

void TaskMonitor::Task::FinishAuth(int user_id, uint32_t face_id, hidl_vec<uint8_t> token) {
  CHECK(parent_);
  if (!CompleteOperation()) return;
  LOG(INFO) << "Operation finished with success: " << name_;
  IgnoreDelivery(callback_->onAuthenticated(kDeviceId, face_id, user_id, token));
}

void TaskMonitor::Task::FinishEnumerate(int user_id, hidl_vec<uint32_t> face_ids) {
  CHECK(parent_);
  if (!CompleteOperation()) return;
  LOG(INFO) << "Operation finished with success: " << name_;
  IgnoreDelivery(callback_->onEnumerate(kDeviceId, face_ids, user_id));
}

void TaskMonitor::Task::FinishRemove(int user_id) {
  CHECK(parent_);
  // The files are gone whatever the cancellation says, so the client always hears of it.
  if (!CompleteOperation(true)) {
    LOG(INFO) << "Ignoring cancellation request as " << name_ << " was already performed";
  }
  LOG(INFO) << "Operation finished with success: " << name_;
  IgnoreDelivery(callback_->onRemoved(kDeviceId, hidl_vec<uint32_t>{kFaceId}, user_id));
}

TaskMonitor::~TaskMonitor() {
  Cancel();
  std::unique_lock<std::mutex> lock(mutex_);
  task_completed_.wait(lock, [this] { return !task_active_; });
  task_cancelled_ = false;
  task_ended_silently_ = false;
  subscribers_.clear();
}

TaskMonitor::Task TaskMonitor::Start(std::string name, IBiometricsFaceClientCallback* callback) {
  if (callback == nullptr) {
    LOG(ERROR) << "Refusing to start " << name << ": no client callback is registered";
    return Task();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (task_active_ || task_cancelled_) {
      LOG(ERROR) << "Refusing to start " << name << ": "
                 << (task_active_ ? "another operation is active"
                                  : "the last cancellation was not acknowledged");
      return Task();
    }
    task_active_ = true;
    ++tasks_started_;
  }
  LOG(INFO) << "Operation started: " << name;
  return Task(this, std::move(name), ::android::sp<IBiometricsFaceClientCallback>(callback));
}

TaskMonitor::Ticket TaskMonitor::Cancel() {
  LOG(INFO) << "TaskMonitor::Cancel scheduled";
  std::lock_guard<std::mutex> lock(mutex_);
  if (task_active_) task_cancelled_ = true;
  for (auto& subscriber : subscribers_) subscriber();
  subscribers_.clear();
  return tasks_started_;
}

bool TaskMonitor::AwaitCancellation(Ticket ticket, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  // While a cancellation is outstanding no task starts, so the cancelled task is always the last
  // one started. When that one started after the ticket, every task before it has ended and
  // been acknowledged already, and what is outstanding belongs to a later acknowledger.
  if (tasks_started_ > ticket) return false;
  if (!task_completed_.wait_for(lock, limit,
                                [this] { return !(task_active_ && task_cancelled_); })) {
    LOG(ERROR) << "The cancelled operation did not end within " << limit.count() << " ms";
    return false;
  }
  const bool owed = task_cancelled_ && task_ended_silently_;
  task_cancelled_ = false;
  task_ended_silently_ = false;
  return owed;
}

}  // namespace thread
