#pragma once

// The value types that travel through HIDL interfaces: strings, vectors, fixed arrays and
// handles, and the death recipient that hears of a service's death.

#include <android-base/logging.h>
#include <cutils/native_handle.h>
#include <utils/RefBase.h>
#include <utils/StrongPointer.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <new>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace android {
namespace hidl {
namespace base {
namespace V1_0 {
struct IBase;
}  // namespace V1_0
}  // namespace base
}  // namespace hidl

namespace hardware {

// A string that owns its characters; always terminated, so c_str() never fails.
class hidl_string {
 public:
  hidl_string() = default;
  hidl_string(const char* s) : value_(s != nullptr ? s : "") {}  // NOLINT(google-explicit-constructor)
  hidl_string(const char* s, size_t length) : value_(s != nullptr ? std::string(s, length) : "") {}
  hidl_string(const std::string& s) : value_(s) {}  // NOLINT(google-explicit-constructor)
  hidl_string(std::string&& s) : value_(std::move(s)) {}  // NOLINT(google-explicit-constructor)
  hidl_string(const hidl_string&) = default;
  hidl_string(hidl_string&&) noexcept = default;
  hidl_string& operator=(const hidl_string&) = default;
  hidl_string& operator=(hidl_string&&) noexcept = default;
  hidl_string& operator=(const char* s) {
    value_ = s != nullptr ? s : "";
    return *this;
  }
  hidl_string& operator=(const std::string& s) {
    value_ = s;
    return *this;
  }

  const char* c_str() const { return value_.c_str(); }
  size_t size() const { return value_.size(); }
  bool empty() const { return value_.empty(); }
  void clear() { value_.clear(); }
  operator std::string() const { return value_; }  // NOLINT(google-explicit-constructor)

  bool operator==(const hidl_string& o) const { return value_ == o.value_; }
  bool operator!=(const hidl_string& o) const { return value_ != o.value_; }
  bool operator<(const hidl_string& o) const { return value_ < o.value_; }
  bool operator==(const char* s) const { return s != nullptr && value_ == s; }
  bool operator!=(const char* s) const { return !(*this == s); }
  bool operator==(const std::string& s) const { return value_ == s; }
  bool operator!=(const std::string& s) const { return value_ != s; }

 private:
  std::string value_;
};

inline bool operator==(const char* a, const hidl_string& b) { return b == a; }
inline bool operator!=(const char* a, const hidl_string& b) { return b != a; }
inline bool operator==(const std::string& a, const hidl_string& b) { return b == a; }
inline bool operator!=(const std::string& a, const hidl_string& b) { return b != a; }
inline std::ostream& operator<<(std::ostream& os, const hidl_string& s) { return os << s.c_str(); }

// A vector with its own contiguous buffer (so data() works for every element type, bool
// included). Sizes are limited to 32 bits as on the wire; an index out of range is a fatal check.
template <typename T>
class hidl_vec {
 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  hidl_vec() = default;
  explicit hidl_vec(size_t size) { resize(size); }
  hidl_vec(std::initializer_list<T> list) { Assign(list.begin(), list.end(), list.size()); }
  hidl_vec(const std::vector<T>& v) { Assign(v.begin(), v.end(), v.size()); }  // NOLINT
  template <typename It,
            typename = typename std::iterator_traits<It>::iterator_category>
  hidl_vec(It first, It last) {
    Assign(first, last, static_cast<size_t>(std::distance(first, last)));
  }
  hidl_vec(const hidl_vec& other) { Assign(other.begin(), other.end(), other.size()); }
  hidl_vec(hidl_vec&& other) noexcept : buffer_(other.buffer_), size_(other.size_) {
    other.buffer_ = nullptr;
    other.size_ = 0;
  }
  ~hidl_vec() { delete[] buffer_; }

  hidl_vec& operator=(const hidl_vec& other) {
    if (this != &other) Assign(other.begin(), other.end(), other.size());
    return *this;
  }
  hidl_vec& operator=(hidl_vec&& other) noexcept {
    if (this != &other) {
      delete[] buffer_;
      buffer_ = other.buffer_;
      size_ = other.size_;
      other.buffer_ = nullptr;
      other.size_ = 0;
    }
    return *this;
  }
  hidl_vec& operator=(const std::vector<T>& v) {
    Assign(v.begin(), v.end(), v.size());
    return *this;
  }

  operator std::vector<T>() const { return std::vector<T>(begin(), end()); }  // NOLINT

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return buffer_; }
  const T* data() const { return buffer_; }
  T& operator[](size_t index) {
    CHECK(index < size_) << "hidl_vec index " << index << " out of range (size " << size_ << ")";
    return buffer_[index];
  }
  const T& operator[](size_t index) const {
    CHECK(index < size_) << "hidl_vec index " << index << " out of range (size " << size_ << ")";
    return buffer_[index];
  }
  iterator begin() { return buffer_; }
  iterator end() { return buffer_ + size_; }
  const_iterator begin() const { return buffer_; }
  const_iterator end() const { return buffer_ + size_; }

  // Keeps the first min(old, new) elements; new elements are value-initialised.
  void resize(size_t size) {
    T* buffer = Allocate(size);
    for (size_t i = 0; i < std::min(size, size_); ++i) buffer[i] = std::move(buffer_[i]);
    delete[] buffer_;
    buffer_ = buffer;
    size_ = size;
  }

  bool operator==(const hidl_vec& o) const { return std::equal(begin(), end(), o.begin(), o.end()); }
  bool operator!=(const hidl_vec& o) const { return !(*this == o); }

 private:
  static T* Allocate(size_t size) {
    CHECK(size <= UINT32_MAX) << "hidl_vec of " << size << " elements is too large";
    if (size == 0) return nullptr;
    T* buffer = new (std::nothrow) T[size]();
    CHECK(buffer != nullptr) << "hidl_vec: out of memory for " << size << " elements";
    return buffer;
  }

  template <typename It>
  void Assign(It first, It last, size_t size) {
    T* buffer = Allocate(size);
    std::copy(first, last, buffer);
    delete[] buffer_;
    buffer_ = buffer;
    size_ = size;
  }

  T* buffer_ = nullptr;
  size_t size_ = 0;
};

// A fixed-size array; several sizes give nested arrays (hidl_array<T, 2, 3>[1][2]).
template <typename T, size_t SIZE1, size_t... SIZES>
class hidl_array {
 public:
  using element_type = hidl_array<T, SIZES...>;

  hidl_array() = default;

  static constexpr size_t size() { return SIZE1; }
  element_type& operator[](size_t index) {
    CHECK(index < SIZE1) << "hidl_array index " << index << " out of range";
    return elements_[index];
  }
  const element_type& operator[](size_t index) const {
    CHECK(index < SIZE1) << "hidl_array index " << index << " out of range";
    return elements_[index];
  }
  bool operator==(const hidl_array& o) const { return std::equal(elements_, elements_ + SIZE1, o.elements_); }
  bool operator!=(const hidl_array& o) const { return !(*this == o); }

 private:
  element_type elements_[SIZE1] = {};
};

template <typename T, size_t SIZE1>
class hidl_array<T, SIZE1> {
 public:
  hidl_array() = default;
  // Copies SIZE1 elements from `source`.
  explicit hidl_array(const T* source) { std::copy(source, source + SIZE1, elements_); }

  static constexpr size_t size() { return SIZE1; }
  T* data() { return elements_; }
  const T* data() const { return elements_; }
  T& operator[](size_t index) {
    CHECK(index < SIZE1) << "hidl_array index " << index << " out of range";
    return elements_[index];
  }
  const T& operator[](size_t index) const {
    CHECK(index < SIZE1) << "hidl_array index " << index << " out of range";
    return elements_[index];
  }
  T* begin() { return elements_; }
  T* end() { return elements_ + SIZE1; }
  const T* begin() const { return elements_; }
  const T* end() const { return elements_ + SIZE1; }
  bool operator==(const hidl_array& o) const { return std::equal(elements_, elements_ + SIZE1, o.elements_); }
  bool operator!=(const hidl_array& o) const { return !(*this == o); }

 private:
  T elements_[SIZE1] = {};
};

// Wraps a native handle. Built from a raw handle it only borrows it; setTo(handle, true) hands it
// the handle to own. A copy always owns a clone of its own (duplicated descriptors), so two
// copies never close the same descriptor; an owned handle is closed and freed with its owner.
class hidl_handle {
 public:
  hidl_handle() = default;
  hidl_handle(const native_handle_t* handle) : handle_(handle) {}  // NOLINT(google-explicit-constructor)
  hidl_handle(const hidl_handle& other) { CopyFrom(other); }
  hidl_handle(hidl_handle&& other) noexcept : handle_(other.handle_), owns_handle_(other.owns_handle_) {
    other.handle_ = nullptr;
    other.owns_handle_ = false;
  }
  ~hidl_handle() { FreeHandle(); }

  hidl_handle& operator=(const hidl_handle& other) {
    if (this != &other) {
      FreeHandle();
      CopyFrom(other);
    }
    return *this;
  }
  hidl_handle& operator=(hidl_handle&& other) noexcept {
    if (this != &other) {
      FreeHandle();
      handle_ = other.handle_;
      owns_handle_ = other.owns_handle_;
      other.handle_ = nullptr;
      other.owns_handle_ = false;
    }
    return *this;
  }
  hidl_handle& operator=(const native_handle_t* handle) {
    setTo(const_cast<native_handle_t*>(handle), false);
    return *this;
  }

  // Replaces the held handle (freeing it first when owned); with shouldOwn the new handle's
  // descriptors are closed and its memory freed when this object lets go of it.
  void setTo(native_handle_t* handle, bool shouldOwn = false) {
    if (handle == handle_) {
      owns_handle_ = owns_handle_ || shouldOwn;
      return;
    }
    FreeHandle();
    handle_ = handle;
    owns_handle_ = shouldOwn && handle != nullptr;
  }

  const native_handle_t* getNativeHandle() const { return handle_; }
  const native_handle_t* operator->() const { return handle_; }
  operator const native_handle_t*() const { return handle_; }  // NOLINT(google-explicit-constructor)
  bool owns() const { return owns_handle_; }

 private:
  void CopyFrom(const hidl_handle& other) {
    handle_ = nullptr;
    owns_handle_ = false;
    if (other.handle_ == nullptr) return;
    native_handle_t* clone = native_handle_clone(other.handle_);
    if (clone == nullptr) {
      PLOG(ERROR) << "hidl_handle: cannot clone a native handle";
      return;
    }
    handle_ = clone;
    owns_handle_ = true;
  }
  void FreeHandle() {
    if (owns_handle_ && handle_ != nullptr) {
      native_handle_t* handle = const_cast<native_handle_t*>(handle_);
      native_handle_close(handle);
      native_handle_delete(handle);
    }
    handle_ = nullptr;
    owns_handle_ = false;
  }

  const native_handle_t* handle_ = nullptr;
  bool owns_handle_ = false;
};

// Hears of the death of a service it was linked to (IBase::linkToDeath). The link holds it
// weakly: a recipient that is gone when the service dies is simply not called.
struct hidl_death_recipient : virtual public RefBase {
  virtual void serviceDied(uint64_t cookie, const wp<::android::hidl::base::V1_0::IBase>& who) = 0;
};

}  // namespace hardware
}  // namespace android
