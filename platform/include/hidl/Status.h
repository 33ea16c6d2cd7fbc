#pragma once

// Transport status of a HIDL call and the Return<T> wrapper every interface method returns.

#include <android-base/logging.h>
#include <utils/Errors.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>

namespace android {
namespace hardware {

// Whether a call got through. A failure is either an exception code or, for EX_TRANSACTION_FAILED,
// a transport error (DEAD_OBJECT when the service has died).
class Status final {
 public:
  enum Exception {
    EX_NONE = 0,
    EX_SECURITY = -1,
    EX_BAD_PARCELABLE = -2,
    EX_ILLEGAL_ARGUMENT = -3,
    EX_NULL_POINTER = -4,
    EX_ILLEGAL_STATE = -5,
    EX_NETWORK_MAIN_THREAD = -6,
    EX_UNSUPPORTED_OPERATION = -7,
    EX_HAS_REPLY_HEADER = -128,
    EX_TRANSACTION_FAILED = -129,
  };

  Status() = default;

  static Status ok() { return Status(); }
  static Status fromExceptionCode(int32_t exception_code) {
    return fromExceptionCode(exception_code, nullptr);
  }
  static Status fromExceptionCode(int32_t exception_code, const char* message) {
    Status status;
    status.setException(exception_code, message);
    return status;
  }
  // OK gives a successful status; any other code a transaction failure carrying it.
  static Status fromStatusT(status_t status) {
    Status result;
    result.setFromStatusT(status);
    return result;
  }

  void setException(int32_t exception_code, const char* message) {
    exception_ = exception_code;
    error_ = exception_code == EX_TRANSACTION_FAILED ? UNKNOWN_ERROR : OK;
    message_ = message != nullptr ? message : "";
  }
  void setFromStatusT(status_t status) {
    exception_ = status == OK ? EX_NONE : EX_TRANSACTION_FAILED;
    error_ = status;
    message_.clear();
  }

  bool isOk() const { return exception_ == EX_NONE; }
  int32_t exceptionCode() const { return exception_; }
  const std::string& exceptionMessage() const { return message_; }
  // The transport error of a failed transaction; OK otherwise.
  status_t transactionError() const { return exception_ == EX_TRANSACTION_FAILED ? error_ : OK; }

  std::string description() const;

 private:
  int32_t exception_ = EX_NONE;
  status_t error_ = OK;
  std::string message_;
};

std::string exceptionToString(int32_t exception_code);

inline std::string Status::description() const {
  if (isOk()) return "No error";
  std::string text = "Status(" + exceptionToString(exception_) + ")";
  if (exception_ == EX_TRANSACTION_FAILED) text += ": " + statusToString(error_);
  if (!message_.empty()) text += ": '" + message_ + "'";
  return text;
}

inline std::string exceptionToString(int32_t exception_code) {
  switch (exception_code) {
    case Status::EX_NONE: return "EX_NONE";
    case Status::EX_SECURITY: return "EX_SECURITY";
    case Status::EX_BAD_PARCELABLE: return "EX_BAD_PARCELABLE";
    case Status::EX_ILLEGAL_ARGUMENT: return "EX_ILLEGAL_ARGUMENT";
    case Status::EX_NULL_POINTER: return "EX_NULL_POINTER";
    case Status::EX_ILLEGAL_STATE: return "EX_ILLEGAL_STATE";
    case Status::EX_NETWORK_MAIN_THREAD: return "EX_NETWORK_MAIN_THREAD";
    case Status::EX_UNSUPPORTED_OPERATION: return "EX_UNSUPPORTED_OPERATION";
    case Status::EX_HAS_REPLY_HEADER: return "EX_HAS_REPLY_HEADER";
    case Status::EX_TRANSACTION_FAILED: return "EX_TRANSACTION_FAILED";
    default: return "exception " + std::to_string(exception_code);
  }
}

inline std::ostream& operator<<(std::ostream& os, const Status& status) {
  return os << status.description();
}

namespace details {

// The status half of Return<T>. As on the device, a failed status that nobody read ends the
// process when it goes away: a dropped transport failure is a bug that must not pass silently.
class return_status {
 public:
  return_status() = default;
  return_status(Status status) : status_(std::move(status)) {}  // NOLINT(google-explicit-constructor)

  return_status(const return_status&) = delete;
  return_status& operator=(const return_status&) = delete;
  return_status(return_status&& other) noexcept
      : status_(std::move(other.status_)), checked_(other.checked_) {
    other.checked_ = true;
  }
  return_status& operator=(return_status&& other) noexcept {
    if (this != &other) {
      CheckReadIfFailed();
      status_ = std::move(other.status_);
      checked_ = other.checked_;
      other.checked_ = true;
    }
    return *this;
  }
  ~return_status() { CheckReadIfFailed(); }

  bool isOk() const {
    checked_ = true;
    return status_.isOk();
  }
  bool isDeadObject() const {
    checked_ = true;
    return status_.transactionError() == DEAD_OBJECT;
  }
  // Describing a status is not reading it (the device does not count it either).
  std::string description() const { return status_.description(); }
  const Status& getStatus() const {
    checked_ = true;
    return status_;
  }

 protected:
  // Reading the value of a failed call is a programming error, as on the device.
  void assertOk() const {
    CHECK(isOk()) << "Attempted to retrieve value from failed HIDL call: " << description();
  }

 private:
  void CheckReadIfFailed() const {
    if (!checked_ && !status_.isOk()) {
      LOG(FATAL) << "Failed HIDL return status not checked: " << description();
    }
  }

  Status status_;
  mutable bool checked_ = false;
};

}  // namespace details

// The result of an interface method: a transport status and, when it is OK, a value.
template <typename T>
class Return : public details::return_status {
 public:
  Return(const T& value) : value_(value) {}  // NOLINT(google-explicit-constructor)
  Return(T&& value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Return(Status status) : details::return_status(std::move(status)), value_() {}  // NOLINT

  Return(Return&&) noexcept = default;
  Return& operator=(Return&&) noexcept = default;

  // The value when the call got through, else `fallback`.
  T withDefault(T fallback) const { return isOk() ? value_ : fallback; }

  operator T() const {  // NOLINT(google-explicit-constructor)
    assertOk();
    return value_;
  }

 private:
  T value_;
};

template <>
class Return<void> : public details::return_status {
 public:
  Return() = default;
  Return(Status status) : details::return_status(std::move(status)) {}  // NOLINT
};

inline Return<void> Void() { return Return<void>(); }

}  // namespace hardware
}  // namespace android
