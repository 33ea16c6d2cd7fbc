#pragma once

#include "pelorin_debug.pb.h"

#include <android/hardware/biometrics/face/1.0/types.h>

#include <string>
#include <vector>

#include "biometrics/face/debug/debug_entry_buffer.h"

namespace android {
namespace biometrics {
namespace face {

using ::android::hardware::biometrics::face::V1_0::FaceAcquiredInfo;

// The name of an acquired-info value in the service's log lines; vendor codes are "VENDOR_<n>"
// with n = value - 22.
std::string ToString(FaceAcquiredInfo info);

// What a writer did with one of its descriptors.
enum class DumpOutput {
  kNone,     // nothing of the entry was for it
  kWritten,  // all of it was taken
  kFailed,   // the write failed (logged); part of it may have been taken
};

struct IncidentOutput {
  DumpOutput text = DumpOutput::kNone;
  DumpOutput binary = DumpOutput::kNone;
};

// Writes one entry for the debug command: its debug data as protobuf text to `text_fd`, and, when
// `restricted`, its images as one restricted-image dump to `binary_fd`. Descriptors stay open.
// Failures are logged and the rest is still written.
IncidentOutput WriteIncidentD(PelorinDebugEntry entry, bool restricted, int text_fd,
                              int binary_fd);

// Writes the entries as one PelorinDebugEntrySet to `binary_fd` (nothing for an empty list),
// entry by entry, so that no copy of the list or of an entry is made. False when the write
// failed (logged).
bool WriteBramik(const std::vector<PelorinDebugEntry>& entries, int binary_fd);

// What a debug command asks of the stored entries.
struct DebugDumpOptions {
  bool skip_unlocks = false;
  bool skip_enrollments = false;
  bool restricted = false;     // "--restricted_image"; only with a binary descriptor
  bool bramik_format = false;  // "--bramik_format": entry sets on the binary descriptor
};

// The entries half of the debug command, after its options and descriptors were checked: takes
// the unlock entries from the ring (consumed only with two descriptors, that is when `binary_fd`
// is not -1) and the enrollment entries from the disk cache, and writes them in the mode the
// options choose. Consumed unlock entries of which nothing was delivered go back to the ring;
// see the definition for what counts as delivered.
void DumpDebugEntries(DebugEntryBuffer* buffer, const DebugDumpOptions& options, int text_fd,
                      int binary_fd);

}  // namespace face
}  // namespace biometrics
}  // namespace android
