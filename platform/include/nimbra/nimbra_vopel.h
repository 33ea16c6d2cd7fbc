#pragma once

// The co-processor manager library (libnimbra-vopel): its entry point hands out the library's
// function table. Callers only need to know that the table is there.

#include <cstdint>

struct NimbraManagerFunctions {
  uint32_t version;
  // Binder service name of the manager the library fronts.
  const char* service_name;
};

// The library's function table; null when the library cannot serve (never on a working device).
const NimbraManagerFunctions* GetNimbraManagerFunctions();
