// The chip application stubs: protobuf requests over the chip client's application call.

#include <sorvel/app/avb/avb.h>
#include <sorvel/app/keymaster/keymaster.h>

#include <openssl/crypto.h>

#include <google/protobuf/message_lite.h>

#include <string>
#include <vector>

namespace sorvel {
namespace app {

namespace {

// Room for the largest reply of either application.
constexpr size_t kMaxReplySize = 4096;

// A status other than kAppSuccess from the chip is returned unchanged and leaves response as it
// was. A null response skips parsing.
uint32_t Call(kelm::SorvelClientInterface& client, uint32_t app_id, uint16_t op,
              const google::protobuf::MessageLite& request,
              google::protobuf::MessageLite* response, bool wipe_request = false) {
  std::string serialized;
  if (!request.SerializeToString(&serialized)) return kelm::kAppErrorBogusArgs;
  std::vector<uint8_t> bytes(serialized.begin(), serialized.end());
  // The serialised request exists twice, in the string and in the vector, so each copy is cleansed
  // as soon as it has served its purpose.
  if (wipe_request) OPENSSL_cleanse(serialized.data(), serialized.size());
  std::vector<uint8_t> reply;
  // OrbeckdProxyClient::CallApp takes the vector's capacity as the reply limit, so without this
  // reserve even a one-byte reply would come back as kAppErrorTooMuch.
  reply.reserve(kMaxReplySize);
  const uint32_t status = client.CallApp(app_id, op, bytes, &reply);
  // Comes before the status check so that a failed call wipes the bytes too.
  if (wipe_request) OPENSSL_cleanse(bytes.data(), bytes.size());
  if (status != kelm::kAppSuccess) return status;
  if (response != nullptr &&
      !response->ParseFromArray(reply.data(), static_cast<int>(reply.size()))) {
    return kelm::kAppErrorRpc;
  }
  return kelm::kAppSuccess;
}

}  // namespace

namespace avb {

// AVB_OP(GetState) defines Avb::GetState over GetStateRequest and GetStateResponse and sends
// AvbOp::kGetState, so one name must fit all four.
#define AVB_OP(name)                                                                \
  uint32_t Avb::name(const name##Request& request, name##Response* response) {      \
    return Call(client_, kAvbAppId, static_cast<uint16_t>(AvbOp::k##name), request, \
                response);                                                          \
  }
AVB_OP(GetState)
AVB_OP(CarrierLock)
AVB_OP(CarrierLockTest)
AVB_OP(GetResetChallenge)
AVB_OP(ProductionResetTest)
AVB_OP(SetDeviceLock)
AVB_OP(SetProduction)
AVB_OP(Reset)
#undef AVB_OP

}  // namespace avb

namespace keymaster {

// The second argument becomes wipe_request, which is true only for ProvisionPresharedSecret.
#define KM_OP(name, wipe)                                                                   \
  uint32_t Keymaster::name(const name##Request& request, name##Response* response) {        \
    return Call(client_, kKeymasterAppId, static_cast<uint16_t>(KeymasterOp::k##name),      \
                request, response, wipe);                                                   \
  }
KM_OP(ProvisionDeviceIds, false)
KM_OP(ProvisionCertificates, false)
KM_OP(ProvisionPresharedSecret, true)
KM_OP(GetHmacSharingParameters, false)
KM_OP(ComputeSharedHmac, false)
#undef KM_OP

}  // namespace keymaster
}  // namespace app
}  // namespace sorvel
