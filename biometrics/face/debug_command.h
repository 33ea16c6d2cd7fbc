#pragma once

// The debug command's arguments: its options and the descriptors of its handle, read the way
// IBiometricsFace::debug reads them before it touches the user or the debug store.

#include <cutils/native_handle.h>
#include <hidl/HidlSupport.h>

#include "biometrics/face/debug/dump_writers.h"

namespace android {
namespace biometrics {
namespace face {

// What the options ask for. Each option is compared as a whole string and logged; unknown
// options are logged as errors and ignored.
struct DebugCommand {
  bool enable = false;   // "--enable"
  bool disable = false;  // "--disable"; wins over "--enable"
  DebugDumpOptions dump;
};

DebugCommand ParseDebugOptions(
    const ::android::hardware::hidl_vec<::android::hardware::hidl_string>& options);

// Where a dump goes: two descriptors (text, then binary; needs the user's consent) or one (text
// only, never restricted). `valid` is false, and "Debug: invalid file descriptors" logged, for
// any other count or a negative descriptor.
struct DebugDescriptors {
  bool valid = false;
  bool needs_consent = false;
  int text_fd = -1;
  int binary_fd = -1;
};

DebugDescriptors SelectDebugDescriptors(const native_handle_t& handle);

}  // namespace face
}  // namespace biometrics
}  // namespace android
