#pragma once

// The content of one camera metadata object (characteristics, request settings or a capture
// result), as the host camera NDK and the simulated cameras build and read it.

#include <camera/NdkCameraMetadata.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

namespace host {
namespace camera {

class Metadata {
 public:
  void SetU8(uint32_t tag, const std::vector<uint8_t>& values) {
    Set(tag, ACAMERA_TYPE_BYTE, values.data(), values.size(), 1);
  }
  void SetI32(uint32_t tag, const std::vector<int32_t>& values) {
    Set(tag, ACAMERA_TYPE_INT32, values.data(), values.size(), 4);
  }
  void SetI64(uint32_t tag, const std::vector<int64_t>& values) {
    Set(tag, ACAMERA_TYPE_INT64, values.data(), values.size(), 8);
  }
  // Raw values of `type`, `count` of them of `size` bytes each.
  void Set(uint32_t tag, uint8_t type, const void* data, size_t count, size_t size) {
    Entry& entry = entries_[tag];
    entry.type = type;
    entry.count = static_cast<uint32_t>(count);
    // 64-bit words keep every value type aligned.
    entry.words.assign((count * size + 7) / 8, 0);
    if (count > 0) std::memcpy(entry.words.data(), data, count * size);
  }
  void Erase(uint32_t tag) { entries_.erase(tag); }
  bool Has(uint32_t tag) const { return entries_.count(tag) != 0; }

  // Fills `out` with a view of the entry; false when the tag is absent. The view lives as long
  // as this object is neither changed nor destroyed.
  bool Find(uint32_t tag, ACameraMetadata_const_entry* out) const {
    auto it = entries_.find(tag);
    if (it == entries_.end()) return false;
    out->tag = tag;
    out->type = it->second.type;
    out->count = it->second.count;
    out->data.u8 = it->second.count == 0 ? nullptr
                                         : reinterpret_cast<const uint8_t*>(it->second.words.data());
    return true;
  }

  // The first value of an int32/int64/byte entry, or `fallback` when it is absent or empty.
  int64_t FirstOr(uint32_t tag, int64_t fallback) const {
    ACameraMetadata_const_entry entry;
    if (!Find(tag, &entry) || entry.count == 0) return fallback;
    switch (entry.type) {
      case ACAMERA_TYPE_BYTE: return entry.data.u8[0];
      case ACAMERA_TYPE_INT32: return entry.data.i32[0];
      case ACAMERA_TYPE_INT64: return entry.data.i64[0];
      default: return fallback;
    }
  }

 private:
  struct Entry {
    uint8_t type = ACAMERA_TYPE_BYTE;
    uint32_t count = 0;
    std::vector<uint64_t> words;
  };
  std::map<uint32_t, Entry> entries_;
};

}  // namespace camera
}  // namespace host
