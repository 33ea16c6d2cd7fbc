#pragma once

// The status in every reply of an interface method: an exception code with its message, or a
// transport failure (EX_TRANSACTION_FAILED with the status_t of the failed transaction).

#include <utils/Errors.h>

#include <cstdint>
#include <ostream>
#include <string>

namespace android {

class Parcel;

namespace binder {

class Status {
 public:
  enum Exception : int32_t {
    EX_NONE = 0,
    EX_SECURITY = -1,
    EX_BAD_PARCELABLE = -2,
    EX_ILLEGAL_ARGUMENT = -3,
    EX_NULL_POINTER = -4,
    EX_ILLEGAL_STATE = -5,
    EX_NETWORK_MAIN_THREAD = -6,
    EX_UNSUPPORTED_OPERATION = -7,
    EX_SERVICE_SPECIFIC = -8,
    EX_PARCELABLE = -9,
    EX_TRANSACTION_FAILED = -129,
  };

  static Status ok() { return Status(); }
  // EX_NONE gives an ok status, whatever the message.
  static Status fromExceptionCode(int32_t exception_code, const std::string& message = "");
  // OK gives an ok status; any other value a transport failure carrying it.
  static Status fromStatusT(status_t status);

  Status() = default;

  bool isOk() const { return exception_ == EX_NONE; }
  int32_t exceptionCode() const { return exception_; }
  const std::string& exceptionMessage() const { return message_; }
  // The status_t of a transport failure; OK for every other status.
  status_t transactionError() const {
    return exception_ == EX_TRANSACTION_FAILED ? error_ : OK;
  }

  // "No error", or the code, its name and the message.
  std::string toString8() const;

  // Writes the status as the head of a reply. A transport failure is not written: its status_t
  // is returned so that the transaction itself fails with it.
  status_t writeToParcel(Parcel* parcel) const;
  // Reads the head of a reply; on an unreadable head the status_t of the failure.
  status_t readFromParcel(const Parcel& parcel);

 private:
  Status(int32_t exception_code, status_t error, const std::string& message);

  int32_t exception_ = EX_NONE;
  status_t error_ = OK;
  std::string message_;
};

std::ostream& operator<<(std::ostream& stream, const Status& status);

}  // namespace binder
}  // namespace android
