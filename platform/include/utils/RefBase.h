/*
 * Lets sp and wp share objects that carry their own reference counting. A wp takes a weak record
 * from the object through createWeak and holds a weak count on it, so the record can still be
 * asked after the object is gone. promote asks that record for a strong count and hands it to an
 * sp, which later gives it back through decStrong. LightRefBase has a strong count only, so sp can
 * manage such objects but wp cannot.
 */
#pragma once

// Intrusive reference counting: RefBase, sp and wp.

#include <atomic>
#include <cstdint>

#include <utils/StrongPointer.h>

namespace android {

class RefBase {
 public:
  void incStrong(const void* id) const;
  void decStrong(const void* id) const;
  int32_t getStrongCount() const;

  class weakref_type {
   public:
    RefBase* refBase() const;
    void incWeak(const void* id);
    void decWeak(const void* id);
    // Takes a strong reference when the object is still alive.
    bool attemptIncStrong(const void* id);
    int32_t getWeakCount() const;
  };

  weakref_type* createWeak(const void* id) const;
  weakref_type* getWeakRefs() const;

 protected:
  RefBase();
  virtual ~RefBase();

  virtual void onFirstRef() {}
  virtual void onLastStrongRef(const void* /*id*/) {}

 private:
  friend class weakref_type;
  class weakref_impl;

  RefBase(const RefBase&) = delete;
  RefBase& operator=(const RefBase&) = delete;

  weakref_impl* const refs_;
};

// A RefBase-free count for small value-like objects.
template <typename T>
class LightRefBase {
 public:
  void incStrong(const void*) const { count_.fetch_add(1, std::memory_order_relaxed); }
  void decStrong(const void*) const {
    // fetch_sub returns the count before the decrement, so 1 marks the last owner. The
    // acquire-release order makes writes by earlier owners visible before the delete.
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete static_cast<const T*>(this);
    }
  }
  int32_t getStrongCount() const { return count_.load(std::memory_order_relaxed); }

 protected:
  LightRefBase() : count_(0) {}
  ~LightRefBase() = default;

 private:
  mutable std::atomic<int32_t> count_;
};

// Weak pointer: keeps the object's bookkeeping alive, not the object.
template <typename T>
class wp {
 public:
  wp() : ptr_(nullptr), refs_(nullptr) {}
  wp(std::nullptr_t) : wp() {}  // NOLINT(google-explicit-constructor)
  wp(T* other) : ptr_(other), refs_(other != nullptr ? other->createWeak(this) : nullptr) {}  // NOLINT
  wp(const sp<T>& other) : wp(other.get()) {}  // NOLINT(google-explicit-constructor)
  template <typename U>
  wp(const sp<U>& other) : wp(static_cast<T*>(other.get())) {}  // NOLINT
  wp(const wp<T>& other) : ptr_(other.ptr_), refs_(other.refs_) {
    if (refs_ != nullptr) refs_->incWeak(this);
  }
  wp(wp<T>&& other) noexcept : ptr_(other.ptr_), refs_(other.refs_) {
    other.ptr_ = nullptr;
    other.refs_ = nullptr;
  }
  ~wp() {
    if (refs_ != nullptr) refs_->decWeak(this);
  }

  wp& operator=(const wp<T>& other) {
    // The new record is counted before the old one is released, so assigning a wp to itself cannot
    // drop its last weak count midway.
    if (other.refs_ != nullptr) other.refs_->incWeak(this);
    if (refs_ != nullptr) refs_->decWeak(this);
    ptr_ = other.ptr_;
    refs_ = other.refs_;
    return *this;
  }
  wp& operator=(const sp<T>& other) { return *this = wp<T>(other); }
  wp& operator=(T* other) { return *this = wp<T>(other); }

  sp<T> promote() const {
    // A successful attempt has already counted the new reference, so adopt must not count it
    // again, or the object would never be freed.
    if (ptr_ != nullptr && refs_->attemptIncStrong(this)) {
      return sp<T>::adopt(ptr_);
    }
    return sp<T>();
  }

  void clear() {
    if (refs_ != nullptr) refs_->decWeak(this);
    ptr_ = nullptr;
    refs_ = nullptr;
  }

  // The raw pointer, for comparisons only; it may dangle.
  T* unsafe_get() const { return ptr_; }

  bool operator==(const wp<T>& o) const { return ptr_ == o.ptr_; }
  bool operator!=(const wp<T>& o) const { return ptr_ != o.ptr_; }
  bool operator<(const wp<T>& o) const { return ptr_ < o.ptr_; }

 private:
  T* ptr_;
  RefBase::weakref_type* refs_;
};

}  // namespace android
