#pragma once

// The binder object interface: the common base of local objects (BBinder) and proxies to
// objects served elsewhere (BpBinder).

#include <utils/Errors.h>
#include <utils/RefBase.h>
#include <utils/StrongPointer.h>

#include <cstdint>
#include <string>

namespace android {

class BBinder;
class BpBinder;
class IInterface;
class Parcel;

class IBinder : public virtual RefBase {
 public:
  enum : uint32_t {
    FIRST_CALL_TRANSACTION = 0x00000001,
    LAST_CALL_TRANSACTION = 0x00ffffff,
  };

  enum : uint32_t {
    // The caller does not wait: transact returns at once and no reply comes back.
    FLAG_ONEWAY = 0x00000001,
  };

  // Told when the object behind a proxy died (its process went away).
  class DeathRecipient : public virtual RefBase {
   public:
    virtual void binderDied(const wp<IBinder>& who) = 0;

   protected:
    ~DeathRecipient() override = default;
  };

  IBinder() = default;

  // The local interface object for `descriptor`, null for proxies and other descriptors.
  virtual sp<IInterface> queryLocalInterface(const std::string& descriptor);

  // Descriptor of the interface the object implements (a proxy keeps it after a death).
  virtual const std::string& getInterfaceDescriptor() const = 0;

  virtual bool isBinderAlive() const = 0;

  // Sends a transaction. For a proxy the object serves it on a binder thread while the caller
  // waits (unless FLAG_ONEWAY); DEAD_OBJECT once the object died.
  virtual status_t transact(uint32_t code, const Parcel& data, Parcel* reply,
                            uint32_t flags = 0) = 0;

  // Death notification works on proxies only; local objects answer INVALID_OPERATION. The
  // recipient is held weakly: its owner keeps it alive.
  virtual status_t linkToDeath(const sp<DeathRecipient>& recipient, void* cookie = nullptr,
                               uint32_t flags = 0) = 0;
  // NAME_NOT_FOUND when no such link exists, DEAD_OBJECT once the death was reported.
  virtual status_t unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie = nullptr,
                                 uint32_t flags = 0, wp<DeathRecipient>* outRecipient = nullptr) = 0;

  virtual BBinder* localBinder() { return nullptr; }
  virtual BpBinder* remoteBinder() { return nullptr; }

 protected:
  ~IBinder() override = default;

 private:
  IBinder(const IBinder&) = delete;
  IBinder& operator=(const IBinder&) = delete;
};

}  // namespace android
