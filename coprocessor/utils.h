#pragma once

// File helpers shared by the driver steps and the firmware loader.

#include <android-base/unique_fd.h>

#include <string_view>

namespace nimbra {
namespace utils {

// Opens `path` with `flags` (no mode) into `fd`. A target that already holds a descriptor is left
// as it is and counts as success, so a repeated bring-up step does not leak the first descriptor.
bool OpenFile(std::string_view path, int flags, android::base::unique_fd* fd);

// Closes the descriptor and leaves -1 behind; false when nothing was open.
bool CloseFile(android::base::unique_fd* fd);

}  // namespace utils
}  // namespace nimbra
