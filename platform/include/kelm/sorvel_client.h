#pragma once

// Client library of the security chip: the client interface, the client that reaches the chip
// through the chip's daemon, and the texts of the chip's status codes.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace host {
namespace orbeckd {
class ChipDaemon;
}  // namespace orbeckd
}  // namespace host

namespace kelm {

// Status of a chip call; 0 is success. Values from kAppSpecific on are the application's own.
enum StatusCode : uint32_t {
  kAppSuccess = 0,
  kAppErrorBogusArgs = 1,
  kAppErrorInternal = 2,
  kAppErrorTooMuch = 3,
  kAppErrorIo = 4,
  kAppErrorRpc = 5,
  kAppErrorChecksum = 6,
  kAppErrorBusy = 7,
  kAppErrorTimeout = 8,
  kAppErrorNotReady = 9,
  kAppErrorLinkDown = 10,
  kAppErrorNoSuchApp = 11,
  kAppSpecific = 0x100,
  kAppErrorNotAllowed = kAppSpecific + 1,
  kAppErrorBadSignature = kAppSpecific + 2,
  kAppErrorLocked = kAppSpecific + 3,
};

// The text of a status; unknown values read "unknown status <n>".
std::string StatusCodeString(uint32_t status);

class SorvelClientInterface {
 public:
  virtual ~SorvelClientInterface() = default;

  // True while the link to the chip is up.
  virtual bool IsOpen() = 0;

  // Sends `request` to application `app_id` with `param` (the application's operation). On
  // success (0) `*response` holds the reply, which may be at most response->capacity() bytes;
  // a longer reply fails with kAppErrorTooMuch.
  virtual uint32_t CallApp(uint32_t app_id, uint16_t param, const std::vector<uint8_t>& request,
                           std::vector<uint8_t>* response) = 0;
};

// Reaches the chip through its daemon. Open() connects once; without a running daemon the client
// stays closed.
class OrbeckdProxyClient : public SorvelClientInterface {
 public:
  OrbeckdProxyClient();
  ~OrbeckdProxyClient() override;
  OrbeckdProxyClient(const OrbeckdProxyClient&) = delete;
  OrbeckdProxyClient& operator=(const OrbeckdProxyClient&) = delete;

  void Open();
  void Close();

  bool IsOpen() override;
  uint32_t CallApp(uint32_t app_id, uint16_t param, const std::vector<uint8_t>& request,
                   std::vector<uint8_t>* response) override;

 private:
  std::shared_ptr<host::orbeckd::ChipDaemon> daemon_;
};

}  // namespace kelm
