#pragma once

// File helpers shared by the driver steps and the firmware loader, and the text helper of the
// debug-data collection.

#include <android-base/unique_fd.h>

#include <string>
#include <string_view>

namespace nimbra {
namespace utils {

// Opens `path` with `flags` (no mode) into `fd`. A target that already holds a descriptor is left
// as it is and counts as success, so a repeated bring-up step does not leak the first descriptor.
bool OpenFile(std::string_view path, int flags, android::base::unique_fd* fd);

// Closes the descriptor and leaves -1 behind; false when nothing was open.
bool CloseFile(android::base::unique_fd* fd);

// `bytes` as valid UTF-8: well-formed sequences are kept, and every byte that starts none (a stray
// continuation byte, a truncated, overlong or surrogate sequence, a value above U+10FFFF) becomes
// U+FFFD. For names the firmware reports in text fields of the debug schema, which would otherwise
// carry bytes that readers of the text cannot decode.
std::string ValidUtf8(std::string_view bytes);

}  // namespace utils
}  // namespace nimbra
