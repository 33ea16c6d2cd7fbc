/*
 * Carries the acquire and release calls across binder, with both ends of the wire format in one
 * place. The proxy packs the interface token and the callback's binder into a parcel, sends it and
 * unpacks the status that comes back. The stub checks the token, rebuilds the callback interface
 * and calls the implementation. The two ends must agree on descriptor, codes and field order, so a
 * change to one needs the same change in the other.
 */
#include "coprocessor/INimbraPelorin.h"

#include <android-base/logging.h>

#include <new>

namespace com {
namespace qelvar {
namespace nimbra {
namespace pelorin {

using ::android::IBinder;
using ::android::OK;
using ::android::Parcel;
using ::android::sp;
using ::android::status_t;
using ::android::binder::Status;

const std::string INimbraPelorin::descriptor = "com.qelvar.nimbra.pelorin.INimbraPelorin";

sp<INimbraPelorin> INimbraPelorin::asInterface(const sp<IBinder>& binder) {
  if (binder == nullptr) return nullptr;
  sp<::android::IInterface> local = binder->queryLocalInterface(descriptor);
  // The cast relies on the descriptor match in the lookup above, which is what identifies the
  // object's type.
  if (local != nullptr) return sp<INimbraPelorin>(static_cast<INimbraPelorin*>(local.get()));
  BpNimbraPelorin* proxy = new (std::nothrow) BpNimbraPelorin(binder);
  CHECK(proxy != nullptr) << "out of memory for a proxy of " << descriptor;
  return sp<INimbraPelorin>(proxy);
}

const std::string& INimbraPelorin::getInterfaceDescriptor() const { return descriptor; }

BpNimbraPelorin::BpNimbraPelorin(const sp<IBinder>& remote)
    : ::android::BpInterface<INimbraPelorin>(remote) {}

Status BpNimbraPelorin::acquire(const sp<IPelorinResult>& callback) {
  return Call(kTransactionAcquire, callback);
}

Status BpNimbraPelorin::release(const sp<IPelorinResult>& callback) {
  return Call(kTransactionRelease, callback);
}

// Failures come from two layers: a transport error is converted into a Status, while an exception
// from the service arrives inside the reply. A null callback is still sent, and the stub turns it
// down.
Status BpNimbraPelorin::Call(uint32_t code, const sp<IPelorinResult>& callback) {
  Parcel data;
  Parcel reply;
  status_t status = data.writeInterfaceToken(descriptor);
  if (status == OK) status = data.writeStrongBinder(::android::IInterface::asBinder(callback));
  if (status == OK) status = remote()->transact(code, data, &reply);
  if (status != OK) return Status::fromStatusT(status);
  Status answer;
  status = answer.readFromParcel(reply);
  if (status != OK) return Status::fromStatusT(status);
  return answer;
}

status_t BnNimbraPelorin::onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                     uint32_t flags) {
  switch (code) {
    case kTransactionAcquire:
    case kTransactionRelease: {
      // The token is first in the parcel, so this check also moves the read position to the
      // callback.
      if (!data.enforceInterface(descriptor)) return ::android::BAD_TYPE;
      sp<IBinder> binder;
      status_t status = data.readNullableStrongBinder(&binder);
      if (status != OK) return status;
      // The callback is not nullable: refused before the service sees the call.
      if (binder == nullptr) {
        // The refusal travels as an exception in the reply, so the transaction itself still
        // succeeds.
        return Status::fromExceptionCode(Status::EX_NULL_POINTER, "callback is null")
            .writeToParcel(reply);
      }
      sp<IPelorinResult> callback = IPelorinResult::asInterface(binder);
      Status answer = code == kTransactionAcquire ? acquire(callback) : release(callback);
      return answer.writeToParcel(reply);
    }
    default:
      return ::android::BBinder::onTransact(code, data, reply, flags);
  }
}

}  // namespace pelorin
}  // namespace nimbra
}  // namespace qelvar
}  // namespace com
