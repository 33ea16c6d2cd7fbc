// Stores values as a flat run of 4-byte words that writes append to and reads walk with a single
// position. Binder objects cannot live in bytes, so a marker word holds their place while the
// reference sits in a side list, matched by offset. Reads are const and move the mutable position,
// but a failed read leaves it where it was. ParcelAccess::Deliver() makes the copy that crosses to
// the other side, with local objects turned into proxies.
#define LOG_TAG "binder"

#include <binder/Parcel.h>

#include <binder/IBinder.h>

#include <android-base/logging.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "runtime.h"

namespace android {
namespace {

constexpr size_t kWord = sizeof(uint32_t);
// Leads the interface token, so that a request without one is told from one with a wrong one.
constexpr uint32_t kInterfaceTokenMarker = 0x54535953;  // "SYST"
// Stands where a binder object was written; the object itself is kept beside the data.
constexpr uint32_t kBinderMarker = 0x85622a73;

// Rounds up to whole words: 5 gives (5 + 3) / 4 * 4 = 8, while 4 stays 4 and 0 stays 0.
size_t Padded(size_t size) { return (size + kWord - 1) / kWord * kWord; }

}  // namespace

Parcel::Parcel() : position_(0) {}
Parcel::~Parcel() = default;

Parcel::Parcel(Parcel&& other) noexcept
    : data_(std::move(other.data_)),
      position_(other.position_),
      object_offsets_(std::move(other.object_offsets_)),
      objects_(std::move(other.objects_)) {
  // Resets the source's position as well, which moving the containers does not do.
  other.freeData();
}

Parcel& Parcel::operator=(Parcel&& other) noexcept {
  if (this != &other) {
    data_ = std::move(other.data_);
    position_ = other.position_;
    object_offsets_ = std::move(other.object_offsets_);
    objects_ = std::move(other.objects_);
    other.freeData();
  }
  return *this;
}

void Parcel::setDataPosition(size_t position) const {
  // A position past the end or inside a word becomes the end, so the next read fails instead of
  // decoding shifted bytes: with 12 bytes stored, 6 turns into 12.
  position_ = (position > data_.size() || position % kWord != 0) ? data_.size() : position;
}

void Parcel::freeData() {
  data_.clear();
  object_offsets_.clear();
  objects_.clear();
  position_ = 0;
}

void Parcel::WriteWord(uint32_t word) {
  size_t at = data_.size();
  data_.resize(at + kWord);
  std::memcpy(data_.data() + at, &word, kWord);
}

bool Parcel::ReadWord(size_t at, uint32_t* out) const {
  // Compared by subtraction, after checking `at`, so that a large offset cannot wrap around in an
  // addition.
  if (at > data_.size() || data_.size() - at < kWord) return false;
  std::memcpy(out, data_.data() + at, kWord);
  return true;
}

status_t Parcel::writeInterfaceToken(const std::string& interface) {
  WriteWord(kInterfaceTokenMarker);
  return writeString8(interface);
}

bool Parcel::enforceInterface(const std::string& interface) const {
  const size_t start = position_;
  uint32_t marker = 0;
  std::string token;
  if (!ReadWord(position_, &marker) || marker != kInterfaceTokenMarker) {
    LOG(WARNING) << "Request without an interface token; expected '" << interface << "'";
    return false;
  }
  position_ += kWord;
  if (readString8(&token) != OK) {
    position_ = start;
    LOG(WARNING) << "Unreadable interface token; expected '" << interface << "'";
    return false;
  }
  if (token != interface) {
    // Like every failed read, a refused token leaves the position where it was.
    position_ = start;
    LOG(WARNING) << "Interface token mismatch: expected '" << interface << "', got '" << token
                 << "'";
    return false;
  }
  return true;
}

status_t Parcel::writeInt32(int32_t value) {
  uint32_t word;
  std::memcpy(&word, &value, kWord);
  WriteWord(word);
  return OK;
}

status_t Parcel::readInt32(int32_t* out) const {
  uint32_t word = 0;
  if (!ReadWord(position_, &word)) return NOT_ENOUGH_DATA;
  std::memcpy(out, &word, kWord);
  position_ += kWord;
  return OK;
}

// Gives 0 on failure, which looks the same as a stored 0; use the status overload where that
// matters.
int32_t Parcel::readInt32() const {
  int32_t value = 0;
  return readInt32(&value) == OK ? value : 0;
}

// Writes the length, then the bytes padded with zeros and without a terminator: "hello" takes 4 +
// 8 = 12 bytes. The length must fit the signed word that holds it.
status_t Parcel::writeString8(const std::string& value) {
  if (value.size() > static_cast<size_t>(INT32_MAX)) return BAD_VALUE;
  writeInt32(static_cast<int32_t>(value.size()));
  size_t at = data_.size();
  data_.resize(at + Padded(value.size()), 0);
  std::memcpy(data_.data() + at, value.data(), value.size());
  return OK;
}

status_t Parcel::readString8(std::string* out) const {
  uint32_t word = 0;
  if (!ReadWord(position_, &word)) return NOT_ENOUGH_DATA;
  int32_t length;
  std::memcpy(&length, &word, kWord);
  if (length < 0) return BAD_VALUE;
  const size_t body = position_ + kWord;
  // The length word was just read, so `body` is at most the data size and the subtraction cannot
  // wrap. The padded length is checked because the position moves by that much.
  if (Padded(static_cast<size_t>(length)) > data_.size() - body) return NOT_ENOUGH_DATA;
  out->assign(reinterpret_cast<const char*>(data_.data() + body), static_cast<size_t>(length));
  position_ = body + Padded(static_cast<size_t>(length));
  return OK;
}

status_t Parcel::writeStrongBinder(const sp<IBinder>& binder) {
  // Writes only append, so the offsets stay sorted, as the binary search in
  // readNullableStrongBinder() needs.
  object_offsets_.push_back(data_.size());
  objects_.push_back(binder);
  WriteWord(kBinderMarker);
  return OK;
}

status_t Parcel::readNullableStrongBinder(sp<IBinder>* out) const {
  // An object needs a recorded offset here as well as the marker, so a plain integer that happens
  // to equal the marker is refused with BAD_TYPE.
  auto it = std::lower_bound(object_offsets_.begin(), object_offsets_.end(), position_);
  uint32_t word = 0;
  if (it == object_offsets_.end() || *it != position_ || !ReadWord(position_, &word) ||
      word != kBinderMarker) {
    return position_ >= data_.size() ? NOT_ENOUGH_DATA : BAD_TYPE;
  }
  *out = objects_[static_cast<size_t>(it - object_offsets_.begin())];
  position_ += kWord;
  return OK;
}

status_t Parcel::readStrongBinder(sp<IBinder>* out) const {
  const size_t start = position_;
  sp<IBinder> binder;
  status_t status = readNullableStrongBinder(&binder);
  if (status != OK) return status;
  if (binder == nullptr) {
    // Steps back over the null, so the caller can still read it as a nullable binder.
    position_ = start;
    return UNEXPECTED_NULL;
  }
  *out = std::move(binder);
  return OK;
}

sp<IBinder> Parcel::readStrongBinder() const {
  sp<IBinder> binder;
  // The status is dropped: a failed read and a written null both come back as null.
  readNullableStrongBinder(&binder);
  return binder;
}

namespace binder_host {

Parcel ParcelAccess::Deliver(const Parcel& from) {
  // The copy starts at position 0, wherever the sender's position stood.
  Parcel to;
  to.data_ = from.data_;
  to.object_offsets_ = from.object_offsets_;
  to.objects_.reserve(from.objects_.size());
  for (const sp<IBinder>& object : from.objects_) to.objects_.push_back(ToRemote(object));
  return to;
}

}  // namespace binder_host
}  // namespace android
