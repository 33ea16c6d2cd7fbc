#define LOG_TAG "BiometricsFace@1.0"

#include "biometrics/face/debug/dump_writers.h"

#include "restricted_image.pb.h"

#include <android-base/file.h>
#include <android-base/logging.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/wire_format_lite.h>

#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

// The entry-set stream to a descriptor. Large fields (images, co-processor buffers) are written
// straight from the entries, the small parts between them gathered in a block, and both leave in
// large writevs: a copy of every byte through a buffer, or a write for every field, costs a file
// dump a quarter of its speed. A file takes a few megabytes at once best, a pipe (whose reader
// drains it meanwhile) about a megabyte. Aliased data must stay alive until Flush.
class GatheringFdOutputStream : public google::protobuf::io::ZeroCopyOutputStream {
 public:
  explicit GatheringFdOutputStream(int fd)
      : fd_(fd), flush_bytes_(IsFile(fd) ? 4 * 1024 * 1024 : 1024 * 1024),
        block_(std::make_unique<uint8_t[]>(kBlockSize)) {
    pieces_.reserve(kMaxPieces);
  }

  bool Next(void** data, int* size) override {
    if (failed_) return false;
    if (used_ == kBlockSize && !Flush()) return false;
    *data = block_.get() + used_;
    *size = static_cast<int>(kBlockSize - used_);
    used_ = kBlockSize;
    return true;
  }
  void BackUp(int count) override { used_ -= static_cast<size_t>(count); }
  int64_t ByteCount() const override {
    return static_cast<int64_t>(flushed_ + pending_ + (used_ - piece_start_));
  }
  bool AllowsAliasing() const override { return true; }
  bool WriteAliasedRaw(const void* data, int size) override {
    if (failed_) return false;
    ClosePiece();
    pieces_.push_back({const_cast<void*>(data), static_cast<size_t>(size)});
    pending_ += static_cast<size_t>(size);
    // Room for the piece of the block that may follow.
    if (pending_ >= flush_bytes_ || pieces_.size() + 2 > kMaxPieces) return Flush();
    return true;
  }

  // Writes everything gathered; false (with `error()`) when the descriptor refused.
  bool Flush() {
    if (failed_) return false;
    ClosePiece();
    size_t first = 0;
    while (true) {
      while (first < pieces_.size() && pieces_[first].iov_len == 0) ++first;
      if (first == pieces_.size()) break;
      const ssize_t n = writev(fd_, pieces_.data() + first,
                               static_cast<int>(std::min(pieces_.size() - first, kMaxPieces)));
      if (n < 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        failed_ = true;
        return false;
      }
      if (n == 0) {
        // Nothing taken of a non-empty write: no later try would do better.
        error_ = EIO;
        failed_ = true;
        return false;
      }
      // A short write leaves the rest of the current piece and the pieces after it.
      for (size_t left = static_cast<size_t>(n); left > 0;) {
        iovec& piece = pieces_[first];
        const size_t taken = std::min(left, piece.iov_len);
        piece.iov_base = static_cast<uint8_t*>(piece.iov_base) + taken;
        piece.iov_len -= taken;
        left -= taken;
        if (piece.iov_len == 0) ++first;
      }
    }
    flushed_ += pending_;
    pending_ = 0;
    pieces_.clear();
    used_ = piece_start_ = 0;
    return true;
  }
  int error() const { return error_; }

 private:
  static constexpr size_t kBlockSize = 64 * 1024;
  static constexpr size_t kMaxPieces = IOV_MAX;

  static bool IsFile(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  }

  // Ends the piece of the block written since the last aliased piece.
  void ClosePiece() {
    if (used_ == piece_start_) return;
    pieces_.push_back({block_.get() + piece_start_, used_ - piece_start_});
    pending_ += used_ - piece_start_;
    piece_start_ = used_;
  }

  const int fd_;
  const size_t flush_bytes_;  // gathered bytes that make a write
  std::unique_ptr<uint8_t[]> block_;
  size_t used_ = 0;         // bytes of the block handed out and not backed up
  size_t piece_start_ = 0;  // start of the block's piece not yet in `pieces_`
  std::vector<iovec> pieces_;
  size_t pending_ = 0;      // bytes in `pieces_`
  size_t flushed_ = 0;
  bool failed_ = false;
  int error_ = 0;
};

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

IncidentOutput WriteIncidentD(PelorinDebugEntry entry, bool restricted, int text_fd,
                              int binary_fd) {
  IncidentOutput result;
  if (entry.has_debug_data()) {
    std::string text;
    google::protobuf::TextFormat::PrintToString(entry.debug_data(), &text);
    result.text = DumpOutput::kWritten;
    if (!android::base::WriteStringToFd(text, text_fd)) {
      LOG(ERROR) << "Debug: failed to dump state to ASCII fd";
      result.text = DumpOutput::kFailed;
    }
  }
  if (!restricted || !entry.has_privacy_sensitive_data()) return result;

  RestrictedImagesDumpProto dump;
  RestrictedImageSetProto* set = dump.add_image_sets();
  set->set_category("face");
  PrivacySensitiveData* data = entry.mutable_privacy_sensitive_data();
  if (data->has_dot_left()) {
    AddImage(data->mutable_dot_left(), "dot_left", set);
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
  set->set_metadata(entry.SerializeAsString());

  FileOutputStream output(binary_fd);
  const bool serialized = dump.SerializeToZeroCopyStream(&output);
  // A failed flush is as lost as a failed serialisation.
  result.binary = DumpOutput::kWritten;
  if (!output.Flush() || !serialized) {
    LogBinaryFailure(output);
    result.binary = DumpOutput::kFailed;
  }
  return result;
}

bool WriteBramik(const std::vector<PelorinDebugEntry>& entries, int binary_fd) {
  if (entries.empty()) return true;
  // An entry set is its entries as field 1, one after another: written entry by entry, the bytes
  // are those of the whole set, without a copy of the list or of any entry.
  constexpr uint32_t kTag = WireFormatLite::MakeTag(PelorinDebugEntrySet::kDebugEntryFieldNumber,
                                                    WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
  GatheringFdOutputStream output(binary_fd);
  bool serialized = true;
  {
    CodedOutputStream coded(&output);
    coded.EnableAliasing(true);
    for (const PelorinDebugEntry& entry : entries) {
      const size_t size = entry.ByteSizeLong();
      if (size > static_cast<size_t>(INT_MAX)) {
        LOG(ERROR) << "Debug: failed to dump state to BINARY fd: " << strerror(EFBIG);
        return false;
      }
      coded.WriteTag(kTag);
      coded.WriteVarint32(static_cast<uint32_t>(size));
      entry.SerializeWithCachedSizes(&coded);
      if (coded.HadError()) break;
    }
    // Hands the coded stream's last bytes back to the output.
    coded.Trim();
    serialized = !coded.HadError();
  }
  if (!serialized || !output.Flush()) {
    LOG(ERROR) << "Debug: failed to dump state to BINARY fd: " << strerror(output.error());
    return false;
  }
  return true;
}

void DumpDebugEntries(DebugEntryBuffer* buffer, const DebugDumpOptions& options, int text_fd,
                      int binary_fd) {
  const bool consume = binary_fd >= 0;
  const bool restricted = options.restricted && binary_fd >= 0;

  std::vector<PelorinDebugEntry> unlocks;
  uint64_t generation = 0;
  if (!options.skip_unlocks) {
    unlocks = buffer->Get(kMaxUnlockEntries, consume, &generation);
    LOG(INFO) << "Debug: Queried unlocks: " << unlocks.size();
  }
  std::vector<PelorinDebugEntry> enrollments;
  if (!options.skip_enrollments) {
    enrollments = options.bramik_format
                      ? buffer->GetDiskCache(kMaxBramikEnrollments, false)
                      : buffer->GetDiskCache(kMaxSelectedEnrollments, true);
    LOG(INFO) << "Debug: Queried enrollments: " << enrollments.size();
  }
  if (unlocks.empty() && enrollments.empty()) {
    LOG(INFO) << "Debug: no debug entries";
    return;
  }

  // Consumed unlock entries exist nowhere else, so those a failed dump did not deliver go back;
  // those it delivered must not, or a reader gets them twice. A binary stream is read as one
  // message: a write that failed on it leaves it torn (a record cut short, or later bytes read as
  // part of it), so none of its entries reached the reader. Text is read entry by entry: an
  // entry's text that was written whole reached it. An unlock entry goes back when none of its
  // parts reached the reader.
  std::vector<PelorinDebugEntry> undelivered;
  if (options.bramik_format) {
    const bool unlocks_written = WriteBramik(unlocks, binary_fd);
    const bool enrollments_written = WriteBramik(enrollments, binary_fd);
    if (consume && !(unlocks_written && enrollments_written)) undelivered = std::move(unlocks);
  } else {
    std::vector<IncidentOutput> outputs;
    bool binary_whole = true;
    for (PelorinDebugEntry& entry : unlocks) {
      // The entry is still needed, should it go back.
      outputs.push_back(consume ? WriteIncidentD(entry, restricted, text_fd, binary_fd)
                                : WriteIncidentD(std::move(entry), restricted, text_fd, binary_fd));
      if (outputs.back().binary == DumpOutput::kFailed) binary_whole = false;
    }
    for (PelorinDebugEntry& entry : enrollments) {
      const IncidentOutput output =
          WriteIncidentD(std::move(entry), restricted, text_fd, binary_fd);
      if (output.binary == DumpOutput::kFailed) binary_whole = false;
    }
    for (size_t i = 0; consume && i < unlocks.size(); ++i) {
      const IncidentOutput& output = outputs[i];
      const bool delivered =
          output.text == DumpOutput::kWritten ||
          (output.binary == DumpOutput::kWritten && binary_whole) ||
          // Nothing in it for this mode: a later dump would write nothing of it either.
          (output.text == DumpOutput::kNone && output.binary == DumpOutput::kNone);
      if (!delivered) undelivered.push_back(std::move(unlocks[i]));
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
