/*
 * Manages an object's lifetime by calling incStrong and decStrong on the object itself, so any
 * type with those two methods works. Each non-null sp accounts for one strong count: copying adds
 * one, a same-type move passes it on, and destruction, clear or reassignment gives it back. The
 * count lives with the object, so several sp made from one raw pointer still agree on it.
 */
#pragma once

#include <cstddef>
#include <functional>
#include <utility>

namespace android {

// Strong pointer to an object with an intrusive reference count (RefBase and its kin).
template <typename T>
class sp {
 public:
  sp() : ptr_(nullptr) {}
  sp(std::nullptr_t) : ptr_(nullptr) {}  // NOLINT(google-explicit-constructor)
  sp(T* other) : ptr_(other) {           // NOLINT(google-explicit-constructor)
    if (ptr_ != nullptr) ptr_->incStrong(this);
  }
  sp(const sp<T>& other) : ptr_(other.ptr_) {
    if (ptr_ != nullptr) ptr_->incStrong(this);
  }
  sp(sp<T>&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
  template <typename U>
  sp(U* other) : ptr_(other) {  // NOLINT(google-explicit-constructor)
    if (ptr_ != nullptr) ptr_->incStrong(this);
  }
  template <typename U>
  sp(const sp<U>& other) : ptr_(other.get()) {  // NOLINT(google-explicit-constructor)
    if (ptr_ != nullptr) ptr_->incStrong(this);
  }
  template <typename U>
  sp(sp<U>&& other) : ptr_(other.get()) {  // NOLINT(google-explicit-constructor)
    // Take over the reference of `other`.
    if (ptr_ != nullptr) {
      // Counting first and clearing afterwards leaves the total unchanged, for example 1, 2, 1,
      // and the count never reaches zero in between.
      ptr_->incStrong(this);
      other.clear();
    }
  }
  ~sp() {
    if (ptr_ != nullptr) ptr_->decStrong(this);
  }

  sp& operator=(const sp<T>& other) {
    T* old = ptr_;
    // The new object is counted before the old one is released. In a self-assignment with one
    // owner the count goes 1, 2, 1, so the object survives.
    if (other.ptr_ != nullptr) other.ptr_->incStrong(this);
    ptr_ = other.ptr_;
    if (old != nullptr) old->decStrong(this);
    return *this;
  }
  sp& operator=(sp<T>&& other) noexcept {
    if (this != &other) {
      T* old = ptr_;
      ptr_ = other.ptr_;
      other.ptr_ = nullptr;
      if (old != nullptr) old->decStrong(this);
    }
    return *this;
  }
  sp& operator=(T* other) {
    T* old = ptr_;
    if (other != nullptr) other->incStrong(this);
    ptr_ = other;
    if (old != nullptr) old->decStrong(this);
    return *this;
  }
  template <typename U>
  sp& operator=(const sp<U>& other) {
    return *this = static_cast<T*>(other.get());
  }
  sp& operator=(std::nullptr_t) {
    clear();
    return *this;
  }

  void clear() {
    T* old = ptr_;
    // The pointer is emptied before the release, because decStrong may destroy the object and its
    // destructor could reach this sp again.
    ptr_ = nullptr;
    if (old != nullptr) old->decStrong(this);
  }

  T* get() const { return ptr_; }
  T& operator*() const { return *ptr_; }
  T* operator->() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }

  // Takes over a reference that the caller already holds.
  static sp<T> adopt(T* ptr) {
    sp<T> result;
    // Set directly, without incStrong: the caller's count becomes this sp's count, and wp::promote
    // relies on that.
    result.ptr_ = ptr;
    return result;
  }

 private:
  T* ptr_;
};

template <typename T, typename U>
bool operator==(const sp<T>& a, const sp<U>& b) { return a.get() == b.get(); }
template <typename T, typename U>
bool operator!=(const sp<T>& a, const sp<U>& b) { return a.get() != b.get(); }
template <typename T, typename U>
bool operator==(const sp<T>& a, const U* b) { return a.get() == b; }
template <typename T, typename U>
bool operator!=(const sp<T>& a, const U* b) { return a.get() != b; }
template <typename T>
bool operator==(const sp<T>& a, std::nullptr_t) { return a.get() == nullptr; }
template <typename T>
bool operator!=(const sp<T>& a, std::nullptr_t) { return a.get() != nullptr; }
template <typename T>
bool operator==(std::nullptr_t, const sp<T>& b) { return b.get() == nullptr; }
template <typename T>
bool operator!=(std::nullptr_t, const sp<T>& b) { return b.get() != nullptr; }
// std::less gives a total order even for pointers to unrelated objects, which the built-in < does
// not promise.
template <typename T>
bool operator<(const sp<T>& a, const sp<T>& b) { return std::less<T*>()(a.get(), b.get()); }

}  // namespace android
