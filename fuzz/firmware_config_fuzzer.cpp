// The firmware configuration file, through the loader's parser of its embedding-version entries.

#include <string>

#include "coprocessor/firmware_loader.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzz::QuietLog(), true);
  (void)quiet;
  const std::string config(reinterpret_cast<const char*>(data), size);
  const auto map = nimbra::pelorin::ParseConfigToEmbeddingVersionMap(config);
  for (const auto& entry : map) {
    // Keys are the single digit that starts an entry.
    if (entry.first < 0 || entry.first > 9) __builtin_trap();
  }
  return 0;
}
