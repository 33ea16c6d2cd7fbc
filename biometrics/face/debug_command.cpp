// Turns the debug command's options and handle into two plain structs. Its only side effect is
// logging, under a tag that has to be defined before the logging header is included. The two
// functions share no state and can be called in either order.
#define LOG_TAG "BiometricsFace@1.0"

#include "biometrics/face/debug_command.h"

#include <android-base/logging.h>

#include <string>

namespace android {
namespace biometrics {
namespace face {

DebugCommand ParseDebugOptions(
    const ::android::hardware::hidl_vec<::android::hardware::hidl_string>& options) {
  DebugCommand command;
  // Flags are only ever set, so order and repeats do not matter, and "--enable" with "--disable"
  // leaves both true for the caller to resolve.
  for (const ::android::hardware::hidl_string& option : options) {
    const std::string text = option;
    if (text == "--enable") {
      LOG(INFO) << "Debug option: Enabling debugging";
      command.enable = true;
    } else if (text == "--disable") {
      LOG(INFO) << "Debug option: Disabling debugging";
      command.disable = true;
    } else if (text == "--restricted_image") {
      LOG(INFO) << "Debug option: Running in Restricted mode";
      command.dump.restricted = true;
    } else if (text == "--skip_enrollments") {
      LOG(INFO) << "Debug option: Skipping enrollments";
      command.dump.skip_enrollments = true;
    } else if (text == "--skip_unlocks") {
      LOG(INFO) << "Debug option: Skipping unlock";
      command.dump.skip_unlocks = true;
    } else if (text == "--bramik_format") {
      LOG(INFO) << "Debug option: Bramik format";
      command.dump.bramik_format = true;
    } else {
      LOG(ERROR) << "Debug: Unrecognized option: " << text;
    }
  }
  return command;
}

DebugDescriptors SelectDebugDescriptors(const native_handle_t& handle) {
  DebugDescriptors chosen;
  // The count is tested first, so data is not read past its descriptors. A bad second descriptor
  // does not fall back to text only: {5, -1} fails both branches.
  if (handle.numFds == 2 && handle.data[0] >= 0 && handle.data[1] >= 0) {
    chosen.valid = true;
    chosen.needs_consent = true;
    // Only the numbers are copied, so they are usable only while the handle's descriptors stay
    // open.
    chosen.text_fd = handle.data[0];
    chosen.binary_fd = handle.data[1];
  } else if (handle.numFds == 1 && handle.data[0] >= 0) {
    chosen.valid = true;
    chosen.text_fd = handle.data[0];
  } else {
    LOG(ERROR) << "Debug: invalid file descriptors";
  }
  return chosen;
}

}  // namespace face
}  // namespace biometrics
}  // namespace android
