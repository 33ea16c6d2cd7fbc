#pragma once

// Test control surface of the host trace recorder.

#include <cstdint>
#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

namespace host {
namespace trace {

struct Event {
  enum Kind { kBegin, kEnd, kInt } kind;
  pid_t thread_id;
  std::string name;  // empty for kEnd
  int32_t value;     // kInt only
};

// Sets the tags the "trace tool" enabled. The always-enabled tag stays on, as on the device.
void SetEnabledTags(uint64_t tags);
// Forgets every event and every thread's open sections; the next trace call sets up anew.
void Reset();

// How many of the newest events are kept.
inline constexpr size_t kMaxEvents = 1 << 16;
// The newest events (at most kMaxEvents).
std::vector<Event> Events();
// How many events are kept right now; a long run reaches kMaxEvents and stays there.
size_t EventCount();
// Names of the sections open on the calling thread, oldest first.
std::vector<std::string> OpenSections();
// Sections open on any thread.
size_t TotalOpenSections();
// Ends seen on a thread that had no open section of its own.
size_t UnmatchedEnds();

}  // namespace trace
}  // namespace host
