#pragma once

// What the debug benchmarks share: a debug store switched on with its disk cache, and an attempt's
// entry with a synthetic face's four raw frames, as the co-processor client hands it to the store.

#include <host/properties.h>

#include <cstdio>

#include "biometrics/face/debug/debug_entry_buffer.h"
#include "sim/nir_images/nir_images.h"

namespace benchmarks {

inline void EnableDebugStore() {
  host::SetSystemProperty("vendor.pelorin.debug_entries", "true");
  host::SetSystemProperty("persist.vendor.pelorin.use_disk_cache", "true");
}

// False (with a line on stderr naming `program`) when the frame set cannot be drawn.
inline bool RawAttemptEntry(const char* program,
                            android::biometrics::face::PelorinDebugEntry* entry) {
  host::NirScene scene;
  scene.identity = 7;
  host::NirImageSet images;
  if (!host::RenderNirImageSet(scene, &images)) {
    fprintf(stderr, "%s: cannot render the frame set\n", program);
    return false;
  }
  auto* data = entry->mutable_privacy_sensitive_data();
  data->mutable_flood_left()->set_buffer(images.flood_left.data(), images.flood_left.size());
  data->mutable_flood_right()->set_buffer(images.flood_right.data(), images.flood_right.size());
  data->mutable_dot_left()->set_buffer(images.dot_left.data(), images.dot_left.size());
  data->mutable_dot_right()->set_buffer(images.dot_right.data(), images.dot_right.size());
  return true;
}

}  // namespace benchmarks
