#pragma once

// Keymaster 4 support library: the tags the system uses, by the support library's names.

#include <android/hardware/keymaster/4.0/types.h>

namespace android {
namespace hardware {
namespace keymaster {
namespace V4_0 {

constexpr Tag TAG_PURPOSE = Tag::PURPOSE;
constexpr Tag TAG_ALGORITHM = Tag::ALGORITHM;
constexpr Tag TAG_KEY_SIZE = Tag::KEY_SIZE;
constexpr Tag TAG_DIGEST = Tag::DIGEST;
constexpr Tag TAG_PADDING = Tag::PADDING;
constexpr Tag TAG_RSA_PUBLIC_EXPONENT = Tag::RSA_PUBLIC_EXPONENT;
constexpr Tag TAG_INCLUDE_UNIQUE_ID = Tag::INCLUDE_UNIQUE_ID;
constexpr Tag TAG_NO_AUTH_REQUIRED = Tag::NO_AUTH_REQUIRED;
constexpr Tag TAG_ATTESTATION_CHALLENGE = Tag::ATTESTATION_CHALLENGE;
constexpr Tag TAG_ATTESTATION_APPLICATION_ID = Tag::ATTESTATION_APPLICATION_ID;

}  // namespace V4_0
}  // namespace keymaster
}  // namespace hardware
}  // namespace android
