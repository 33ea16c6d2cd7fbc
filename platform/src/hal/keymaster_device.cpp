// The keymaster 4.0 interface on the in-process transport: its proxy, registration and lookup,
// and the text forms of its types.

#include <android/hardware/keymaster/4.0/IKeymasterDevice.h>

#include <hidl/HostTransport.h>

#include <hidl/ResultSlot.h>

#include <iomanip>
#include <sstream>

namespace android {
namespace hardware {
namespace keymaster {
namespace V4_0 {

namespace {

using hal_internal::ResultSlot;

// Stands in front of a keymaster service and forwards its methods. In each, the service gets the
// slot's callback instead of the caller's; Call runs the service method, and its status goes to
// Deliver together with the caller's callback. The slot's type arguments must match the parameters
// of that method's callback, in order, and its string names the method.
class KeymasterDeviceProxy : public details::HidlProxy<IKeymasterDevice> {
 public:
  using HidlProxy::HidlProxy;

  Return<void> getHardwareInfo(getHardwareInfo_cb _hidl_cb) override {
    // Declared before the call because the lambda borrows it by reference. Call, being an argument
    // of Deliver, finishes before Deliver starts.
    ResultSlot<SecurityLevel, hidl_string, hidl_string> slot("getHardwareInfo");
    return slot.Deliver(
        Call<void>([&](IKeymasterDevice* s) { return s->getHardwareInfo(slot.Callback()); }),
        _hidl_cb);
  }
  Return<void> getHmacSharingParameters(getHmacSharingParameters_cb _hidl_cb) override {
    ResultSlot<ErrorCode, HmacSharingParameters> slot("getHmacSharingParameters");
    return slot.Deliver(Call<void>([&](IKeymasterDevice* s) {
                          return s->getHmacSharingParameters(slot.Callback());
                        }),
                        _hidl_cb);
  }
  Return<void> computeSharedHmac(const hidl_vec<HmacSharingParameters>& params,
                                 computeSharedHmac_cb _hidl_cb) override {
    ResultSlot<ErrorCode, hidl_vec<uint8_t>> slot("computeSharedHmac");
    return slot.Deliver(Call<void>([&](IKeymasterDevice* s) {
                          return s->computeSharedHmac(params, slot.Callback());
                        }),
                        _hidl_cb);
  }
  // The proxy checks none of the arguments; judging them is left to the service, which reports an
  // ErrorCode next to the token.
  Return<void> verifyAuthorization(uint64_t challenge,
                                   const hidl_vec<KeyParameter>& parametersToVerify,
                                   const HardwareAuthToken& authToken,
                                   verifyAuthorization_cb _hidl_cb) override {
    ResultSlot<ErrorCode, VerificationToken> slot("verifyAuthorization");
    return slot.Deliver(Call<void>([&](IKeymasterDevice* s) {
                          return s->verifyAuthorization(challenge, parametersToVerify, authToken,
                                                        slot.Callback());
                        }),
                        _hidl_cb);
  }
  // The slot holds three results, because the callback takes a byte vector and the
  // KeyCharacteristics besides the error code. Leaving one out or swapping them would no longer
  // fit generateKey_cb.
  Return<void> generateKey(const hidl_vec<KeyParameter>& keyParams,
                           generateKey_cb _hidl_cb) override {
    ResultSlot<ErrorCode, hidl_vec<uint8_t>, KeyCharacteristics> slot("generateKey");
    return slot.Deliver(
        Call<void>([&](IKeymasterDevice* s) { return s->generateKey(keyParams, slot.Callback()); }),
        _hidl_cb);
  }
  // The result is the certificate chain, with one byte vector for each certificate.
  Return<void> attestKey(const hidl_vec<uint8_t>& keyToAttest,
                         const hidl_vec<KeyParameter>& attestParams,
                         attestKey_cb _hidl_cb) override {
    ResultSlot<ErrorCode, hidl_vec<hidl_vec<uint8_t>>> slot("attestKey");
    return slot.Deliver(Call<void>([&](IKeymasterDevice* s) {
                          return s->attestKey(keyToAttest, attestParams, slot.Callback());
                        }),
                        _hidl_cb);
  }
};

// Gives the enumerator's spelling, or null for a value that has none here; toString then falls
// back to the number. The strings are literals, so the pointer stays valid and nobody frees it.
const char* ErrorCodeName(ErrorCode code) {
  switch (code) {
// Takes the case label and its text from one token, so the two can't drift apart:
// KM_ERROR_NAME(INVALID_TAG) becomes the label ErrorCode::INVALID_TAG and the string
// "INVALID_TAG".
#define KM_ERROR_NAME(name) \
  case ErrorCode::name:     \
    return #name;
    // With no default label, a compiler that warns about unhandled enumerators can point out a
    // missing name. Listing two enumerators of equal value would not compile, since case labels
    // must differ.
    KM_ERROR_NAME(OK)
    KM_ERROR_NAME(ROOT_OF_TRUST_ALREADY_SET)
    KM_ERROR_NAME(UNSUPPORTED_PURPOSE)
    KM_ERROR_NAME(INCOMPATIBLE_PURPOSE)
    KM_ERROR_NAME(UNSUPPORTED_ALGORITHM)
    KM_ERROR_NAME(INCOMPATIBLE_ALGORITHM)
    KM_ERROR_NAME(UNSUPPORTED_KEY_SIZE)
    KM_ERROR_NAME(UNSUPPORTED_BLOCK_MODE)
    KM_ERROR_NAME(INCOMPATIBLE_BLOCK_MODE)
    KM_ERROR_NAME(UNSUPPORTED_MAC_LENGTH)
    KM_ERROR_NAME(UNSUPPORTED_PADDING_MODE)
    KM_ERROR_NAME(INCOMPATIBLE_PADDING_MODE)
    KM_ERROR_NAME(UNSUPPORTED_DIGEST)
    KM_ERROR_NAME(INCOMPATIBLE_DIGEST)
    KM_ERROR_NAME(INVALID_EXPIRATION_TIME)
    KM_ERROR_NAME(INVALID_USER_ID)
    KM_ERROR_NAME(INVALID_AUTHORIZATION_TIMEOUT)
    KM_ERROR_NAME(UNSUPPORTED_KEY_FORMAT)
    KM_ERROR_NAME(INCOMPATIBLE_KEY_FORMAT)
    KM_ERROR_NAME(UNSUPPORTED_KEY_ENCRYPTION_ALGORITHM)
    KM_ERROR_NAME(UNSUPPORTED_KEY_VERIFICATION_ALGORITHM)
    KM_ERROR_NAME(INVALID_INPUT_LENGTH)
    KM_ERROR_NAME(KEY_EXPORT_OPTIONS_INVALID)
    KM_ERROR_NAME(DELEGATION_NOT_ALLOWED)
    KM_ERROR_NAME(KEY_NOT_YET_VALID)
    KM_ERROR_NAME(KEY_EXPIRED)
    KM_ERROR_NAME(KEY_USER_NOT_AUTHENTICATED)
    KM_ERROR_NAME(OUTPUT_PARAMETER_NULL)
    KM_ERROR_NAME(INVALID_OPERATION_HANDLE)
    KM_ERROR_NAME(INSUFFICIENT_BUFFER_SPACE)
    KM_ERROR_NAME(VERIFICATION_FAILED)
    KM_ERROR_NAME(TOO_MANY_OPERATIONS)
    KM_ERROR_NAME(UNEXPECTED_NULL_POINTER)
    KM_ERROR_NAME(INVALID_KEY_BLOB)
    KM_ERROR_NAME(IMPORTED_KEY_NOT_ENCRYPTED)
    KM_ERROR_NAME(IMPORTED_KEY_DECRYPTION_FAILED)
    KM_ERROR_NAME(IMPORTED_KEY_NOT_SIGNED)
    KM_ERROR_NAME(IMPORTED_KEY_VERIFICATION_FAILED)
    KM_ERROR_NAME(INVALID_ARGUMENT)
    KM_ERROR_NAME(UNSUPPORTED_TAG)
    KM_ERROR_NAME(INVALID_TAG)
    KM_ERROR_NAME(MEMORY_ALLOCATION_FAILED)
    KM_ERROR_NAME(IMPORT_PARAMETER_MISMATCH)
    KM_ERROR_NAME(SECURE_HW_ACCESS_DENIED)
    KM_ERROR_NAME(OPERATION_CANCELLED)
    KM_ERROR_NAME(CONCURRENT_ACCESS_CONFLICT)
    KM_ERROR_NAME(SECURE_HW_BUSY)
    KM_ERROR_NAME(SECURE_HW_COMMUNICATION_FAILED)
    KM_ERROR_NAME(UNSUPPORTED_EC_FIELD)
    KM_ERROR_NAME(MISSING_NONCE)
    KM_ERROR_NAME(INVALID_NONCE)
    KM_ERROR_NAME(MISSING_MAC_LENGTH)
    KM_ERROR_NAME(KEY_RATE_LIMIT_EXCEEDED)
    KM_ERROR_NAME(CALLER_NONCE_PROHIBITED)
    KM_ERROR_NAME(KEY_MAX_OPS_EXCEEDED)
    KM_ERROR_NAME(INVALID_MAC_LENGTH)
    KM_ERROR_NAME(MISSING_MIN_MAC_LENGTH)
    KM_ERROR_NAME(UNSUPPORTED_MIN_MAC_LENGTH)
    KM_ERROR_NAME(UNSUPPORTED_KDF)
    KM_ERROR_NAME(UNSUPPORTED_EC_CURVE)
    KM_ERROR_NAME(KEY_REQUIRES_UPGRADE)
    KM_ERROR_NAME(ATTESTATION_CHALLENGE_MISSING)
    KM_ERROR_NAME(KEYMASTER_NOT_CONFIGURED)
    KM_ERROR_NAME(ATTESTATION_APPLICATION_ID_MISSING)
    KM_ERROR_NAME(CANNOT_ATTEST_IDS)
    KM_ERROR_NAME(ROLLBACK_RESISTANCE_UNAVAILABLE)
    KM_ERROR_NAME(HARDWARE_TYPE_UNAVAILABLE)
    KM_ERROR_NAME(PROOF_OF_PRESENCE_REQUIRED)
    KM_ERROR_NAME(CONCURRENT_PROOF_OF_PRESENCE_REQUESTED)
    KM_ERROR_NAME(NO_USER_CONFIRMATION)
    KM_ERROR_NAME(DEVICE_LOCKED)
    KM_ERROR_NAME(UNIMPLEMENTED)
    KM_ERROR_NAME(VERSION_MISMATCH)
    KM_ERROR_NAME(UNKNOWN_ERROR)
#undef KM_ERROR_NAME
  }
  return nullptr;
}

// Writes two hex digits for each byte, in brackets: 0x0a, 0xff gives [0aff], and no bytes give [].
void PrintBytes(std::ostream& os, const hidl_vec<uint8_t>& bytes) {
  // A stream of its own keeps std::hex and the fill character from sticking to the caller's
  // stream, where later numbers would come out in hex.
  std::ostringstream hex;
  hex << std::hex << std::setfill('0');
  // setw lasts for one output only, so it is set for each byte; without the cast a uint8_t would
  // print as a character.
  for (uint8_t byte : bytes) hex << std::setw(2) << static_cast<unsigned>(byte);
  os << "[" << hex.str() << "]";
}

}  // namespace

// A known code such as -38 gives INVALID_ARGUMENT; -42 has no name and gives the text -42.
std::string toString(ErrorCode code) {
  const char* name = ErrorCodeName(code);
  return name != nullptr ? name : std::to_string(static_cast<int32_t>(code));
}

std::string toString(SecurityLevel level) {
  switch (level) {
    case SecurityLevel::SOFTWARE: return "SOFTWARE";
    case SecurityLevel::TRUSTED_ENVIRONMENT: return "TRUSTED_ENVIRONMENT";
    case SecurityLevel::STRONGBOX: return "STRONGBOX";
  }
  // Values outside the enumerators print as an unsigned number, so the text still shows which
  // value came in.
  return std::to_string(static_cast<uint32_t>(level));
}

std::ostream& operator<<(std::ostream& os, ErrorCode code) { return os << toString(code); }
std::ostream& operator<<(std::ostream& os, SecurityLevel level) { return os << toString(level); }

// Shows only how many parameters were verified, not their contents. A token may read {challenge:
// 7, timestamp: 5, parametersVerified: 0, securityLevel: SOFTWARE, mac: []}.
std::ostream& operator<<(std::ostream& os, const VerificationToken& token) {
  os << "{challenge: " << token.challenge << ", timestamp: " << token.timestamp
     << ", parametersVerified: " << token.parametersVerified.size()
     << ", securityLevel: " << token.securityLevel << ", mac: ";
  PrintBytes(os, token.mac);
  return os << "}";
}

// The authenticator type prints as its number, not as a name; the mac goes through PrintBytes and
// comes out in hex.
std::ostream& operator<<(std::ostream& os, const HardwareAuthToken& token) {
  os << "{challenge: " << token.challenge << ", userId: " << token.userId
     << ", authenticatorId: " << token.authenticatorId
     << ", authenticatorType: " << static_cast<uint32_t>(token.authenticatorType)
     << ", timestamp: " << token.timestamp << ", mac: ";
  PrintBytes(os, token.mac);
  return os << "}";
}

// Doesn't wait for the service, so the result can be null and callers must check it, as
// enumerateAvailableDevices does.
sp<IKeymasterDevice> IKeymasterDevice::tryGetService(const std::string& serviceName,
                                                     bool getStub) {
  return details::GetServiceAs<IKeymasterDevice, KeymasterDeviceProxy>(serviceName,
                                                                        /*wait=*/false, getStub);
}

// Differs from tryGetService only in passing wait as true; use the other where a missing service
// is a normal case.
sp<IKeymasterDevice> IKeymasterDevice::getService(const std::string& serviceName, bool getStub) {
  return details::GetServiceAs<IKeymasterDevice, KeymasterDeviceProxy>(serviceName,
                                                                        /*wait=*/true, getStub);
}

// Registers this object under the interface descriptor together with the name.
// enumerateAvailableDevices relies on the descriptor part to find the instances.
status_t IKeymasterDevice::registerAsService(const std::string& serviceName) {
  return details::RegisterService(descriptor, serviceName, this);
}

}  // namespace V4_0
}  // namespace keymaster
}  // namespace hardware
}  // namespace android
