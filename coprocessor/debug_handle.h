#pragma once

#include <cstdint>

namespace nimbra {

// The key of one attempt's debug data: the bring-up it belongs to and the attempt within it.
struct DebugHandle {
  uint32_t session_number = 0;
  uint32_t attempt_number = 0;
};

inline bool operator==(const DebugHandle& a, const DebugHandle& b) {
  return a.session_number == b.session_number && a.attempt_number == b.attempt_number;
}

}  // namespace nimbra
