/*
 * Connects callers of IBiometricsFace to a registered service and turns the interface's types into
 * text. The lookups hand the proxy class to GetServiceAs; the proxy's methods pass a lambda to
 * Call, which runs it with the service's interface pointer. Methods that answer by return value
 * hand back what Call gives. Methods that answer through a result callback give the service a
 * ResultSlot's callback instead of the caller's, and Deliver then brings the outcome of the call
 * and the caller's callback together, so that the latter runs on the caller's thread.
 */
#include <android/hardware/biometrics/face/1.0/IBiometricsFace.h>

#include <android-base/logging.h>
#include <hidl/HostTransport.h>
#include <hidl/ResultSlot.h>

#include <optional>

namespace android {
namespace hardware {
namespace biometrics {
namespace face {
namespace V1_0 {

namespace {

using ::android::hardware::hal_internal::ResultSlot;

// Arguments are captured by reference and not copied into the lambdas, so a lambda must not be
// used after its method has returned; Call has to be finished with it by then.
class BiometricsFaceProxy : public details::HidlProxy<IBiometricsFace> {
 public:
  using HidlProxy::HidlProxy;

  // The callback is handed over as it is: the service calls it directly.
  Return<void> setCallback(const sp<IBiometricsFaceClientCallback>& clientCallback,
                           setCallback_cb _hidl_cb) override {
    // Declared outside the lambda because the slot must outlive the service's use of
    // slot.Callback() and still hold the answer for Deliver. The Call expression is an argument of
    // Deliver, so it is evaluated before Deliver starts.
    ResultSlot<OptionalUint64> slot("setCallback");
    return slot.Deliver(Call<void>([&](IBiometricsFace* s) {
                          return s->setCallback(clientCallback, slot.Callback());
                        }),
                        _hidl_cb);
  }
  // No slot is needed where the answer is the return value: Return<Status> carries either the
  // service's Status or a transport failure, and a caller has to tell the two apart.
  Return<Status> setActiveUser(int32_t userId, const hidl_string& storePath) override {
    return Call<Status>([&](IBiometricsFace* s) { return s->setActiveUser(userId, storePath); });
  }
  Return<void> generateChallenge(uint32_t challengeTimeoutSec,
                                 generateChallenge_cb _hidl_cb) override {
    // The name given to the slot appears in the check failure when a service returns without
    // answering, as in "generateChallenge: result callback not called", so it should match the
    // method.
    ResultSlot<OptionalUint64> slot("generateChallenge");
    return slot.Deliver(Call<void>([&](IBiometricsFace* s) {
                          return s->generateChallenge(challengeTimeoutSec, slot.Callback());
                        }),
                        _hidl_cb);
  }
  Return<Status> enroll(const hidl_vec<uint8_t>& hat, uint32_t timeoutSec,
                        const hidl_vec<Feature>& disabledFeatures) override {
    return Call<Status>(
        [&](IBiometricsFace* s) { return s->enroll(hat, timeoutSec, disabledFeatures); });
  }
  Return<Status> revokeChallenge() override {
    return Call<Status>([&](IBiometricsFace* s) { return s->revokeChallenge(); });
  }
  Return<Status> setFeature(Feature feature, bool enabled, const hidl_vec<uint8_t>& hat,
                            uint32_t faceId) override {
    return Call<Status>(
        [&](IBiometricsFace* s) { return s->setFeature(feature, enabled, hat, faceId); });
  }
  Return<void> getFeature(Feature feature, uint32_t faceId, getFeature_cb _hidl_cb) override {
    // The slot's type follows the callback's argument: OptionalBool here, OptionalUint64 in the
    // other three methods with a result callback.
    ResultSlot<OptionalBool> slot("getFeature");
    return slot.Deliver(Call<void>([&](IBiometricsFace* s) {
                          return s->getFeature(feature, faceId, slot.Callback());
                        }),
                        _hidl_cb);
  }
  Return<void> getAuthenticatorId(getAuthenticatorId_cb _hidl_cb) override {
    ResultSlot<OptionalUint64> slot("getAuthenticatorId");
    return slot.Deliver(
        Call<void>([&](IBiometricsFace* s) { return s->getAuthenticatorId(slot.Callback()); }),
        _hidl_cb);
  }
  Return<Status> cancel() override {
    return Call<Status>([](IBiometricsFace* s) { return s->cancel(); });
  }
  Return<Status> enumerate() override {
    return Call<Status>([](IBiometricsFace* s) { return s->enumerate(); });
  }
  Return<Status> remove(uint32_t faceId) override {
    return Call<Status>([&](IBiometricsFace* s) { return s->remove(faceId); });
  }
  Return<Status> authenticate(uint64_t operationId) override {
    return Call<Status>([&](IBiometricsFace* s) { return s->authenticate(operationId); });
  }
  Return<Status> userActivity() override {
    return Call<Status>([](IBiometricsFace* s) { return s->userActivity(); });
  }
  Return<Status> resetLockout(const hidl_vec<uint8_t>& hat) override {
    return Call<Status>([&](IBiometricsFace* s) { return s->resetLockout(hat); });
  }
};

}  // namespace

// Differs from getService only in the false passed to GetServiceAs.
sp<IBiometricsFace> IBiometricsFace::tryGetService(const std::string& serviceName, bool getStub) {
  return details::GetServiceAs<IBiometricsFace, BiometricsFaceProxy>(serviceName, false, getStub);
}

sp<IBiometricsFace> IBiometricsFace::getService(const std::string& serviceName, bool getStub) {
  return details::GetServiceAs<IBiometricsFace, BiometricsFaceProxy>(serviceName, true, getStub);
}

status_t IBiometricsFace::registerAsService(const std::string& serviceName) {
  return details::RegisterService(descriptor, serviceName, this);
}

// The switch has no default, so a compiler with -Wswitch can report an enumerator left out here. A
// number without an enumerator falls through to its decimal form instead of failing, which keeps
// values unknown to this code printable.
std::string toString(Status value) {
  switch (value) {
    case Status::OK: return "OK";
    case Status::ILLEGAL_ARGUMENT: return "ILLEGAL_ARGUMENT";
    case Status::OPERATION_NOT_SUPPORTED: return "OPERATION_NOT_SUPPORTED";
    case Status::INTERNAL_ERROR: return "INTERNAL_ERROR";
    case Status::NOT_ENROLLED: return "NOT_ENROLLED";
  }
  return std::to_string(static_cast<uint32_t>(value));
}

std::string toString(Feature value) {
  switch (value) {
    case Feature::REQUIRE_ATTENTION: return "REQUIRE_ATTENTION";
    case Feature::REQUIRE_DIVERSITY: return "REQUIRE_DIVERSITY";
  }
  return std::to_string(static_cast<uint32_t>(value));
}

std::string toString(FaceError value) {
  switch (value) {
    case FaceError::HW_UNAVAILABLE: return "HW_UNAVAILABLE";
    case FaceError::UNABLE_TO_PROCESS: return "UNABLE_TO_PROCESS";
    case FaceError::TIMEOUT: return "TIMEOUT";
    case FaceError::NO_SPACE: return "NO_SPACE";
    case FaceError::CANCELED: return "CANCELED";
    case FaceError::UNABLE_TO_REMOVE: return "UNABLE_TO_REMOVE";
    case FaceError::LOCKOUT: return "LOCKOUT";
    case FaceError::VENDOR: return "VENDOR";
    case FaceError::LOCKOUT_PERMANENT: return "LOCKOUT_PERMANENT";
  }
  // Cast to a signed type because FaceError has one: an unknown -1 prints as "-1", where an
  // unsigned cast would give 4294967295.
  return std::to_string(static_cast<int32_t>(value));
}

std::string toString(FaceAcquiredInfo value) {
  switch (value) {
    case FaceAcquiredInfo::GOOD: return "GOOD";
    case FaceAcquiredInfo::INSUFFICIENT: return "INSUFFICIENT";
    case FaceAcquiredInfo::TOO_BRIGHT: return "TOO_BRIGHT";
    case FaceAcquiredInfo::TOO_DARK: return "TOO_DARK";
    case FaceAcquiredInfo::TOO_CLOSE: return "TOO_CLOSE";
    case FaceAcquiredInfo::TOO_FAR: return "TOO_FAR";
    case FaceAcquiredInfo::FACE_TOO_HIGH: return "FACE_TOO_HIGH";
    case FaceAcquiredInfo::FACE_TOO_LOW: return "FACE_TOO_LOW";
    case FaceAcquiredInfo::FACE_TOO_RIGHT: return "FACE_TOO_RIGHT";
    case FaceAcquiredInfo::FACE_TOO_LEFT: return "FACE_TOO_LEFT";
    case FaceAcquiredInfo::POOR_GAZE: return "POOR_GAZE";
    case FaceAcquiredInfo::NOT_DETECTED: return "NOT_DETECTED";
    case FaceAcquiredInfo::TOO_MUCH_MOTION: return "TOO_MUCH_MOTION";
    case FaceAcquiredInfo::RECALIBRATE: return "RECALIBRATE";
    case FaceAcquiredInfo::TOO_DIFFERENT: return "TOO_DIFFERENT";
    case FaceAcquiredInfo::TOO_SIMILAR: return "TOO_SIMILAR";
    case FaceAcquiredInfo::PAN_TOO_EXTREME: return "PAN_TOO_EXTREME";
    case FaceAcquiredInfo::TILT_TOO_EXTREME: return "TILT_TOO_EXTREME";
    case FaceAcquiredInfo::ROLL_TOO_EXTREME: return "ROLL_TOO_EXTREME";
    case FaceAcquiredInfo::FACE_OBSCURED: return "FACE_OBSCURED";
    case FaceAcquiredInfo::START: return "START";
    case FaceAcquiredInfo::SENSOR_DIRTY: return "SENSOR_DIRTY";
    case FaceAcquiredInfo::VENDOR: return "VENDOR";
  }
  // Values past VENDOR, which is 22, print as numbers: 23 gives "23".
  return std::to_string(static_cast<int32_t>(value));
}

// {Status::OK, 42} gives "{.status = OK, .value = 42}". The value is printed whatever the status
// is, so read the status first.
std::string toString(const OptionalUint64& value) {
  return "{.status = " + toString(value.status) + ", .value = " + std::to_string(value.value) + "}";
}

std::string toString(const OptionalBool& value) {
  // The parentheses around the choice are needed, as + binds tighter than ?: and would otherwise
  // become part of the condition.
  return "{.status = " + toString(value.status) + ", .value = " + (value.value ? "true" : "false") +
         "}";
}

}  // namespace V1_0
}  // namespace face
}  // namespace biometrics
}  // namespace hardware
}  // namespace android
