#pragma once

// INimbraPelorin: the co-processor manager service ("nimbra_pelorin" on the vendor binder).
// `acquire` asks for exclusive use of the co-processor and returns at once; the manager reports
// the outcome later through the callback's onResult. `release` gives the co-processor back.

#include <binder/IBinder.h>
#include <binder/IInterface.h>
#include <binder/Parcel.h>
#include <binder/Status.h>
#include <utils/Errors.h>
#include <utils/StrongPointer.h>

#include <cstdint>
#include <string>

#include "coprocessor/IPelorinResult.h"

namespace com {
namespace qelvar {
namespace nimbra {
namespace pelorin {

class INimbraPelorin : public ::android::IInterface {
 public:
  static const std::string descriptor;  // "com.qelvar.nimbra.pelorin.INimbraPelorin"

  // Transaction codes; every request starts with the interface token, every reply with a
  // binder status.
  static constexpr uint32_t kTransactionAcquire = ::android::IBinder::FIRST_CALL_TRANSACTION + 0;
  static constexpr uint32_t kTransactionRelease = ::android::IBinder::FIRST_CALL_TRANSACTION + 1;

  // The local object when `binder` is one of ours, otherwise a proxy; null for null.
  static ::android::sp<INimbraPelorin> asInterface(const ::android::sp<::android::IBinder>& binder);

  virtual const std::string& getInterfaceDescriptor() const;
  virtual ::android::binder::Status acquire(const ::android::sp<IPelorinResult>& callback) = 0;
  virtual ::android::binder::Status release(const ::android::sp<IPelorinResult>& callback) = 0;

 protected:
  ~INimbraPelorin() override = default;
};

class BpNimbraPelorin : public ::android::BpInterface<INimbraPelorin> {
 public:
  explicit BpNimbraPelorin(const ::android::sp<::android::IBinder>& remote);

  ::android::binder::Status acquire(const ::android::sp<IPelorinResult>& callback) override;
  ::android::binder::Status release(const ::android::sp<IPelorinResult>& callback) override;

 protected:
  ~BpNimbraPelorin() override = default;

 private:
  ::android::binder::Status Call(uint32_t code, const ::android::sp<IPelorinResult>& callback);
};

class BnNimbraPelorin : public ::android::BnInterface<INimbraPelorin> {
 protected:
  ~BnNimbraPelorin() override = default;

  ::android::status_t onTransact(uint32_t code, const ::android::Parcel& data,
                                 ::android::Parcel* reply, uint32_t flags = 0) override;
};

}  // namespace pelorin
}  // namespace nimbra
}  // namespace qelvar
}  // namespace com
