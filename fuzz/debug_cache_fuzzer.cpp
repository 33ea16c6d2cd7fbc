// The debug store's enrollment cache on disk: its state file and two cached entries, read back
// as the debug command does. The first two bytes give the lengths of the state file and the
// first entry; the second entry is the rest.

#include <sys/stat.h>

#include <algorithm>

#include "biometrics/face/debug/debug_entry_buffer.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzz::QuietLog(), fuzz::QuietProtobufLog(), true);
  (void)quiet;
  if (size < 2) return 0;
  const std::string cache = fuzz::ScratchDir() + "/debug_cache";
  mkdir(cache.c_str(), 0700);
  size_t at = 2;
  const size_t state_length = std::min<size_t>(data[0], size - at);
  fuzz::WriteFile(cache + "/state_enroll.pb", data + at, state_length);
  at += state_length;
  const size_t first_length = std::min<size_t>(data[1], size - at);
  fuzz::WriteFile(cache + "/enroll_0.pb", data + at, first_length);
  at += first_length;
  fuzz::WriteFile(cache + "/enroll_1.pb", data + at, size - at);
  ::android::biometrics::face::DebugEntryBuffer buffer;
  buffer.Initialize(fuzz::ScratchDir(), 4, 0);
  buffer.GetDiskCache(4, true);
  buffer.GetDiskCache(4, false);
  return 0;
}
