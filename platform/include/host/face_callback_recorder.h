#pragma once

// Client callbacks of the face interface for tests that play the framework: FaceCallbackEvents
// turns each callback into one Event and hands it to its store; FaceCallbackRecorder keeps every
// event it receives.

#include <android/hardware/biometrics/face/1.0/IBiometricsFaceClientCallback.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace host {

class FaceCallbackEvents
    : public android::hardware::biometrics::face::V1_0::IBiometricsFaceClientCallback {
 public:
  using FaceAcquiredInfo = android::hardware::biometrics::face::V1_0::FaceAcquiredInfo;
  using FaceError = android::hardware::biometrics::face::V1_0::FaceError;

  enum class Kind {
    kEnrollResult,
    kAuthenticated,
    kAcquired,
    kError,
    kRemoved,
    kEnumerate,
    kLockoutChanged,
  };

  // One callback with its arguments; fields the kind does not carry keep their defaults.
  struct Event {
    Kind kind = Kind::kError;
    uint64_t device_id = 0;
    int32_t user_id = 0;
    uint32_t face_id = 0;
    uint32_t remaining = 0;
    std::vector<uint8_t> token;
    FaceAcquiredInfo acquired_info = FaceAcquiredInfo::GOOD;
    FaceError error = FaceError::HW_UNAVAILABLE;
    int32_t vendor_code = 0;
    std::vector<uint32_t> face_ids;  // removed or enumerated
    uint64_t duration = 0;           // onLockoutChanged, milliseconds
    std::thread::id thread;          // the thread the callback ran on
  };

  android::hardware::Return<void> onEnrollResult(uint64_t deviceId, uint32_t faceId,
                                                 int32_t userId, uint32_t remaining) override;
  android::hardware::Return<void> onAuthenticated(
      uint64_t deviceId, uint32_t faceId, int32_t userId,
      const android::hardware::hidl_vec<uint8_t>& token) override;
  android::hardware::Return<void> onAcquired(uint64_t deviceId, int32_t userId,
                                             FaceAcquiredInfo acquiredInfo,
                                             int32_t vendorCode) override;
  android::hardware::Return<void> onError(uint64_t deviceId, int32_t userId, FaceError error,
                                          int32_t vendorCode) override;
  android::hardware::Return<void> onRemoved(uint64_t deviceId,
                                            const android::hardware::hidl_vec<uint32_t>& removed,
                                            int32_t userId) override;
  android::hardware::Return<void> onEnumerate(
      uint64_t deviceId, const android::hardware::hidl_vec<uint32_t>& faceIds,
      int32_t userId) override;
  android::hardware::Return<void> onLockoutChanged(uint64_t duration) override;

 protected:
  // Stores one event (its thread already set) and answers the callback.
  virtual android::hardware::Return<void> Record(Event event) = 0;
};

// Records every callback it receives.
class FaceCallbackRecorder : public FaceCallbackEvents {
 public:
  static constexpr std::chrono::milliseconds kDefaultWait{5000};

  // From now on every callback is still recorded but answers with a transport failure
  // (DEAD_OBJECT), as for a client that has gone away.
  void SetFailDelivery(bool fail);

  std::vector<Event> Events() const;
  size_t Count() const;
  size_t Count(Kind kind) const;

  // Waits until callback number `index` (from 0, over all kinds) has arrived.
  bool WaitForEvent(size_t index, Event* out = nullptr,
                    std::chrono::milliseconds timeout = kDefaultWait) const;
  // Waits until callback number `nth` (from 0) of the given kind has arrived.
  bool WaitForKind(Kind kind, Event* out = nullptr, size_t nth = 0,
                   std::chrono::milliseconds timeout = kDefaultWait) const;

  void Clear();

 private:
  android::hardware::Return<void> Record(Event event) override;

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<Event> events_;
  bool fail_delivery_ = false;
};

std::string ToString(FaceCallbackRecorder::Kind kind);

}  // namespace host
