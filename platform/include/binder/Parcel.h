#pragma once

// Parcel: the data of one transaction or reply, a sequence of 32-bit words with binder objects
// beside them. Every write appends; every read takes the next item at the data position, checks
// its size and type and leaves the position unchanged when it fails.

#include <utils/Errors.h>
#include <utils/StrongPointer.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace android {

class IBinder;

namespace binder_host {
struct ParcelAccess;
}  // namespace binder_host

class Parcel {
 public:
  Parcel();
  ~Parcel();
  Parcel(Parcel&& other) noexcept;
  Parcel& operator=(Parcel&& other) noexcept;
  Parcel(const Parcel&) = delete;
  Parcel& operator=(const Parcel&) = delete;

  size_t dataSize() const { return data_.size(); }
  size_t dataAvail() const { return data_.size() - position_; }
  size_t dataPosition() const { return position_; }
  // Moves the read position; a position past the end or off a word boundary is clamped to the
  // end, so reads fail instead of reading garbage.
  void setDataPosition(size_t position) const;
  void freeData();

  // Written first in every request: names the interface the caller means.
  status_t writeInterfaceToken(const std::string& interface);
  // Reads the token and compares it; false (and a warning) on a mismatch or a missing token.
  bool enforceInterface(const std::string& interface) const;

  status_t writeInt32(int32_t value);
  status_t readInt32(int32_t* out) const;
  // 0 when no int32 is there.
  int32_t readInt32() const;

  status_t writeString8(const std::string& value);
  status_t readString8(std::string* out) const;

  // A null binder is written as such.
  status_t writeStrongBinder(const sp<IBinder>& binder);
  // UNEXPECTED_NULL for a null binder.
  status_t readStrongBinder(sp<IBinder>* out) const;
  status_t readNullableStrongBinder(sp<IBinder>* out) const;
  // Null when no binder (or a null one) is there.
  sp<IBinder> readStrongBinder() const;

 private:
  friend struct binder_host::ParcelAccess;

  void WriteWord(uint32_t word);
  bool ReadWord(size_t at, uint32_t* out) const;

  std::vector<uint8_t> data_;
  mutable size_t position_;
  // Where each binder object stands in the data (ascending), and the objects themselves.
  std::vector<size_t> object_offsets_;
  std::vector<sp<IBinder>> objects_;
};

}  // namespace android
