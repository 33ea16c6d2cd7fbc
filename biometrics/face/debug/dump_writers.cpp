// Writes stored debug entries to open descriptors in three forms: protobuf text, restricted-image
// dumps, and a stream that parses as one entry set. DumpDebugEntries drives the work: it reads
// unlock entries from the buffer and enrollment entries from the disk cache, then hands them to
// WriteIncidentD one by one or to WriteBramik as a list. Both writers log their own failures and
// return false. The driver acts on that result for unlock entries it consumed, returning them with
// the generation number that came with them.
#define LOG_TAG "BiometricsFace@1.0"

#include "biometrics/face/debug/dump_writers.h"

#include "restricted_image.pb.h"

#include <android-base/file.h>
#include <android-base/logging.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/wire_format_lite.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace android {
namespace biometrics {
namespace face {

namespace {

using ::android::service::restricted_image::RestrictedImageProto;
using ::android::service::restricted_image::RestrictedImageSetProto;
using ::android::service::restricted_image::RestrictedImagesDumpProto;
using ::google::protobuf::io::CodedOutputStream;
using ::google::protobuf::io::FileOutputStream;
using ::google::protobuf::internal::WireFormatLite;

constexpr int kMaxUnlockEntries = 100;
constexpr int kMaxSelectedEnrollments = 20;
constexpr int kMaxBramikEnrollments = 300;

// The stream remembers the errno of its own failed write, which later calls cannot overwrite as
// they can the global errno.
void LogBinaryFailure(const FileOutputStream& output) {
  LOG(ERROR) << "Debug: failed to dump state to BINARY fd: " << strerror(output.GetErrno());
}

// Moves the image's data into a PNG element of the set.
void AddImage(InputImage* image, const char* name, RestrictedImageSetProto* set) {
  RestrictedImageProto* element = set->add_images();
  element->set_mime_type("image/png");
  // The bytes are taken as they are, even when empty. The move leaves the source buffer
  // unspecified, so the caller clears that image field next.
  element->set_image_data(std::move(*image->mutable_buffer()));
  element->set_metadata(name);
}

}  // namespace

std::string ToString(FaceAcquiredInfo info) {
  // The position in this table is the enum value, so order matters. With 22 names, values 0 to 21
  // are looked up and 22 becomes "VENDOR_0"; the 22 subtracted below has to match the table's
  // length.
  static const char* const kNames[] = {
      "GOOD",           "INSUFFICIENT",     "TOO_BRIGHT",       "TOO_DARK",
      "TOO_CLOSE",      "TOO_FAR",          "FACE_TOO_HIGH",    "FACE_TOO_LOW",
      "FACE_TOO_RIGHT", "FACE_TOO_LEFT",    "POOR_GAZE",        "NOT_DETECTED",
      "TOO_MUCH_MOTION", "RECALIBRATE",     "TOO_DIFFERENT",    "TOO_SIMILAR",
      "PAN_TOO_EXTREME", "TILT_TOO_EXTREME", "ROLL_TOO_EXTREME", "FACE_OBSCURED",
      "START",          "SENSOR_DIRTY",
  };
  const int32_t value = static_cast<int32_t>(info);
  if (value >= 0 && value < static_cast<int32_t>(sizeof(kNames) / sizeof(kNames[0]))) {
    return kNames[value];
  }
  // In 64 bits: the smallest int would overflow.
  return "VENDOR_" + std::to_string(static_cast<int64_t>(value) - 22);
}

// Taken by value because the images are moved out of the entry on the way. A caller that needs the
// entry afterwards passes a copy.
bool WriteIncidentD(PelorinDebugEntry entry, bool restricted, int text_fd, int binary_fd) {
  bool ok = true;
  if (entry.has_debug_data()) {
    std::string text;
    google::protobuf::TextFormat::PrintToString(entry.debug_data(), &text);
    if (!android::base::WriteStringToFd(text, text_fd)) {
      LOG(ERROR) << "Debug: failed to dump state to ASCII fd";
      ok = false;
    }
  }
  if (!restricted || !entry.has_privacy_sensitive_data()) return ok;

  RestrictedImagesDumpProto dump;
  RestrictedImageSetProto* set = dump.add_image_sets();
  set->set_category("face");
  PrivacySensitiveData* data = entry.mutable_privacy_sensitive_data();
  if (data->has_dot_left()) {
    AddImage(data->mutable_dot_left(), "dot_left", set);
    // Clearing the field, not just emptying its buffer, removes the image message from the entry
    // that is serialized as metadata below.
    data->clear_dot_left();
  }
  if (data->has_dot_right()) {
    AddImage(data->mutable_dot_right(), "dot_right", set);
    data->clear_dot_right();
  }
  if (data->has_flood_left()) {
    AddImage(data->mutable_flood_left(), "flood_left", set);
    data->clear_flood_left();
  }
  if (data->has_flood_right()) {
    AddImage(data->mutable_flood_right(), "flood_right", set);
    data->clear_flood_right();
  }
  // Has to come after the images are moved out, so the metadata holds the remainder, such as debug
  // data and output buffers, without a second copy of the pictures.
  set->set_metadata(entry.SerializeAsString());

  // Dumps written in turn to one descriptor parse as a single message, because protobuf appends
  // the repeated image sets of concatenated messages.
  FileOutputStream output(binary_fd);
  const bool serialized = dump.SerializeToZeroCopyStream(&output);
  // A failed flush is as lost as a failed serialisation.
  if (!output.Flush() || !serialized) {
    LogBinaryFailure(output);
    ok = false;
  }
  return ok;
}

bool WriteBramik(const std::vector<PelorinDebugEntry>& entries, int binary_fd) {
  if (entries.empty()) return true;
  // An entry set is its entries as field 1, one after another: written entry by entry, the bytes
  // are those of the whole set, with one entry's worth of memory instead of a copy of the list.
  constexpr uint32_t kTag = WireFormatLite::MakeTag(PelorinDebugEntrySet::kDebugEntryFieldNumber,
                                                    WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
  std::string record;
  for (const PelorinDebugEntry& entry : entries) {
    // This call also caches the sizes that SerializeWithCachedSizesToArray relies on, so the entry
    // must not change between the two.
    const size_t size = entry.ByteSizeLong();
    if (size > static_cast<size_t>(INT_MAX)) {
      LOG(ERROR) << "Debug: failed to dump state to BINARY fd: " << strerror(EFBIG);
      return false;
    }
    // For a 300-byte entry the tag takes one byte and the length two, so the header is 3 bytes and
    // the record 303.
    const size_t header = CodedOutputStream::VarintSize32(kTag) +
                          CodedOutputStream::VarintSize32(static_cast<uint32_t>(size));
    // Never two record buffers at once: a larger entry replaces the buffer instead of growing it.
    if (record.capacity() < header + size) std::string().swap(record);
    record.resize(header + size);
    uint8_t* p = reinterpret_cast<uint8_t*>(record.data());
    p = CodedOutputStream::WriteVarint32ToArray(kTag, p);
    p = CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(size), p);
    entry.SerializeWithCachedSizesToArray(p);
    // Header and payload go out together. On failure, earlier records have already been written
    // and this one may be partly out.
    if (!android::base::WriteFully(binary_fd, record.data(), record.size())) {
      LOG(ERROR) << "Debug: failed to dump state to BINARY fd: " << strerror(errno);
      return false;
    }
  }
  return true;
}

void DumpDebugEntries(DebugEntryBuffer* buffer, const DebugDumpOptions& options, int text_fd,
                      int binary_fd) {
  const bool consume = binary_fd >= 0;
  const bool restricted = options.restricted && binary_fd >= 0;

  std::vector<PelorinDebugEntry> unlocks;
  // Stays 0 when unlocks are skipped, which is harmless: nothing can then be undelivered, so
  // PutBack is not reached.
  uint64_t generation = 0;
  if (!options.skip_unlocks) {
    unlocks = buffer->Get(kMaxUnlockEntries, consume, &generation);
    LOG(INFO) << "Debug: Queried unlocks: " << unlocks.size();
  }
  std::vector<PelorinDebugEntry> enrollments;
  if (!options.skip_enrollments) {
    // Entry sets take all attempts, kept or not, up to 300; the other modes take just the selected
    // ones, up to 20.
    enrollments = options.bramik_format
                      ? buffer->GetDiskCache(kMaxBramikEnrollments, false)
                      : buffer->GetDiskCache(kMaxSelectedEnrollments, true);
    LOG(INFO) << "Debug: Queried enrollments: " << enrollments.size();
  }
  if (unlocks.empty() && enrollments.empty()) {
    LOG(INFO) << "Debug: no debug entries";
    return;
  }

  // Consumed unlock entries exist nowhere else: those a failed write did not deliver go back.
  std::vector<PelorinDebugEntry> undelivered;
  if (options.bramik_format) {
    // The write comes first in the condition, so it runs whether or not entries were consumed.
    // After a failure the whole list goes back, including records that were already written.
    if (!WriteBramik(unlocks, binary_fd) && consume) undelivered = std::move(unlocks);
    WriteBramik(enrollments, binary_fd);
  } else {
    for (PelorinDebugEntry& entry : unlocks) {
      // Unconsumed entries are local copies and may be moved away. Consumed ones are passed as a
      // copy, since the writer strips images and a failed entry has to go back complete.
      if (!consume) {
        WriteIncidentD(std::move(entry), restricted, text_fd, binary_fd);
      } else if (!WriteIncidentD(entry, restricted, text_fd, binary_fd)) {
        undelivered.push_back(std::move(entry));
      }
    }
    for (PelorinDebugEntry& entry : enrollments) {
      WriteIncidentD(std::move(entry), restricted, text_fd, binary_fd);
    }
  }
  if (!undelivered.empty()) {
    LOG(ERROR) << "Debug: " << undelivered.size() << " unlock entries kept for the next dump";
    buffer->PutBack(std::move(undelivered), generation);
  }
  LOG(INFO) << "Debug: dump completed";
}

}  // namespace face
}  // namespace biometrics
}  // namespace android
