#pragma once

// Test control surface of the host solver library "libcandrel.so" (exported by it).

#include <cstddef>

namespace host {
namespace candrel {

// Calls of Autocalibrate since the last reset, and the match byte count of the last one.
int CallCount();
size_t LastMatchBytes();
void ResetCounters();

}  // namespace candrel
}  // namespace host
