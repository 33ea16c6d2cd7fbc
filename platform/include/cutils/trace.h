/*
 * Records named sections and integer values when their tag is enabled. The macros pass the
 * ATRACE_TAG in force where they are used to inline wrappers, which test it against a process-wide
 * mask and call the recording functions on a match. The first test also runs the setup.
 */
#pragma once

// Trace sections. On the host every section is recorded per thread so that tests can check
// that sections open and close on the same thread and balance out.

#include <atomic>
#include <cstdint>

#define ATRACE_TAG_NEVER 0
#define ATRACE_TAG_ALWAYS (1 << 0)
#define ATRACE_TAG_GRAPHICS (1 << 1)
#define ATRACE_TAG_CAMERA (1 << 10)
#define ATRACE_TAG_HAL (1 << 11)
// Needs the 64-bit constant: bit 63 does not fit in an int.
#define ATRACE_TAG_NOT_READY (1ULL << 63)

#ifndef ATRACE_TAG
// With a tag of 0 the mask test always fails, so a source file that wants its sections recorded
// defines ATRACE_TAG before including this header.
#define ATRACE_TAG ATRACE_TAG_NEVER
#endif

extern "C" {

extern std::atomic_bool atrace_is_ready;
extern uint64_t atrace_enabled_tags;

void atrace_setup();
void atrace_begin_body(const char* name);
void atrace_end_body();
void atrace_int_body(const char* name, int32_t value);

}  // extern "C"

static inline void atrace_init() {
  // The acquire load lets a thread that sees true also see what was written before the flag was
  // released, which matters because the mask is not atomic.
  if (!atrace_is_ready.load(std::memory_order_acquire)) atrace_setup();
}

static inline uint64_t atrace_get_enabled_tags() {
  atrace_init();
  return atrace_enabled_tags;
}

static inline bool atrace_is_tag_enabled(uint64_t tag) { return (atrace_get_enabled_tags() & tag) != 0; }

static inline void atrace_begin(uint64_t tag, const char* name) {
  if (atrace_is_tag_enabled(tag)) atrace_begin_body(name);
}

static inline void atrace_end(uint64_t tag) {
  if (atrace_is_tag_enabled(tag)) atrace_end_body();
}

static inline void atrace_int(uint64_t tag, const char* name, int32_t value) {
  if (atrace_is_tag_enabled(tag)) atrace_int_body(name, value);
}

#define ATRACE_ENABLED() atrace_is_tag_enabled(ATRACE_TAG)
#define ATRACE_BEGIN(name) atrace_begin(ATRACE_TAG, name)
#define ATRACE_END() atrace_end(ATRACE_TAG)
#define ATRACE_INT(name, value) atrace_int(ATRACE_TAG, name, value)

#ifdef __cplusplus
namespace android {
namespace host_trace_internal {
// Ties a section to a C++ scope, so early returns end it too. Copying is deleted because a copy
// would end the same section twice.
class ScopedTrace {
 public:
  ScopedTrace(uint64_t tag, const char* name) : tag_(tag) { atrace_begin(tag_, name); }
  ~ScopedTrace() { atrace_end(tag_); }
  ScopedTrace(const ScopedTrace&) = delete;
  ScopedTrace& operator=(const ScopedTrace&) = delete;

 private:
  uint64_t tag_;
};
}  // namespace host_trace_internal
}  // namespace android

#define ATRACE_NAME_CONCAT_(a, b) a##b
#define ATRACE_NAME_VAR_(line) ATRACE_NAME_CONCAT_(atrace_scoped_, line)
#define ATRACE_NAME(name) \
  ::android::host_trace_internal::ScopedTrace ATRACE_NAME_VAR_(__LINE__)(ATRACE_TAG, name)
#define ATRACE_CALL() ATRACE_NAME(__FUNCTION__)
#endif
