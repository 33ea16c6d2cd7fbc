/*
 * Delivers a single integer result over binder to whoever implements the callback. The proxy
 * writes the interface token and then the integer, and waits for a reply holding a status. The
 * stub reads them in the same order, calls the implementation and sends its status back.
 */
#include "coprocessor/IPelorinResult.h"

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

const std::string IPelorinResult::descriptor = "com.qelvar.nimbra.pelorin.IPelorinResult";

sp<IPelorinResult> IPelorinResult::asInterface(const sp<IBinder>& binder) {
  // Null is passed through, so callers must check the result before using it.
  if (binder == nullptr) return nullptr;
  sp<::android::IInterface> local = binder->queryLocalInterface(descriptor);
  if (local != nullptr) return sp<IPelorinResult>(static_cast<IPelorinResult*>(local.get()));
  // The non-throwing new returns null on failure, which the CHECK turns into an abort with a
  // message.
  BpPelorinResult* proxy = new (std::nothrow) BpPelorinResult(binder);
  CHECK(proxy != nullptr) << "out of memory for a proxy of " << descriptor;
  return sp<IPelorinResult>(proxy);
}

const std::string& IPelorinResult::getInterfaceDescriptor() const { return descriptor; }

BpPelorinResult::BpPelorinResult(const sp<IBinder>& remote)
    : ::android::BpInterface<IPelorinResult>(remote) {}

Status BpPelorinResult::onResult(int32_t result) {
  Parcel data;
  Parcel reply;
  status_t status = data.writeInterfaceToken(descriptor);
  // Each step runs only if the one before succeeded, so a half-written parcel is never sent.
  if (status == OK) status = data.writeInt32(result);
  if (status == OK) status = remote()->transact(kTransactionOnResult, data, &reply);
  if (status != OK) return Status::fromStatusT(status);
  Status answer;
  status = answer.readFromParcel(reply);
  if (status != OK) return Status::fromStatusT(status);
  return answer;
}

status_t BnPelorinResult::onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                     uint32_t flags) {
  switch (code) {
    case kTransactionOnResult: {
      if (!data.enforceInterface(descriptor)) return ::android::BAD_TYPE;
      int32_t result = 0;
      status_t status = data.readInt32(&result);
      // A parcel too short to hold the integer ends here, so the implementation never sees the
      // placeholder 0.
      if (status != OK) return status;
      return onResult(result).writeToParcel(reply);
    }
    default:
      return ::android::BBinder::onTransact(code, data, reply, flags);
  }
}

}  // namespace pelorin
}  // namespace nimbra
}  // namespace qelvar
}  // namespace com
