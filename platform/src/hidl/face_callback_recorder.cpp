#include <host/face_callback_recorder.h>

#include <algorithm>

namespace host {

using android::hardware::hidl_vec;
using android::hardware::Return;

Return<void> FaceCallbackRecorder::Record(Event event) {
  bool fail;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
    fail = fail_delivery_;
  }
  arrived_.notify_all();
  if (fail) return android::hardware::Status::fromStatusT(android::DEAD_OBJECT);
  return android::hardware::Void();
}

Return<void> FaceCallbackEvents::onEnrollResult(uint64_t deviceId, uint32_t faceId,
                                                  int32_t userId, uint32_t remaining) {
  Event e;
  e.kind = Kind::kEnrollResult;
  e.device_id = deviceId;
  e.face_id = faceId;
  e.user_id = userId;
  e.remaining = remaining;
  e.thread = std::this_thread::get_id();
  return Record(std::move(e));
}

Return<void> FaceCallbackEvents::onAuthenticated(uint64_t deviceId, uint32_t faceId,
                                                   int32_t userId, const hidl_vec<uint8_t>& token) {
  Event e;
  e.kind = Kind::kAuthenticated;
  e.device_id = deviceId;
  e.face_id = faceId;
  e.user_id = userId;
  e.token = token;
  e.thread = std::this_thread::get_id();
  return Record(std::move(e));
}

Return<void> FaceCallbackEvents::onAcquired(uint64_t deviceId, int32_t userId,
                                              FaceAcquiredInfo acquiredInfo, int32_t vendorCode) {
  Event e;
  e.kind = Kind::kAcquired;
  e.device_id = deviceId;
  e.user_id = userId;
  e.acquired_info = acquiredInfo;
  e.vendor_code = vendorCode;
  e.thread = std::this_thread::get_id();
  return Record(std::move(e));
}

Return<void> FaceCallbackEvents::onError(uint64_t deviceId, int32_t userId, FaceError error,
                                           int32_t vendorCode) {
  Event e;
  e.kind = Kind::kError;
  e.device_id = deviceId;
  e.user_id = userId;
  e.error = error;
  e.vendor_code = vendorCode;
  e.thread = std::this_thread::get_id();
  return Record(std::move(e));
}

Return<void> FaceCallbackEvents::onRemoved(uint64_t deviceId, const hidl_vec<uint32_t>& removed,
                                             int32_t userId) {
  Event e;
  e.kind = Kind::kRemoved;
  e.device_id = deviceId;
  e.face_ids = removed;
  e.user_id = userId;
  e.thread = std::this_thread::get_id();
  return Record(std::move(e));
}

Return<void> FaceCallbackEvents::onEnumerate(uint64_t deviceId, const hidl_vec<uint32_t>& faceIds,
                                               int32_t userId) {
  Event e;
  e.kind = Kind::kEnumerate;
  e.device_id = deviceId;
  e.face_ids = faceIds;
  e.user_id = userId;
  e.thread = std::this_thread::get_id();
  return Record(std::move(e));
}

Return<void> FaceCallbackEvents::onLockoutChanged(uint64_t duration) {
  Event e;
  e.kind = Kind::kLockoutChanged;
  e.duration = duration;
  e.thread = std::this_thread::get_id();
  return Record(std::move(e));
}

void FaceCallbackRecorder::SetFailDelivery(bool fail) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_delivery_ = fail;
}

// Returns a snapshot; a reference would be read without the lock while Record may be moving the
// elements.
std::vector<FaceCallbackRecorder::Event> FaceCallbackRecorder::Events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

size_t FaceCallbackRecorder::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_.size();
}

size_t FaceCallbackRecorder::Count(Kind kind) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::count_if(events_.begin(), events_.end(), [&](const Event& e) { return e.kind == kind; });
}

// The index counts from zero since the last Clear, so index 2 needs three events. An event that is
// already there returns at once; on timeout the result is false and *out is untouched.
bool FaceCallbackRecorder::WaitForEvent(size_t index, Event* out,
                                        std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!arrived_.wait_for(lock, timeout, [&] { return events_.size() > index; })) return false;
  if (out != nullptr) *out = events_[index];
  return true;
}

bool FaceCallbackRecorder::WaitForKind(Kind kind, Event* out, size_t nth,
                                       std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Points into events_, so it holds only while the mutex is held: a later push_back may move the
  // elements. wait_for returns with the lock held, and the copy below is made before it is
  // released.
  const Event* found = nullptr;
  auto find = [&] {
    size_t seen = 0;
    for (const Event& e : events_) {
      if (e.kind != kind) continue;
      // Counts matches from zero. For events A, B, A and nth 1, the first A compares 0, B is
      // skipped, and the second A compares 1 and is taken.
      if (seen++ == nth) {
        found = &e;
        return true;
      }
    }
    return false;
  };
  if (!arrived_.wait_for(lock, timeout, find)) return false;
  if (out != nullptr) *out = *found;
  return true;
}

// Restarts the indexes used by the wait methods. No wake-up is needed, as removing events cannot
// satisfy a waiter.
void FaceCallbackRecorder::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.clear();
}

std::string ToString(FaceCallbackRecorder::Kind kind) {
  switch (kind) {
    case FaceCallbackRecorder::Kind::kEnrollResult: return "onEnrollResult";
    case FaceCallbackRecorder::Kind::kAuthenticated: return "onAuthenticated";
    case FaceCallbackRecorder::Kind::kAcquired: return "onAcquired";
    case FaceCallbackRecorder::Kind::kError: return "onError";
    case FaceCallbackRecorder::Kind::kRemoved: return "onRemoved";
    case FaceCallbackRecorder::Kind::kEnumerate: return "onEnumerate";
    case FaceCallbackRecorder::Kind::kLockoutChanged: return "onLockoutChanged";
  }
  // Reached only for a value outside the enumerators above.
  return "unknown";
}

}  // namespace host
