#include <utils/RefBase.h>

#include <android-base/logging.h>

namespace android {

namespace {
constexpr int32_t kInitialStrong = 1 << 28;  // no strong reference was ever taken
}

class RefBase::weakref_impl : public RefBase::weakref_type {
 public:
  explicit weakref_impl(RefBase* base) : strong(kInitialStrong), weak(0), base(base) {}
  std::atomic<int32_t> strong;
  std::atomic<int32_t> weak;
  RefBase* const base;
};

RefBase::RefBase() : refs_(new weakref_impl(this)) {}

RefBase::~RefBase() {
  // An object that reached its last strong reference leaves its bookkeeping to the last weak
  // reference. One that never had a strong reference (owned directly) frees it here, or hands it
  // to the weak references still outstanding.
  if (refs_->strong.load(std::memory_order_relaxed) == kInitialStrong) {
    if (refs_->weak.load(std::memory_order_relaxed) == 0) {
      delete refs_;
    } else {
      refs_->strong.store(0, std::memory_order_relaxed);
    }
  }
}

void RefBase::incStrong(const void* id) const {
  refs_->incWeak(id);
  int32_t c = refs_->strong.fetch_add(1, std::memory_order_relaxed);
  if (c != kInitialStrong) return;
  refs_->strong.fetch_sub(kInitialStrong, std::memory_order_relaxed);
  const_cast<RefBase*>(this)->onFirstRef();
}

void RefBase::decStrong(const void* id) const {
  weakref_impl* const refs = refs_;
  int32_t c = refs->strong.fetch_sub(1, std::memory_order_acq_rel);
  CHECK(c >= 1) << "decStrong() called too many times";
  if (c == 1) {
    const_cast<RefBase*>(this)->onLastStrongRef(id);
    delete this;
  }
  refs->decWeak(id);
}

int32_t RefBase::getStrongCount() const { return refs_->strong.load(std::memory_order_relaxed); }

RefBase::weakref_type* RefBase::createWeak(const void* id) const {
  refs_->incWeak(id);
  return refs_;
}

RefBase::weakref_type* RefBase::getWeakRefs() const { return refs_; }

RefBase* RefBase::weakref_type::refBase() const {
  return static_cast<const weakref_impl*>(this)->base;
}

void RefBase::weakref_type::incWeak(const void*) {
  static_cast<weakref_impl*>(this)->weak.fetch_add(1, std::memory_order_relaxed);
}

void RefBase::weakref_type::decWeak(const void*) {
  auto* impl = static_cast<weakref_impl*>(this);
  int32_t c = impl->weak.fetch_sub(1, std::memory_order_acq_rel);
  CHECK(c >= 1) << "decWeak() called too many times";
  if (c != 1) return;
  int32_t strong = impl->strong.load(std::memory_order_relaxed);
  if (strong == kInitialStrong) {
    // Only weak references were ever taken: the object lives on (its owner deletes it).
    return;
  }
  // The object is gone; free the bookkeeping.
  delete impl;
}

bool RefBase::weakref_type::attemptIncStrong(const void* id) {
  incWeak(id);
  auto* impl = static_cast<weakref_impl*>(this);
  int32_t c = impl->strong.load(std::memory_order_relaxed);
  while (c > 0 && c != kInitialStrong) {
    if (impl->strong.compare_exchange_weak(c, c + 1, std::memory_order_relaxed)) return true;
  }
  if (c == kInitialStrong) {
    // First strong reference through a weak one.
    if (impl->strong.compare_exchange_strong(c, c + 1, std::memory_order_relaxed)) {
      impl->strong.fetch_sub(kInitialStrong, std::memory_order_relaxed);
      impl->base->onFirstRef();
      return true;
    }
    decWeak(id);
    return attemptIncStrong(id);
  }
  decWeak(id);
  return false;
}

int32_t RefBase::weakref_type::getWeakCount() const {
  return static_cast<const weakref_impl*>(this)->weak.load(std::memory_order_relaxed);
}

}  // namespace android
