#pragma once

// Types of the statistics interface android.frameworks.stats@1.0.

#include <android-base/logging.h>
#include <hidl/HidlSupport.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <variant>

namespace android {
namespace frameworks {
namespace stats {
namespace V1_0 {

// One vendor atom: who reports it, which atom it is, and its values in field order.
struct VendorAtom {
  // A value of exactly one of four kinds. Reading a kind other than the one held is a fatal
  // check. A new Value holds intValue 0.
  struct Value final {
    using Storage = std::variant<int32_t, int64_t, float, ::android::hardware::hidl_string>;

    enum class hidl_discriminator : uint8_t {
      intValue = 0,
      longValue = 1,
      floatValue = 2,
      stringValue = 3,
    };

    void intValue(int32_t value) { value_.emplace<0>(value); }
    void longValue(int64_t value) { value_.emplace<1>(value); }
    void floatValue(float value) { value_.emplace<2>(value); }
    void stringValue(const ::android::hardware::hidl_string& value) { value_.emplace<3>(value); }

    int32_t intValue() const { return Get<0>(hidl_discriminator::intValue); }
    int64_t longValue() const { return Get<1>(hidl_discriminator::longValue); }
    float floatValue() const { return Get<2>(hidl_discriminator::floatValue); }
    const ::android::hardware::hidl_string& stringValue() const {
      return Get<3>(hidl_discriminator::stringValue);
    }

    hidl_discriminator getDiscriminator() const {
      return static_cast<hidl_discriminator>(value_.index());
    }

    bool operator==(const Value& o) const { return value_ == o.value_; }
    bool operator!=(const Value& o) const { return !(*this == o); }

   private:
    template <size_t kIndex>
    const std::variant_alternative_t<kIndex, Storage>& Get(
        hidl_discriminator wanted) const {
      const auto* held = std::get_if<kIndex>(&value_);
      CHECK(held != nullptr) << "VendorAtom::Value holds discriminator "
                             << static_cast<int>(getDiscriminator()) << ", not "
                             << static_cast<int>(wanted);
      return *held;
    }

    Storage value_;
  };

  ::android::hardware::hidl_string reverseDomainName;
  int32_t atomId = 0;
  ::android::hardware::hidl_vec<Value> values;

  bool operator==(const VendorAtom& o) const {
    return reverseDomainName == o.reverseDomainName && atomId == o.atomId && values == o.values;
  }
  bool operator!=(const VendorAtom& o) const { return !(*this == o); }
};

std::string toString(const VendorAtom::Value& value);
std::string toString(const VendorAtom& atom);
inline std::ostream& operator<<(std::ostream& os, const VendorAtom& atom) { return os << toString(atom); }

}  // namespace V1_0
}  // namespace stats
}  // namespace frameworks
}  // namespace android
