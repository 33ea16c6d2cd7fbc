#include <arch/generic_timer.h>

#include <atomic>

namespace host {

namespace {
// The usual frequency of the phone's always-on counter.
std::atomic<uint64_t> frequency{19'200'000};
}  // namespace

uint64_t GenericTimerFrequency() { return frequency.load(); }
void SetGenericTimerFrequency(uint64_t hz) { frequency.store(hz); }

}  // namespace host
