#pragma once

// Keymaster 4 support library: builds key parameter lists in the order the calls are made.

#include <android/hardware/keymaster/4.0/types.h>
#include <hidl/HidlSupport.h>
#include <keymasterV4_0/keymaster_tags.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace android {
namespace hardware {
namespace keymaster {
namespace V4_0 {

class AuthorizationSetBuilder {
 public:
  // A boolean tag, set to true.
  AuthorizationSetBuilder& Authorization(Tag tag) {
    KeyParameter p;
    p.tag = tag;
    p.f.boolValue = true;
    params_.push_back(std::move(p));
    return *this;
  }
  // A bytes tag.
  AuthorizationSetBuilder& Authorization(Tag tag, const uint8_t* data, size_t size) {
    KeyParameter p;
    p.tag = tag;
    p.blob = std::vector<uint8_t>(data, data + size);
    params_.push_back(std::move(p));
    return *this;
  }
  // An unsigned integer tag (UINT or ULONG).
  AuthorizationSetBuilder& Authorization(Tag tag, uint64_t value) {
    KeyParameter p;
    p.tag = tag;
    if (typeFromTag(tag) == TagType::ULONG || typeFromTag(tag) == TagType::ULONG_REP) {
      p.f.longInteger = value;
    } else {
      p.f.integer = static_cast<uint32_t>(value);
    }
    params_.push_back(std::move(p));
    return *this;
  }

  // An RSA key of `key_size` bits with `public_exponent`, for signing and verifying.
  AuthorizationSetBuilder& RsaSigningKey(uint32_t key_size, uint64_t public_exponent) {
    KeyParameter algorithm;
    algorithm.tag = TAG_ALGORITHM;
    algorithm.f.algorithm = Algorithm::RSA;
    params_.push_back(std::move(algorithm));
    Authorization(TAG_KEY_SIZE, key_size);
    Authorization(TAG_RSA_PUBLIC_EXPONENT, public_exponent);
    for (KeyPurpose purpose : {KeyPurpose::SIGN, KeyPurpose::VERIFY}) {
      KeyParameter p;
      p.tag = TAG_PURPOSE;
      p.f.purpose = purpose;
      params_.push_back(std::move(p));
    }
    return *this;
  }
  AuthorizationSetBuilder& Digest(V4_0::Digest digest) {
    KeyParameter p;
    p.tag = TAG_DIGEST;
    p.f.digest = digest;
    params_.push_back(std::move(p));
    return *this;
  }
  AuthorizationSetBuilder& Padding(PaddingMode padding) {
    KeyParameter p;
    p.tag = TAG_PADDING;
    p.f.paddingMode = padding;
    params_.push_back(std::move(p));
    return *this;
  }

  hidl_vec<KeyParameter> hidl_data() const { return hidl_vec<KeyParameter>(params_); }

 private:
  std::vector<KeyParameter> params_;
};

}  // namespace V4_0
}  // namespace keymaster
}  // namespace hardware
}  // namespace android
