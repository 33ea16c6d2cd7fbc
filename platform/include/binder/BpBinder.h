#pragma once

// BpBinder: a proxy to a local object served elsewhere. There is one proxy per object and
// registration, so proxies compare equal exactly when they reach the same object.

#include <binder/IBinder.h>

#include <memory>
#include <mutex>
#include <vector>

namespace android {

namespace binder_host {
struct Node;
struct NodeAccess;
}  // namespace binder_host

class BpBinder : public IBinder {
 public:
  const std::string& getInterfaceDescriptor() const override;
  bool isBinderAlive() const override;
  status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0) override;
  status_t linkToDeath(const sp<DeathRecipient>& recipient, void* cookie = nullptr,
                       uint32_t flags = 0) override;
  status_t unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie = nullptr,
                         uint32_t flags = 0, wp<DeathRecipient>* outRecipient = nullptr) override;
  BpBinder* remoteBinder() override { return this; }

 protected:
  ~BpBinder() override;

 private:
  friend struct binder_host::NodeAccess;

  struct Obituary {
    wp<DeathRecipient> recipient;
    void* cookie;
    uint32_t flags;
  };

  BpBinder(std::shared_ptr<binder_host::Node> node, std::string descriptor, bool dead);
  // Queues binderDied for every linked recipient on the binder threads, once.
  void SendObituaries();

  const std::shared_ptr<binder_host::Node> node_;
  const std::string descriptor_;  // of the object, taken when the proxy was made
  mutable std::mutex mutex_;
  std::vector<Obituary> obituaries_;
  bool obituaries_sent_;
};

}  // namespace android
