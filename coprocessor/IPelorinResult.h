#pragma once

// IPelorinResult: the callback through which the co-processor manager reports the outcome of an
// acquire (0 success, -1 an operation already in progress, -2 EL2 preparation failed, -3 TPU
// allocation failed).

#include <binder/IBinder.h>
#include <binder/IInterface.h>
#include <binder/Parcel.h>
#include <binder/Status.h>
#include <utils/Errors.h>
#include <utils/StrongPointer.h>

#include <cstdint>
#include <string>

namespace com {
namespace qelvar {
namespace nimbra {
namespace pelorin {

class IPelorinResult : public ::android::IInterface {
 public:
  static const std::string descriptor;  // "com.qelvar.nimbra.pelorin.IPelorinResult"

  // Transaction codes; every request starts with the interface token, every reply with a
  // binder status.
  static constexpr uint32_t kTransactionOnResult = ::android::IBinder::FIRST_CALL_TRANSACTION + 0;

  // The local object when `binder` is one of ours, otherwise a proxy; null for null.
  static ::android::sp<IPelorinResult> asInterface(const ::android::sp<::android::IBinder>& binder);

  virtual const std::string& getInterfaceDescriptor() const;
  virtual ::android::binder::Status onResult(int32_t result) = 0;

 protected:
  ~IPelorinResult() override = default;
};

class BpPelorinResult : public ::android::BpInterface<IPelorinResult> {
 public:
  explicit BpPelorinResult(const ::android::sp<::android::IBinder>& remote);

  ::android::binder::Status onResult(int32_t result) override;

 protected:
  ~BpPelorinResult() override = default;
};

class BnPelorinResult : public ::android::BnInterface<IPelorinResult> {
 protected:
  ~BnPelorinResult() override = default;

  ::android::status_t onTransact(uint32_t code, const ::android::Parcel& data,
                                 ::android::Parcel* reply, uint32_t flags = 0) override;
};

}  // namespace pelorin
}  // namespace nimbra
}  // namespace qelvar
}  // namespace com
