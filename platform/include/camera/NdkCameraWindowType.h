#pragma once

// A vendor camera client names an output surface by the native handle of its window.

#include <cutils/native_handle.h>

typedef native_handle_t ACameraWindowType;
