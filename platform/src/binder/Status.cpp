/*
 * Builds a call's outcome, turns it into text and carries it inside a reply Parcel. An exception
 * travels as its int32 code followed by its message, and success as the code EX_NONE alone.
 * Transport errors take another way: fromStatusT keeps them in error_, and writeToParcel returns
 * them instead of writing them.
 */
#include <binder/Status.h>

#include <binder/Parcel.h>

namespace android {
namespace binder {
namespace {

const char* ExceptionName(int32_t code) {
  switch (code) {
    case Status::EX_NONE: return "EX_NONE";
    case Status::EX_SECURITY: return "EX_SECURITY";
    case Status::EX_BAD_PARCELABLE: return "EX_BAD_PARCELABLE";
    case Status::EX_ILLEGAL_ARGUMENT: return "EX_ILLEGAL_ARGUMENT";
    case Status::EX_NULL_POINTER: return "EX_NULL_POINTER";
    case Status::EX_ILLEGAL_STATE: return "EX_ILLEGAL_STATE";
    case Status::EX_NETWORK_MAIN_THREAD: return "EX_NETWORK_MAIN_THREAD";
    case Status::EX_UNSUPPORTED_OPERATION: return "EX_UNSUPPORTED_OPERATION";
    case Status::EX_SERVICE_SPECIFIC: return "EX_SERVICE_SPECIFIC";
    case Status::EX_PARCELABLE: return "EX_PARCELABLE";
    case Status::EX_TRANSACTION_FAILED: return "EX_TRANSACTION_FAILED";
    default: return "UNKNOWN_EXCEPTION";
  }
}

}  // namespace

Status::Status(int32_t exception_code, status_t error, const std::string& message)
    : exception_(exception_code), error_(error), message_(message) {}

// EX_NONE gives plain ok() and drops the message. EX_TRANSACTION_FAILED gets FAILED_TRANSACTION as
// its error, so that writeToParcel has a failure to return.
Status Status::fromExceptionCode(int32_t exception_code, const std::string& message) {
  if (exception_code == EX_NONE) return ok();
  return Status(exception_code, exception_code == EX_TRANSACTION_FAILED ? FAILED_TRANSACTION : OK,
                message);
}

Status Status::fromStatusT(status_t status) {
  if (status == OK) return ok();
  return Status(EX_TRANSACTION_FAILED, status, statusToString(status));
}

std::string Status::toString8() const {
  if (isOk()) return "No error";
  return "Status(" + std::to_string(exception_) + ", " + ExceptionName(exception_) + "): '" +
         message_ + "'";
}

status_t Status::writeToParcel(Parcel* parcel) const {
  // Tested before the null check, so a transport failure needs no parcel.
  if (exception_ == EX_TRANSACTION_FAILED) return error_ != OK ? error_ : FAILED_TRANSACTION;
  if (parcel == nullptr) return BAD_VALUE;
  status_t status = parcel->writeInt32(exception_);
  // Success ends after the code, and readFromParcel relies on that: after EX_NONE it reads no
  // message.
  if (status != OK || isOk()) return status;
  return parcel->writeString8(message_);
}

// Assigns *this after the last read has succeeded, so a reply cut off after its code leaves the
// old status as it was.
status_t Status::readFromParcel(const Parcel& parcel) {
  int32_t exception = EX_NONE;
  status_t status = parcel.readInt32(&exception);
  if (status != OK) return status;
  if (exception == EX_NONE) {
    *this = ok();
    return OK;
  }
  // A transport failure is never written into a reply.
  if (exception == EX_TRANSACTION_FAILED) return BAD_VALUE;
  std::string message;
  status = parcel.readString8(&message);
  if (status != OK) return status;
  *this = Status(exception, OK, message);
  return OK;
}

std::ostream& operator<<(std::ostream& stream, const Status& status) {
  return stream << status.toString8();
}

}  // namespace binder
}  // namespace android
