#pragma once

// BBinder: a local binder object. Subclasses serve transactions in onTransact.
//
// Another party reaches a local object through a proxy (BpBinder): the service manager hands
// out proxies for registered objects, and an object written into a parcel of a proxy
// transaction arrives on the other side as a proxy. Transactions through a proxy are served on
// a binder thread, never on the caller's thread; calling transact on the local object itself
// runs onTransact in place, as for an object of the caller's own process.

#include <binder/IBinder.h>

#include <memory>
#include <mutex>

namespace android {

namespace binder_host {
struct Node;
struct NodeAccess;
}  // namespace binder_host

class BBinder : public IBinder {
 public:
  BBinder();

  const std::string& getInterfaceDescriptor() const override;
  bool isBinderAlive() const override { return true; }
  status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0) final;
  status_t linkToDeath(const sp<DeathRecipient>& recipient, void* cookie = nullptr,
                       uint32_t flags = 0) override;
  status_t unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie = nullptr,
                         uint32_t flags = 0, wp<DeathRecipient>* outRecipient = nullptr) override;
  BBinder* localBinder() override { return this; }

 protected:
  ~BBinder() override;

  // Unknown codes answer UNKNOWN_TRANSACTION.
  virtual status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                              uint32_t flags = 0);

 private:
  friend struct binder_host::NodeAccess;

  // The node that proxies of this object refer to; made on first need.
  std::mutex node_mutex_;
  std::weak_ptr<binder_host::Node> node_;
  // Set when the object was killed; proxies made afterwards are born dead until the object is
  // registered again.
  bool killed_ = false;
};

// The base of interface proxies: keeps the remote binder.
class BpRefBase : public virtual RefBase {
 protected:
  explicit BpRefBase(const sp<IBinder>& remote) : remote_(remote) {}
  ~BpRefBase() override = default;

  IBinder* remote() const { return remote_.get(); }

 private:
  const sp<IBinder> remote_;
};

}  // namespace android
