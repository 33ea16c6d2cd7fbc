#pragma once

// The result a proxied method hands to its result callback, collected on the serving thread and
// delivered on the caller's thread once the call returned.

#include <android-base/logging.h>
#include <hidl/Status.h>

#include <functional>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace android {
namespace hardware {
namespace hal_internal {

// The served side must call the callback exactly once when the call gets through; anything
// else is a programming error in the service, fatal as on the device.
template <typename... Args>
class ResultSlot {
 public:
  explicit ResultSlot(const char* method) : method_(method) {}
  ResultSlot(const ResultSlot&) = delete;
  ResultSlot& operator=(const ResultSlot&) = delete;

  std::function<void(const Args&...)> Callback() {
    return [this](const Args&... values) {
      CHECK(!values_.has_value()) << method_ << ": result callback called twice";
      values_.emplace(values...);
    };
  }

  // Hands the result to the caller's callback when the call got through. The caller gets a
  // status of its own that it has not read yet, as a reply from the transport would be.
  Return<void> Deliver(Return<void> status, const std::function<void(const Args&...)>& caller_cb) {
    if (!status.isOk()) return Return<void>(status.getStatus());
    CHECK(values_.has_value()) << method_ << ": result callback not called";
    if (caller_cb) std::apply(caller_cb, *values_);
    return Void();
  }

 private:
  const char* method_;
  std::optional<std::tuple<std::decay_t<Args>...>> values_;
};

}  // namespace hal_internal
}  // namespace hardware
}  // namespace android
