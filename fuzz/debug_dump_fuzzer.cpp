// The co-processor's debug dump, as the driver hands it over, through the client's dump parser at
// both debug levels.

#include "coprocessor/nimbra_authenticator_impl.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzz::QuietLog(), true);
  (void)quiet;
  using nimbra::NimbraAuthenticator;
  for (auto level : {NimbraAuthenticator::kDebugDefault, NimbraAuthenticator::kDebugFull}) {
    ::android::biometrics::face::PelorinDebugEntry entry;
    nimbra::NimbraAuthenticatorImpl::ParseDebugDump(data, size, level, &entry);
    // The entry goes to the debug store as it is: it must serialise.
    std::string bytes;
    entry.SerializeToString(&bytes);
  }
  return 0;
}
