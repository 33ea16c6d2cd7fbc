// "users.pb", the device-wide user store, as the service finds it at start-up: loaded and walked
// by the leaked-profile clean-up (which refuses every profile, so nothing is rewritten).

#include <cstdint>

#include "biometrics/face/enroll/global_user_store.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzz::QuietLog(), fuzz::QuietProtobufLog(), true);
  (void)quiet;
  const std::string& dir = fuzz::ScratchDir();
  fuzz::WriteFile(dir + "/users.pb", data, size);
  ::android::biometrics::face::GlobalUserStore store(dir);
  store.CleanupLeakedUsers([](int8_t) { return false; });
  return 0;
}
