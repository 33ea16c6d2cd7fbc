#pragma once

// The simulated TrustZone secure world behind the host "libQSEEComAPI.so", and its test control
// surface. Everything here is exported by that shared library, so a program that links it and
// code that opens it with dlopen see one secure world.
//
// Trusted applications start from an image in memory (the bytes of an image file): an 8-byte
// magic "HOSTTA\0\1", a uint32 of flags (bit 0: a 64-bit secure application), a uint32 name length
// and the name. An image that is truncated, padded, of another name or of an application this
// world does not know fails the start. The applications known from the start are "wexlomar" and
// "seccamdemo64" (which take no commands) and "autocal" (see autocal_app.h).
//
// The send calls follow the kernel's rules: the request and the response lie inside the handle's
// shared buffer, the descriptors of a modified command are ION buffers (0 marks an unused entry)
// whose addresses land inside the request, and every buffer is mapped for the application for the
// length of the command. One mutex serialises every call into the secure world.

#include <QSEEComAPI.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace host {
namespace trustzone {

// One entry of a modified command's descriptor table as the application sees it; `data` is null
// for an unused entry.
struct AppBuffer {
  int fd = -1;
  uint8_t* data = nullptr;
  size_t size = 0;
  bool secure = false;
};

class TrustedApp {
 public:
  virtual ~TrustedApp() = default;
  // One command. `request` is the application's copy of the request, with the buffer addresses
  // written in; `response` is the response area of the shared buffer. The result is what the
  // send call answers.
  virtual int Command(const uint8_t* request, size_t request_size, uint8_t* response,
                      size_t response_size, const AppBuffer* buffers, size_t buffer_count) = 0;
};

using AppFactory = std::function<std::unique_ptr<TrustedApp>()>;

// Makes `name` startable (a later registration replaces an earlier one); an instance is made at
// each load of the application.
void RegisterApp(const std::string& name, AppFactory factory);

std::vector<uint8_t> AppImage(const std::string& name, bool is_64bit);
bool WriteAppImage(const std::string& path, const std::string& name, bool is_64bit);

enum class Call {
  kStartApp,
  kShutdownApp,
  kSendCmd,  // every send call, modified or not
  kSetBandwidth,
  kGetAppInfo,
  kAppLoadQuery,
};

// The next call of that kind for application `app` (any application when empty) answers `result`
// and does nothing else; `skip` matching calls pass first. Faults queue in order.
void FailNextCall(Call call, int result, const std::string& app = "", int skip = 0);

// The secure world drops the application on its own: its handles go stale.
void UnloadApp(const std::string& name);

bool IsLoaded(const std::string& name);
// Successful starts and shutdowns of `name` since the last Reset.
int StartCount(const std::string& name);
int ShutdownCount(const std::string& name);
// Commands the application received since the last Reset.
int CommandCount(const std::string& name);
// The time the secure world spent on those commands (its buffers mapped, the application's
// work, the buffers unmapped), which a device spends in its secure world.
std::chrono::nanoseconds CommandTime(const std::string& name);
// The last bandwidth request of any handle of `name`: 1 high, 0 low, -1 none.
int Bandwidth(const std::string& name);
// Handles not shut down yet, stale ones included.
size_t OpenHandleCount();

// Drops every application, handle and fault and clears the counters.
void Reset();

}  // namespace trustzone
}  // namespace host
