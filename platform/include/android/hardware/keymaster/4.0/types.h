/*
 * Carries key parameters, tokens and error codes as plain values whose numbers are fixed by the
 * interface. The central path runs through KeyParameter: the top four bits of its tag give the
 * kind of value, and that kind decides whether the union or the blob is meaningful. Equality
 * follows the same path, so comparing tokens that hold parameter lists ends in the per-kind
 * comparison of each pair. Nothing here checks that a stored value fits its tag; whoever fills a
 * parameter must set both consistently.
 */
#pragma once

// Types of the keymaster interface android.hardware.keymaster@4.0, with the interface's numeric
// values. Only the parts the system uses are declared.

#include <hidl/HidlSupport.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

namespace android {
namespace hardware {
namespace keymaster {
namespace V4_0 {

// Milliseconds of a monotonic clock.
typedef uint64_t Timestamp;

// Zero is success and the errors are negative. The numbering has gaps, for example between -41 and
// -44 and between -72 and -100, so a raw value cast to this type may match no enumerator.
enum class ErrorCode : int32_t {
  OK = 0,
  ROOT_OF_TRUST_ALREADY_SET = -1,
  UNSUPPORTED_PURPOSE = -2,
  INCOMPATIBLE_PURPOSE = -3,
  UNSUPPORTED_ALGORITHM = -4,
  INCOMPATIBLE_ALGORITHM = -5,
  UNSUPPORTED_KEY_SIZE = -6,
  UNSUPPORTED_BLOCK_MODE = -7,
  INCOMPATIBLE_BLOCK_MODE = -8,
  UNSUPPORTED_MAC_LENGTH = -9,
  UNSUPPORTED_PADDING_MODE = -10,
  INCOMPATIBLE_PADDING_MODE = -11,
  UNSUPPORTED_DIGEST = -12,
  INCOMPATIBLE_DIGEST = -13,
  INVALID_EXPIRATION_TIME = -14,
  INVALID_USER_ID = -15,
  INVALID_AUTHORIZATION_TIMEOUT = -16,
  UNSUPPORTED_KEY_FORMAT = -17,
  INCOMPATIBLE_KEY_FORMAT = -18,
  UNSUPPORTED_KEY_ENCRYPTION_ALGORITHM = -19,
  UNSUPPORTED_KEY_VERIFICATION_ALGORITHM = -20,
  INVALID_INPUT_LENGTH = -21,
  KEY_EXPORT_OPTIONS_INVALID = -22,
  DELEGATION_NOT_ALLOWED = -23,
  KEY_NOT_YET_VALID = -24,
  KEY_EXPIRED = -25,
  KEY_USER_NOT_AUTHENTICATED = -26,
  OUTPUT_PARAMETER_NULL = -27,
  INVALID_OPERATION_HANDLE = -28,
  INSUFFICIENT_BUFFER_SPACE = -29,
  VERIFICATION_FAILED = -30,
  TOO_MANY_OPERATIONS = -31,
  UNEXPECTED_NULL_POINTER = -32,
  INVALID_KEY_BLOB = -33,
  IMPORTED_KEY_NOT_ENCRYPTED = -34,
  IMPORTED_KEY_DECRYPTION_FAILED = -35,
  IMPORTED_KEY_NOT_SIGNED = -36,
  IMPORTED_KEY_VERIFICATION_FAILED = -37,
  INVALID_ARGUMENT = -38,
  UNSUPPORTED_TAG = -39,
  INVALID_TAG = -40,
  MEMORY_ALLOCATION_FAILED = -41,
  IMPORT_PARAMETER_MISMATCH = -44,
  SECURE_HW_ACCESS_DENIED = -45,
  OPERATION_CANCELLED = -46,
  CONCURRENT_ACCESS_CONFLICT = -47,
  SECURE_HW_BUSY = -48,
  SECURE_HW_COMMUNICATION_FAILED = -49,
  UNSUPPORTED_EC_FIELD = -50,
  MISSING_NONCE = -51,
  INVALID_NONCE = -52,
  MISSING_MAC_LENGTH = -53,
  KEY_RATE_LIMIT_EXCEEDED = -54,
  CALLER_NONCE_PROHIBITED = -55,
  KEY_MAX_OPS_EXCEEDED = -56,
  INVALID_MAC_LENGTH = -57,
  MISSING_MIN_MAC_LENGTH = -58,
  UNSUPPORTED_MIN_MAC_LENGTH = -59,
  UNSUPPORTED_KDF = -60,
  UNSUPPORTED_EC_CURVE = -61,
  KEY_REQUIRES_UPGRADE = -62,
  ATTESTATION_CHALLENGE_MISSING = -63,
  KEYMASTER_NOT_CONFIGURED = -64,
  ATTESTATION_APPLICATION_ID_MISSING = -65,
  CANNOT_ATTEST_IDS = -66,
  ROLLBACK_RESISTANCE_UNAVAILABLE = -67,
  HARDWARE_TYPE_UNAVAILABLE = -68,
  PROOF_OF_PRESENCE_REQUIRED = -69,
  CONCURRENT_PROOF_OF_PRESENCE_REQUESTED = -70,
  NO_USER_CONFIRMATION = -71,
  DEVICE_LOCKED = -72,
  UNIMPLEMENTED = -100,
  VERSION_MISMATCH = -101,
  UNKNOWN_ERROR = -1000,
};

enum class SecurityLevel : uint32_t {
  SOFTWARE = 0,
  TRUSTED_ENVIRONMENT = 1,
  STRONGBOX = 2,
};

// Apart from NONE and ANY, each value is one bit, so types combine as a mask: PASSWORD and
// FINGERPRINT together are 1 | 2 = 3. ANY has all 32 bits set and thus overlaps every non-empty
// mask. A scoped enum has no built-in bit operators, so masks need casts to uint32_t.
enum class HardwareAuthenticatorType : uint32_t {
  NONE = 0u,
  PASSWORD = 1u << 0,
  FINGERPRINT = 1u << 1,
  ANY = 0xFFFFFFFFu,
};

// The high four bits of a Tag: the kind of value it carries.
enum class TagType : uint32_t {
  // The unsigned suffix matters from BIGNUM on: 8 << 28 is 0x80000000, which no longer fits a
  // signed 32-bit int.
  INVALID = 0u << 28,
  ENUM = 1u << 28,
  ENUM_REP = 2u << 28,
  UINT = 3u << 28,
  UINT_REP = 4u << 28,
  ULONG = 5u << 28,
  DATE = 6u << 28,
  BOOL = 7u << 28,
  BIGNUM = 8u << 28,
  BYTES = 9u << 28,
  ULONG_REP = 10u << 28,
};

// Each tag is its kind in the top four bits joined with a number below them. DIGEST is 0x20000000
// | 5 = 0x20000005. A parameter holds a single value, so several digests take several entries with
// this same tag.
enum class Tag : uint32_t {
  INVALID = static_cast<uint32_t>(TagType::INVALID) | 0,
  PURPOSE = static_cast<uint32_t>(TagType::ENUM_REP) | 1,
  ALGORITHM = static_cast<uint32_t>(TagType::ENUM) | 2,
  KEY_SIZE = static_cast<uint32_t>(TagType::UINT) | 3,
  DIGEST = static_cast<uint32_t>(TagType::ENUM_REP) | 5,
  PADDING = static_cast<uint32_t>(TagType::ENUM_REP) | 6,
  RSA_PUBLIC_EXPONENT = static_cast<uint32_t>(TagType::ULONG) | 200,
  INCLUDE_UNIQUE_ID = static_cast<uint32_t>(TagType::BOOL) | 202,
  NO_AUTH_REQUIRED = static_cast<uint32_t>(TagType::BOOL) | 503,
  ATTESTATION_CHALLENGE = static_cast<uint32_t>(TagType::BYTES) | 708,
  ATTESTATION_APPLICATION_ID = static_cast<uint32_t>(TagType::BYTES) | 709,
};

// Masks off the low 28 bits, leaving a value directly comparable with TagType.
// ATTESTATION_CHALLENGE is 0x900002C4 (708 is 0x2C4), which gives 0x90000000, BYTES. A tag whose
// top bits are 11 to 15 yields a value that matches no enumerator.
inline TagType typeFromTag(Tag tag) {
  return static_cast<TagType>(static_cast<uint32_t>(tag) & 0xF0000000u);
}

enum class Algorithm : uint32_t {
  RSA = 1,
  EC = 3,
  AES = 32,
  TRIPLE_DES = 33,
  HMAC = 128,
};

enum class KeyPurpose : uint32_t {
  ENCRYPT = 0,
  DECRYPT = 1,
  SIGN = 2,
  VERIFY = 3,
  WRAP_KEY = 5,
};

enum class Digest : uint32_t {
  NONE = 0,
  MD5 = 1,
  SHA1 = 2,
  SHA_2_224 = 3,
  SHA_2_256 = 4,
  SHA_2_384 = 5,
  SHA_2_512 = 6,
};

// Numbering starts at 1, so a zeroed parameter does not read as NONE here, whereas a zero Digest
// is NONE and a zero KeyPurpose is ENCRYPT.
enum class PaddingMode : uint32_t {
  NONE = 1,
  RSA_OAEP = 2,
  RSA_PSS = 3,
  RSA_PKCS1_1_5_ENCRYPT = 4,
  RSA_PKCS1_1_5_SIGN = 5,
  PKCS7 = 64,
};

// One key parameter: the tag says which member of `f` holds the value, or that `blob` does.
struct KeyParameter {
  // All members share offset 0 and the widest takes eight bytes. The enums and `integer` occupy
  // the first four, which is what lets equality compare them without knowing which member was
  // written.
  union IntegerParams {
    Algorithm algorithm;
    PaddingMode paddingMode;
    Digest digest;
    KeyPurpose purpose;
    HardwareAuthenticatorType hardwareAuthenticatorType;
    SecurityLevel hardwareType;
    bool boolValue;
    uint32_t integer;
    uint64_t longInteger;
    uint64_t dateTime;
  };

  // The whole union starts zeroed, so a value written through a narrow member reads back the
  // same through any member of that width.
  KeyParameter() { std::memset(&f, 0, sizeof(f)); }

  // The tag must be set along with the value: while it stays INVALID, equality ignores both `f`
  // and `blob`.
  Tag tag = Tag::INVALID;
  IntegerParams f;
  ::android::hardware::hidl_vec<uint8_t> blob;
};

// Equal tags and equal values of the kind the tag carries.
inline bool operator==(const KeyParameter& a, const KeyParameter& b) {
  // Past this check both sides have the same kind, so switching on one tag is enough.
  if (a.tag != b.tag) return false;
  auto same_bytes = [&](size_t size) { return std::memcmp(&a.f, &b.f, size) == 0; };
  switch (typeFromTag(a.tag)) {
    case TagType::ENUM:
    case TagType::ENUM_REP:
    case TagType::UINT:
    case TagType::UINT_REP:
      // Only the first four bytes count. Two KEY_SIZE parameters holding 2048 are equal even if
      // the remaining bytes of the union differ.
      return same_bytes(sizeof(uint32_t));
    case TagType::ULONG:
    case TagType::ULONG_REP:
    case TagType::DATE:
      return same_bytes(sizeof(uint64_t));
    case TagType::BOOL:
      return a.f.boolValue == b.f.boolValue;
    case TagType::BIGNUM:
    case TagType::BYTES:
      return a.blob == b.blob;
    case TagType::INVALID:
      return true;
  }
  // Reached when the tag's top bits name no known kind; such parameters compare unequal, even to
  // themselves.
  return false;
}
inline bool operator!=(const KeyParameter& a, const KeyParameter& b) { return !(a == b); }

struct KeyCharacteristics {
  ::android::hardware::hidl_vec<KeyParameter> softwareEnforced;
  ::android::hardware::hidl_vec<KeyParameter> hardwareEnforced;
};

struct HardwareAuthToken {
  uint64_t challenge = 0;
  uint64_t userId = 0;
  uint64_t authenticatorId = 0;
  HardwareAuthenticatorType authenticatorType = HardwareAuthenticatorType::NONE;
  Timestamp timestamp = 0;
  ::android::hardware::hidl_vec<uint8_t> mac;
};

// The mac takes part too, so tokens with identical fields but different mac bytes are unequal.
inline bool operator==(const HardwareAuthToken& a, const HardwareAuthToken& b) {
  return a.challenge == b.challenge && a.userId == b.userId &&
         a.authenticatorId == b.authenticatorId && a.authenticatorType == b.authenticatorType &&
         a.timestamp == b.timestamp && a.mac == b.mac;
}
inline bool operator!=(const HardwareAuthToken& a, const HardwareAuthToken& b) { return !(a == b); }

struct VerificationToken {
  uint64_t challenge = 0;
  Timestamp timestamp = 0;
  ::android::hardware::hidl_vec<KeyParameter> parametersVerified;
  // Starts at the lowest level, so a token that was never filled in does not claim a hardware
  // level.
  SecurityLevel securityLevel = SecurityLevel::SOFTWARE;
  ::android::hardware::hidl_vec<uint8_t> mac;
};

// The parameter lists are compared element by element, so the same parameters in another order
// make the tokens unequal.
inline bool operator==(const VerificationToken& a, const VerificationToken& b) {
  return a.challenge == b.challenge && a.timestamp == b.timestamp &&
         a.parametersVerified == b.parametersVerified && a.securityLevel == b.securityLevel &&
         a.mac == b.mac;
}
inline bool operator!=(const VerificationToken& a, const VerificationToken& b) { return !(a == b); }

// One keymaster's share of the HMAC key agreement.
struct HmacSharingParameters {
  ::android::hardware::hidl_vec<uint8_t> seed;  // empty or 32 bytes
  ::android::hardware::hidl_array<uint8_t, 32> nonce;
};

inline bool operator==(const HmacSharingParameters& a, const HmacSharingParameters& b) {
  return a.seed == b.seed && a.nonce == b.nonce;
}
inline bool operator!=(const HmacSharingParameters& a, const HmacSharingParameters& b) {
  return !(a == b);
}

// The enumerator's name; a value outside the enumeration as its signed decimal.
std::string toString(ErrorCode code);
std::string toString(SecurityLevel level);

// Scoped enums do not convert to integers implicitly, so streaming one needs an overload such as
// these.
std::ostream& operator<<(std::ostream& os, ErrorCode code);
std::ostream& operator<<(std::ostream& os, SecurityLevel level);
std::ostream& operator<<(std::ostream& os, const VerificationToken& token);
std::ostream& operator<<(std::ostream& os, const HardwareAuthToken& token);

}  // namespace V4_0
}  // namespace keymaster
}  // namespace hardware
}  // namespace android
