#pragma once

// Trace sections of the stopwatches and debug records. Sections go to the always-enabled tag,
// so they appear in every system trace that is being recorded.

#include <cutils/trace.h>

#include <string>

namespace android {
namespace biometrics {
namespace face {
namespace internal {

inline bool IsAlwaysTagEnabled() {
  if (!atrace_is_ready.load(std::memory_order_acquire)) atrace_setup();
  return (atrace_enabled_tags & ATRACE_TAG_ALWAYS) != 0;
}

inline void BeginTraceSection(const std::string& name) {
  if (IsAlwaysTagEnabled()) atrace_begin_body(name.c_str());
}

inline void EndTraceSection() {
  if (IsAlwaysTagEnabled()) atrace_end_body();
}

}  // namespace internal
}  // namespace face
}  // namespace biometrics
}  // namespace android
