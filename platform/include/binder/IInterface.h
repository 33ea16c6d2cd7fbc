#pragma once

// Interfaces over binder. An interface I derives from IInterface and declares
//   static const std::string descriptor;
//   static sp<I> asInterface(const sp<IBinder>& binder);
// Its stub BnI derives from BnInterface<I> and serves the transactions in onTransact; its proxy
// BpI derives from BpInterface<I> and sends them through remote(). asInterface answers the local
// object itself when the binder is one (queryLocalInterface), and a new proxy otherwise.

#include <binder/Binder.h>
#include <binder/IBinder.h>
#include <utils/RefBase.h>
#include <utils/StrongPointer.h>

#include <string>

namespace android {

class IInterface : public virtual RefBase {
 public:
  IInterface() = default;

  // The binder behind an interface object: the local object of a stub, the remote binder of a
  // proxy; null for null.
  static sp<IBinder> asBinder(const IInterface* iface);
  static sp<IBinder> asBinder(const sp<IInterface>& iface);

 protected:
  ~IInterface() override = default;
  virtual IBinder* onAsBinder() = 0;
};

template <typename INTERFACE>
inline sp<INTERFACE> interface_cast(const sp<IBinder>& binder) {
  return INTERFACE::asInterface(binder);
}

template <typename INTERFACE>
class BnInterface : public INTERFACE, public BBinder {
 public:
  sp<IInterface> queryLocalInterface(const std::string& descriptor) override {
    if (descriptor == INTERFACE::descriptor) return sp<IInterface>(static_cast<INTERFACE*>(this));
    return nullptr;
  }
  const std::string& getInterfaceDescriptor() const override { return INTERFACE::descriptor; }

 protected:
  ~BnInterface() override = default;
  IBinder* onAsBinder() override { return this; }
};

template <typename INTERFACE>
class BpInterface : public INTERFACE, public BpRefBase {
 public:
  explicit BpInterface(const sp<IBinder>& remote) : BpRefBase(remote) {}

 protected:
  ~BpInterface() override = default;
  IBinder* onAsBinder() override { return remote(); }
};

}  // namespace android
