#pragma once

// The Arm generic timer's frequency register (CNTFRQ_EL0): the ticks per second of the counter
// that timestamps sensor events. On the host the simulated sensor core sets its value.

#include <cstdint>

namespace host {
uint64_t GenericTimerFrequency();
void SetGenericTimerFrequency(uint64_t hz);
}  // namespace host

inline uint64_t ReadCntfrqEl0() {
#if defined(__aarch64__)
  uint64_t value;
  asm volatile("mrs %0, cntfrq_el0" : "=r"(value));
  return value;
#else
  return host::GenericTimerFrequency();
#endif
}
