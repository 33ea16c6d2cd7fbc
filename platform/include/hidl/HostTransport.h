#pragma once

// The in-process transport behind every interface's registerAsService/getService, and the proxy
// template an interface's source builds its proxy from.
//
// A registered service is a node of the process-wide registry, served by one serving context
// (the RPC pool of the thread that registered it, or a dispatcher thread of its own). getService
// hands out a proxy: every method of the proxy runs the object's method on the serving context's
// thread and blocks the caller until it returns. A call made on a thread of that same context
// (a service calling itself) runs in place, as the platform does for objects of the caller's own
// process; getService on such a thread returns the object itself.
//
// Interface references passed as arguments (client callbacks) are handed to the object as they
// are: the object calls them directly, on whatever thread it calls from. A recorder that notes
// the thread of each callback therefore sees the service's own thread.
//
// Adding an interface: declare it deriving from IBase with a static `descriptor`; in its source,
// derive `class FooProxy : public details::HidlProxy<IFoo>` and implement each method with
// Call (result callbacks: collect the values inside, hand them to the caller's callback
// after the call returned: hidl/ResultSlot.h); implement the statics with RegisterService
// and LookUpService.

#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <utils/Errors.h>
#include <utils/StrongPointer.h>

#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace android {
namespace hardware {
namespace details {

class ServiceNode;

status_t RegisterService(const std::string& descriptor, const std::string& instance,
                         const sp<::android::hidl::base::V1_0::IBase>& service);

struct ServiceLookup {
  // The object itself, when the caller is on the service's own serving context (or asked for
  // the stub); null otherwise.
  sp<::android::hidl::base::V1_0::IBase> local;
  // The registry node to build a proxy on; null when `local` is set or nothing was found.
  std::shared_ptr<ServiceNode> node;
};

// Finds a service; with `wait` it waits up to the host's getService time-out for it to appear.
ServiceLookup LookUpService(const std::string& descriptor, const std::string& instance, bool wait,
                            bool get_stub);

// Runs `body` on the service's serving thread against the served object and blocks until it
// returned. DEAD_OBJECT when the service had died before the call reached it (then `body` never
// runs).
Status Transact(const std::shared_ptr<ServiceNode>& node,
                const std::function<void(::android::hidl::base::V1_0::IBase*)>& body);

Return<bool> LinkToDeath(const std::shared_ptr<ServiceNode>& node, const void* owner,
                         const sp<hidl_death_recipient>& recipient, uint64_t cookie,
                         const wp<::android::hidl::base::V1_0::IBase>& who);
Return<bool> UnlinkToDeath(const std::shared_ptr<ServiceNode>& node, const void* owner,
                           const sp<hidl_death_recipient>& recipient);
void UnlinkAll(const std::shared_ptr<ServiceNode>& node, const void* owner);

// The client side of one registered service of interface I.
template <typename I>
class HidlProxy : public I {
 public:
  explicit HidlProxy(std::shared_ptr<ServiceNode> node) : node_(std::move(node)) {}
  ~HidlProxy() override { UnlinkAll(node_, this); }

  bool isRemote() const override { return true; }

  Return<void> ping() override {
    return Call<void>([](I* service) { return service->ping(); });
  }
  Return<void> debug(const hidl_handle& fd, const hidl_vec<hidl_string>& options) override {
    return Call<void>([&](I* service) { return service->debug(fd, options); });
  }
  Return<void> interfaceDescriptor(
      typename ::android::hidl::base::V1_0::IBase::interfaceDescriptor_cb _hidl_cb) override {
    std::optional<hidl_string> result;
    Return<void> status = Call<void>([&](I* service) {
      return service->interfaceDescriptor([&](const hidl_string& d) { result = d; });
    });
    if (!status.isOk()) return Return<void>(status.getStatus());
    if (result.has_value()) _hidl_cb(*result);
    return Void();
  }
  Return<bool> linkToDeath(const sp<hidl_death_recipient>& recipient, uint64_t cookie) override {
    return LinkToDeath(node_, this, recipient, cookie,
                       wp<::android::hidl::base::V1_0::IBase>(
                           static_cast<::android::hidl::base::V1_0::IBase*>(this)));
  }
  Return<bool> unlinkToDeath(const sp<hidl_death_recipient>& recipient) override {
    return UnlinkToDeath(node_, this, recipient);
  }

 protected:
  // Forwards a method returning Return<R> (R may be void): the transport's failure, or the
  // object's own answer. Either reaches the caller unread, whatever the object did with it.
  template <typename R, typename F>
  Return<R> Call(F&& method) {
    std::optional<Return<R>> result;
    Status transport = Transact(node_, [&](::android::hidl::base::V1_0::IBase* base) {
      result.emplace(method(static_cast<I*>(base)));
    });
    if (!transport.isOk()) return Return<R>(transport);
    if (!result->isOk()) return Return<R>(result->getStatus());
    if constexpr (std::is_void_v<R>) {
      return Void();
    } else {
      return Return<R>(static_cast<R>(*result));
    }
  }

 private:
  std::shared_ptr<ServiceNode> node_;
};

// Implements an interface's getService/tryGetService on top of LookUpService.
template <typename I, typename Proxy>
sp<I> GetServiceAs(const std::string& instance, bool wait, bool get_stub) {
  ServiceLookup found = LookUpService(I::descriptor, instance, wait, get_stub);
  // Only I::registerAsService registers under I::descriptor, so the object is an I.
  if (found.local != nullptr) return sp<I>(static_cast<I*>(found.local.get()));
  if (found.node == nullptr) return nullptr;
  Proxy* proxy = new (std::nothrow) Proxy(std::move(found.node));
  CHECK(proxy != nullptr) << "out of memory for a proxy of " << I::descriptor;
  return sp<I>(proxy);
}

}  // namespace details
}  // namespace hardware
}  // namespace android
