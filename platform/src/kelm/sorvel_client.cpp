// The chip client library on the host: the daemon registry and the proxy client over it.

#include <host/orbeckd.h>
#include <kelm/sorvel_client.h>

#include <mutex>
#include <utility>

namespace host {
namespace orbeckd {

namespace {
std::mutex g_mutex;
// The pointer lives on the heap and is never deleted, so it stays usable while other static
// objects are destroyed. Callers must hold g_mutex.
std::shared_ptr<ChipDaemon>& Daemon() {
  static std::shared_ptr<ChipDaemon>* daemon = new std::shared_ptr<ChipDaemon>();
  return *daemon;
}
}  // namespace

// Passing null unregisters the daemon. Clients that are already open keep their own reference to
// the earlier one.
void SetDaemon(std::shared_ptr<ChipDaemon> daemon) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Daemon() = std::move(daemon);
}

// Returns a copy of the shared pointer, so the daemon stays alive for the caller after the lock is
// released.
std::shared_ptr<ChipDaemon> GetDaemon() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return Daemon();
}

}  // namespace orbeckd
}  // namespace host

namespace kelm {

std::string StatusCodeString(uint32_t status) {
  switch (status) {
    case kAppSuccess: return "APP_SUCCESS";
    case kAppErrorBogusArgs: return "APP_ERROR_BOGUS_ARGS";
    case kAppErrorInternal: return "APP_ERROR_INTERNAL";
    case kAppErrorTooMuch: return "APP_ERROR_TOO_MUCH";
    case kAppErrorIo: return "APP_ERROR_IO";
    case kAppErrorRpc: return "APP_ERROR_RPC";
    case kAppErrorChecksum: return "APP_ERROR_CHECKSUM";
    case kAppErrorBusy: return "APP_ERROR_BUSY";
    case kAppErrorTimeout: return "APP_ERROR_TIMEOUT";
    case kAppErrorNotReady: return "APP_ERROR_NOT_READY";
    case kAppErrorLinkDown: return "APP_ERROR_LINK_DOWN";
    case kAppErrorNoSuchApp: return "APP_ERROR_NO_SUCH_APP";
    case kAppErrorNotAllowed: return "APP_ERROR_NOT_ALLOWED";
    case kAppErrorBadSignature: return "APP_ERROR_BAD_SIGNATURE";
    case kAppErrorLocked: return "APP_ERROR_LOCKED";
    default: break;
  }
  return "unknown status " + std::to_string(status);
}

OrbeckdProxyClient::OrbeckdProxyClient() = default;
OrbeckdProxyClient::~OrbeckdProxyClient() = default;

// Keeps a daemon it already holds; call Close first to pick up a newly registered one. With none
// registered the client stays closed, which only IsOpen reveals.
void OrbeckdProxyClient::Open() {
  if (daemon_ == nullptr) daemon_ = host::orbeckd::GetDaemon();
}

void OrbeckdProxyClient::Close() { daemon_.reset(); }

bool OrbeckdProxyClient::IsOpen() { return daemon_ != nullptr; }

// Response is written only on success; every error return leaves it untouched.
uint32_t OrbeckdProxyClient::CallApp(uint32_t app_id, uint16_t param,
                                     const std::vector<uint8_t>& request,
                                     std::vector<uint8_t>* response) {
  if (daemon_ == nullptr) return kAppErrorLinkDown;
  if (response == nullptr) return kAppErrorBogusArgs;
  std::vector<uint8_t> reply;
  const uint32_t status = daemon_->Call(app_id, param, request, &reply);
  if (status != kAppSuccess) return status;
  // The caller sets the limit by reserving, not by resizing: after reserve(4096) a reply of 4096
  // bytes fits, while an empty vector with no reserve accepts only an empty reply.
  if (reply.size() > response->capacity()) return kAppErrorTooMuch;
  response->assign(reply.begin(), reply.end());
  return kAppSuccess;
}

}  // namespace kelm
