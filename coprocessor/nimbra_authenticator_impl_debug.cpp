// Firmware debug data: the text log after every answered workload, and the binary dump of every
// enrollment and authentication attempt, cached as a PelorinDebugEntry until the caller fetches
// it.

#define LOG_TAG "npl"
// Has to stand before cutils/trace.h is included: that header falls back to a tag that is off when
// none is defined, and the ATRACE_NAME section below would then record nothing.
#define ATRACE_TAG ATRACE_TAG_ALWAYS

#include <android-base/logging.h>
#include <cutils/trace.h>
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <string>
#include <utility>

#include "coprocessor/nimbra_authenticator_impl.h"
#include "coprocessor/utils.h"

namespace nimbra {

using ::android::biometrics::face::DebugData;
using ::android::biometrics::face::InputImage;
using ::android::biometrics::face::Landmark;
using ::android::biometrics::face::NimbraInternalBuffer;
using ::android::biometrics::face::NimbraInternalBuffer_BufferType_IsValid;

namespace {

constexpr char kPrefix[] = "DEBUG DATA COLLECTION: ";

// The debug dump's layout: offsets from the start of the buffer. The records are packed and
// unaligned, so every field is read as bytes at its offset.
namespace dump {
// Offsets up to kImageTable and from kFirmwareVersion on are fixed positions in the header, so one
// length check against kHeaderEnd covers them all. The offsets stored inside the image and buffer
// tables are data from the dump and need their own check.
constexpr size_t kStatus = 16;
constexpr size_t kCpuException = 20;
constexpr size_t kCpuFaultAddress = 24;
constexpr size_t kCpuLinkRegister = 28;
// Four entries of 8 bytes, each a 32-bit offset followed by a 32-bit length; the fourth entry ends
// at 32 + 4 * 8 = 64.
constexpr size_t kImageTable = 32;  // dot left, dot right, flood left, flood right
constexpr size_t kImageEntrySize = 8;
constexpr size_t kFirmwareVersion = 72;
constexpr size_t kErrorCode = 76;
constexpr size_t kCommand = 84;
constexpr size_t kStageCount = 120;
constexpr size_t kRegisterCount = 128;
constexpr size_t kStages = 132;
constexpr size_t kStageRecordSize = 20;
// The cap is what keeps the stage table off the registers: 132 + 32 * 20 = 772, exactly
// kRegisters. A larger count would read register bytes as stages.
constexpr int32_t kMaxStages = 32;
constexpr size_t kRegisters = 772;
constexpr size_t kRegisterRecordSize = 16;
// Same arithmetic as for the stages: 772 + 24 * 16 = 1156, where kBufferArea begins.
constexpr uint32_t kMaxRegisters = 24;
constexpr size_t kBufferArea = 1156;
constexpr size_t kBufferCount = 1160;
constexpr size_t kBuffers = 1164;
constexpr size_t kBufferRecordSize = 28;
// The table ends at 1164 + 32 * 28 = 2060, which is kInputFlags. Changing a cap or a record size
// here means moving every offset after it.
constexpr uint32_t kMaxBuffers = 32;
constexpr size_t kBufferTagSize = 16;
constexpr size_t kInputFlags = 2060;
constexpr size_t kCommandId = 2064;
constexpr size_t kOrbeckInput = 2068;
constexpr size_t kFeatureBypassFlags = 2076;
constexpr size_t kEmbeddingVersion = 2084;
constexpr size_t kInputTimeMs = 2088;
constexpr size_t kModelVersions = 2092;
constexpr size_t kModelVersionSize = 20;
// End of six model version slots of 20 bytes: 2092 + 6 * 20 = 2212. Image and buffer contents are
// located by offset, not by this value.
constexpr size_t kHeaderEnd = 2212;
}  // namespace dump

constexpr uint32_t kCommandEnroll = 1;
constexpr uint32_t kCommandAuthenticate = 4;
// Compared with the protobuf buffer type, which ParseBuffers casts straight from the dump's
// number, so the dump and the protobuf enum must keep the same numbering.
constexpr uint32_t kBufferTypeFace = 9;
constexpr uint32_t kBufferTypeNumFaces = 10;
// Four box corners, six landmark pairs, a confidence and three angles: 4 + 12 + 1 + 3 = 20 values,
// 80 bytes.
constexpr size_t kFaceBufferSize = 20 * sizeof(int32_t);
// Divisor for values with 16 fractional bits: a raw 98304 becomes 98304 / 65536 = 1.5.
constexpr float kFixedPointOne = 65536.0f;

// Little-endian field of a dump whose length the caller has checked.
template <typename T>
T Load(const uint8_t* data, size_t offset) {
  T value;
  // A copy rather than a pointer cast, because the offset may not be aligned for T and the bytes
  // are not an object of that type.
  std::memcpy(&value, data + offset, sizeof(value));
  return value;
}

// True when [offset, offset + size) lies inside a buffer of `length` bytes; 64-bit arithmetic,
// so no field of the dump can wrap it around.
bool FitsIn(uint64_t offset, uint64_t size, uint64_t length) {
  // The subtraction runs only once offset <= length holds, so it cannot underflow. With length
  // 100, offset 90 and size 20 fail because 20 > 10, while offset 100 with size 0 passes as an
  // empty range.
  return offset <= length && size <= length - offset;
}

// Fills the stage list and writes the same rows to the log in one pass. The caller must already
// have capped the stage count and set status and error code, since the log heading takes those two
// from the message and not from the dump.
void ParseStages(const uint8_t* data, const DebugData& debug, DebugData* out) {
  // Signed on purpose of the comparison with kMaxStages: a negative count passes that cap, but the
  // loop then makes no turn and the log shows a heading with no rows.
  const int32_t count = Load<int32_t>(data, dump::kStageCount);
  std::ostringstream text;
  text << "===== NIMBRA PELORIN FIRMWARE DEBUG =====\n"
       << "Command: " << Load<uint32_t>(data, dump::kCommandId) << "\n"
       << "Status: " << debug.nb_status() << "\n"
       << "Error: " << debug.error_code() << "\n"
       << "Flags: " << Load<uint32_t>(data, dump::kInputFlags) << "\n"
       << "Orbeck Input: " << Load<uint64_t>(data, dump::kOrbeckInput) << "\n"
       << "Feature Bypass Flags: " << Load<uint64_t>(data, dump::kFeatureBypassFlags) << "\n"
       << "Embedding Version: " << Load<uint32_t>(data, dump::kEmbeddingVersion) << "\n"
       << "*** Workload Stages ***\n"
       << std::setw(5) << "Stage" << std::setw(8) << "State" << std::setw(8) << "Status"
       << std::setw(16) << "Run Time (ms)"
       << "\n";
  for (int32_t i = 0; i < count; ++i) {
    const size_t at = dump::kStages + static_cast<size_t>(i) * dump::kStageRecordSize;
    const uint32_t state = Load<uint32_t>(data, at);
    const uint32_t run_count = Load<uint32_t>(data, at + 4);
    // Widened to 64 bits before the multiplication, so large 32-bit times do not wrap. The two
    // parts add up: 12 ms and 345 us give (12 * 1000 + 345) * 1000 = 12345000 ns, logged as
    // 12.345.
    const uint64_t ms = Load<uint32_t>(data, at + 8);
    const uint64_t us = Load<uint32_t>(data, at + 12);
    const uint32_t status = Load<uint32_t>(data, at + 16);
    const int64_t duration_nanos = static_cast<int64_t>((ms * 1000 + us) * 1000);
    auto* stage = out->add_workload_stages();
    stage->set_workload_state(state);
    stage->set_run_count(run_count);
    stage->set_status(status);
    stage->set_duration_nanos(duration_nanos);
    text << std::setw(5) << i << std::setw(8) << state << std::setw(8) << status << std::setw(16)
         << static_cast<double>(duration_nanos) / 1000000 << "\n";
  }
  text << "===== END NIMBRA PELORIN FIRMWARE DEBUG =====\n";
  LOG(INFO) << text.str();
}

// Copies the four images all or none: the first loop checks every table entry against the dump
// size, and only then does the second loop copy. One bad entry leaves all four without pixels,
// though their messages have been created.
void ParseImages(const uint8_t* data, size_t size,
                 ::android::biometrics::face::PrivacySensitiveData* sensitive) {
  InputImage* flood_left = sensitive->mutable_flood_left();
  InputImage* flood_right = sensitive->mutable_flood_right();
  InputImage* dot_left = sensitive->mutable_dot_left();
  InputImage* dot_right = sensitive->mutable_dot_right();
  // In the order of the dump's image table.
  InputImage* images[] = {dot_left, dot_right, flood_left, flood_right};
  LOG(VERBOSE) << "GetImages";
  for (size_t i = 0; i < 4; ++i) {
    const size_t at = dump::kImageTable + i * dump::kImageEntrySize;
    if (!FitsIn(Load<uint32_t>(data, at), Load<uint32_t>(data, at + 4), size)) {
      LOG(ERROR) << kPrefix << "Image offset is beyond buffer, skipping image debug data "
                 << "collection";
      return;
    }
  }
  for (size_t i = 0; i < 4; ++i) {
    const size_t at = dump::kImageTable + i * dump::kImageEntrySize;
    const uint32_t offset = Load<uint32_t>(data, at);
    const uint32_t length = Load<uint32_t>(data, at + 4);
    images[i]->set_encoding(InputImage::RAW);
    images[i]->set_buffer(data + offset, length);
  }
}

// Unlike the images, buffers are checked and copied one at a time, so a bad record ends the loop
// but keeps the buffers added before it. ParseFaces then works on whatever was kept.
void ParseBuffers(const uint8_t* data, size_t size,
                  ::android::biometrics::face::PrivacySensitiveData* sensitive) {
  LOG(VERBOSE) << "GetDebugBuffers";
  const uint32_t count = Load<uint32_t>(data, dump::kBufferCount);
  if (count > dump::kMaxBuffers) {
    LOG(ERROR) << kPrefix << " buffer count is too large, skipping buffer data collection.";
    return;
  }
  const uint64_t area = Load<uint32_t>(data, dump::kBufferArea);
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = dump::kBuffers + static_cast<size_t>(i) * dump::kBufferRecordSize;
    // Record offsets count from the buffer area, not from the dump's start: area 4096 and record
    // offset 512 give 4608. The sum is made in 64 bits, so two large 32-bit values cannot wrap to
    // a small offset that would pass the check.
    const uint64_t offset = area + Load<uint32_t>(data, at);
    const uint32_t length = Load<uint32_t>(data, at + 4);
    const uint32_t type = Load<uint32_t>(data, at + 8);
    if (!FitsIn(offset, length, size)) {
      LOG(ERROR) << kPrefix << "Buffer offset range is invalid, "
                 << "skipping buffer debug data collection";
      return;
    }
    // The tag fills the last 16 bytes of the 28-byte record. A tag using all 16 has no terminator,
    // hence the bounded strnlen below.
    const char* tag = reinterpret_cast<const char*>(data + at + 12);
    auto* buffer = sensitive->add_output_buffers();
    buffer->set_buffer(data + offset, length);
    // The tag is a name in a text field: bytes that are not UTF-8 are replaced, not carried.
    buffer->set_buffer_tag(
        utils::ValidUtf8(std::string_view(tag, strnlen(tag, dump::kBufferTagSize))));
    // The range test comes first because a type above INT32_MAX would not keep its value when cast
    // to int for the enum check. Numbers the enum does not know are stored as OUTPUT_UNKNOWN, and
    // their contents are still kept.
    const bool valid = type <= static_cast<uint32_t>(INT32_MAX) &&
                       NimbraInternalBuffer_BufferType_IsValid(static_cast<int>(type));
    buffer->set_buffer_type(valid ? static_cast<NimbraInternalBuffer::BufferType>(type)
                                  : NimbraInternalBuffer::OUTPUT_UNKNOWN);
  }
}

// Works from the copied buffers rather than the dump, so it must run after ParseBuffers and before
// the sensitive part is cleared. What it derives goes into the debug data, which survives that
// clearing.
void ParseFaces(const ::android::biometrics::face::PrivacySensitiveData& sensitive,
                DebugData* debug) {
  for (const NimbraInternalBuffer& buffer : sensitive.output_buffers()) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(buffer.buffer().data());
    const size_t size = buffer.buffer().size();
    if (static_cast<uint32_t>(buffer.buffer_type()) == kBufferTypeFace) {
      // A face buffer too short for its 20 values carries no usable face.
      if (size < kFaceBufferSize) {
        LOG(WARNING) << kPrefix << "face buffer of " << size << " bytes skipped";
        continue;
      }
      auto* face = debug->mutable_face();
      face->set_x1(Load<int32_t>(bytes, 0));
      face->set_y1(Load<int32_t>(bytes, 4));
      face->set_x2(Load<int32_t>(bytes, 8));
      face->set_y2(Load<int32_t>(bytes, 12));
      // Landmark pairs follow the 16-byte box, 8 bytes each: landmark 5 has x at 16 + 40 = 56 and
      // y at 60, so the confidence comes next at 64. The loop index doubles as the landmark type.
      for (int i = 0; i < 6; ++i) {
        auto* landmark = face->add_landmark();
        landmark->set_landmark_type(static_cast<Landmark::LandmarkType>(i));
        landmark->set_x(static_cast<float>(Load<int32_t>(bytes, 16 + 8 * i)) / kFixedPointOne);
        landmark->set_y(static_cast<float>(Load<int32_t>(bytes, 20 + 8 * i)) / kFixedPointOne);
      }
      face->set_confidence(static_cast<float>(Load<int32_t>(bytes, 64)) / kFixedPointOne);
      face->set_pan_angle_degrees(Load<int32_t>(bytes, 68));
      face->set_tilt_angle_degrees(Load<int32_t>(bytes, 72));
      face->set_roll_angle_degrees(Load<int32_t>(bytes, 76));
    } else if (static_cast<uint32_t>(buffer.buffer_type()) == kBufferTypeNumFaces) {
      if (size < sizeof(int32_t)) {
        LOG(WARNING) << kPrefix << "face count buffer of " << size << " bytes skipped";
        continue;
      }
      debug->set_num_faces(Load<int32_t>(bytes, 0));
    }
  }
}

}  // namespace

// A refused request does not keep the former level: it switches debugging off. Turning it off is
// accepted on every device. Entries already cached stay in place, and GetDebugInfo applies the
// level in force when they are fetched.
bool NimbraAuthenticatorImpl::SetDebugLevel(DebugLevel level) {
  std::lock_guard<std::mutex> lock(debug_mutex_);
  if (level != kDebugOff && !debuggable_) {
    LOG(ERROR) << "Illegal attempt to change debug level";
    debug_level_ = kDebugOff;
    return false;
  }
  debug_level_ = level;
  return true;
}

void NimbraAuthenticatorImpl::GetNimbraDebugLogs() {
  ATRACE_NAME("GetNimbraDebugLogs");
  std::lock_guard<std::mutex> lock(debug_mutex_);
  // Read under the debug mutex, which stays held through the request, so SetDebugLevel waits until
  // the log has been fetched and printed.
  if (debug_level_ == kDebugOff) return;
  // One byte more than offered, so the text is terminated whatever the driver writes.
  std::vector<char> buffer(kDebugLogSize + 1, '\0');
  // Request layout: 8 bytes left zero, the buffer address at 8, its length at 16 and the kind at
  // 20, which makes 24. That is also the size encoded in the request number (0x18), so the two
  // must change together.
  uint8_t request[24] = {};
  const uint64_t address = reinterpret_cast<uintptr_t>(buffer.data());
  const uint32_t length = kDebugLogSize;
  const uint32_t kind = 0;
  std::memcpy(request + 8, &address, sizeof(address));
  std::memcpy(request + 16, &length, sizeof(length));
  std::memcpy(request + 20, &kind, sizeof(kind));
  int rc;
  {
    // Taken inside the debug mutex, as the lock order demands, and dropped before logging so that
    // other driver requests do not wait for it.
    std::lock_guard<std::mutex> driver_lock(driver_mutex_);
    rc = driver_adapter_->CallIoctl(driver_fd_.get(), PELORIN_IOC_GET_LOGS,
                                    reinterpret_cast<unsigned long>(request));
  }
  if (rc != 0) {
    if (errno == EINVAL) {
      LOG(WARNING) << "Debug is disabled on this device";
    } else {
      PLOG(ERROR) << "debug failed";
    }
    return;
  }
  LOG(INFO) << "===== Start Nimbra Log =====";
  // Streamed as a C string, so output stops at the first zero byte.
  LOG(INFO) << buffer.data();
  LOG(INFO) << "===== End Nimbra Log =====";
}

// The caller sizes the buffer and keeps it alive through the request, because the driver gets its
// raw address. Takes the driver mutex itself, so the caller must not hold it; CacheDebugData calls
// it with only the debug mutex held.
bool NimbraAuthenticatorImpl::GetDebugDataBuffer(std::vector<uint8_t>* buffer) {
  LOG(VERBOSE) << "GetDebugDataBuffer";
  uint8_t request[24] = {};
  const uint64_t address = reinterpret_cast<uintptr_t>(buffer->data());
  const uint32_t length = static_cast<uint32_t>(buffer->size());
  // The log request has the same layout but sends kind 0.
  const uint32_t kind = 1;
  std::memcpy(request + 8, &address, sizeof(address));
  std::memcpy(request + 16, &length, sizeof(length));
  std::memcpy(request + 20, &kind, sizeof(kind));
  int rc;
  {
    std::lock_guard<std::mutex> driver_lock(driver_mutex_);
    if (driver_fd_.ok()) {
      rc = driver_adapter_->CallIoctl(driver_fd_.get(), PELORIN_IOC_GET_DEBUG_DATA,
                                      reinterpret_cast<unsigned long>(request));
    } else {
      // With the client's own descriptor closed, the dump is read through a temporary one that
      // lives just for this request. The driver mutex is held from the check to the end, so the
      // descriptor's state cannot change in between.
      android::base::unique_fd fd;
      if (!utils::OpenFile(options_.driver_path, O_RDWR, &fd)) {
        PLOG(ERROR) << "Failed to open driver!";
        return false;
      }
      rc = driver_adapter_->CallIoctl(fd.get(), PELORIN_IOC_GET_DEBUG_DATA,
                                      reinterpret_cast<unsigned long>(request));
      // Closing may overwrite errno, which the code below needs to tell ENODATA, an ordinary lack
      // of data, from a real failure.
      const int saved_errno = errno;
      fd.reset();
      errno = saved_errno;
    }
  }
  if (rc == 0) return true;
  if (errno == ENODATA) {
    LOG(WARNING) << "No debug data is available.";
  } else {
    PLOG(ERROR) << "debug data failed";
  }
  return false;
}

// Adds to the entry without resetting it, so fields the caller has set beforehand, such as the
// session and attempt numbers, are kept. Sections are judged separately: a bad count costs its own
// section and parsing goes on.
bool NimbraAuthenticatorImpl::ParseDebugDump(const uint8_t* data, size_t size, DebugLevel level,
                                             PelorinDebugEntry* entry) {
  CHECK(entry != nullptr);
  // This one check makes every fixed-offset Load below valid, along with the stage, register and
  // buffer tables once their counts are capped.
  if (data == nullptr || size < dump::kHeaderEnd) {
    LOG(ERROR) << kPrefix << "dump of " << size << " bytes is shorter than its header";
    return false;
  }
  DebugData* debug = entry->mutable_debug_data();
  LOG(VERBOSE) << "GetBasicDebugInfo";
  const uint32_t command = Load<uint32_t>(data, dump::kCommand);
  if (command == kCommandEnroll) {
    debug->set_command("ENROLL");
  } else if (command == kCommandAuthenticate) {
    debug->set_command("AUTHENTICATE");
  } else {
    debug->set_command("INVALID_COMMAND");
    LOG(ERROR) << kPrefix << "Unknown Command: " << command;
  }
  debug->set_firmware_version(Load<uint32_t>(data, dump::kFirmwareVersion));
  debug->set_error_code(Load<int32_t>(data, dump::kErrorCode));
  debug->set_nb_status(Load<uint32_t>(data, dump::kStatus));
  debug->set_nb_cpu_exception(Load<uint32_t>(data, dump::kCpuException));
  debug->set_nb_cpu_fault_address(Load<uint32_t>(data, dump::kCpuFaultAddress));
  debug->set_nb_cpu_link_reg(Load<uint32_t>(data, dump::kCpuLinkRegister));
  debug->set_nb_input_time_ms(Load<uint32_t>(data, dump::kInputTimeMs));

  // A count over the cap also skips the input flags, command id, bypass flags and model versions,
  // although these lie at fixed offsets outside the stage table.
  if (Load<int32_t>(data, dump::kStageCount) > dump::kMaxStages) {
    LOG(ERROR) << kPrefix << "num_tasks is too large, skipping workloadstage debug data "
               << "collection";
  } else {
    ParseStages(data, *debug, debug);
    debug->set_nb_input_flags(Load<uint32_t>(data, dump::kInputFlags));
    debug->set_nb_command_id(static_cast<int32_t>(Load<uint32_t>(data, dump::kCommandId)));
    debug->set_orbeck_input_data(Load<uint64_t>(data, dump::kOrbeckInput));
    debug->set_nb_feature_bypass_flags(Load<uint64_t>(data, dump::kFeatureBypassFlags));
    debug->set_nb_embedding_version(Load<uint32_t>(data, dump::kEmbeddingVersion));
    auto* models = debug->mutable_model_versions();
    const auto* versions = reinterpret_cast<const char*>(data + dump::kModelVersions);
    // Each version is a fixed slot copied whole, without looking for a terminator; the third, for
    // instance, starts at 2092 + 40 = 2132.
    const size_t n = dump::kModelVersionSize;
    models->set_fssd_version(versions, n);
    models->set_facenet_version(versions + n, n);
    models->set_gazenet_version(versions + 2 * n, n);
    models->set_skin_version(versions + 3 * n, n);
    models->set_ultradepth_version(versions + 4 * n, n);
    models->set_depthid_version(versions + 5 * n, n);
  }

  LOG(VERBOSE) << "GetDebugRegisters";
  const uint32_t register_count = Load<uint32_t>(data, dump::kRegisterCount);
  if (register_count > dump::kMaxRegisters) {
    LOG(ERROR) << kPrefix << "register count is too large, skipping register debug data "
               << "collection.";
  } else {
    for (uint32_t i = 0; i < register_count; ++i) {
      const size_t at = dump::kRegisters + static_cast<size_t>(i) * dump::kRegisterRecordSize;
      auto* reg = debug->add_debug_registers();
      reg->set_address(Load<uint64_t>(data, at));
      reg->set_value(Load<uint64_t>(data, at + 8));
    }
  }

  auto* sensitive = entry->mutable_privacy_sensitive_data();
  if (level == kDebugFull) ParseImages(data, size, sensitive);
  // Buffers are parsed at every level because the face and face count are taken from them. Below
  // kDebugFull the copies are only a working step and are dropped again before returning.
  ParseBuffers(data, size, sensitive);
  ParseFaces(*sensitive, debug);
  if (level != kDebugFull) entry->clear_privacy_sensitive_data();
  return true;
}

// The debug mutex is held throughout, so the level, the session and attempt numbers and the shared
// buffer stay consistent for one attempt. On each early return the result's debug handle is left
// as it was and nothing is cached.
void NimbraAuthenticatorImpl::CacheDebugData(PelorinResult* result) {
  std::lock_guard<std::mutex> lock(debug_mutex_);
  if (debug_level_ == kDebugOff) return;
  // Zeroed like a new buffer: what the driver does not write reads as zero, never as the
  // previous attempt's dump.
  std::vector<uint8_t>& buffer = debug_data_buffer_;
  // Assigning the same size again reuses the vector's storage, so later attempts pay for the
  // zeroing but not for a new allocation.
  buffer.assign(kDebugDataSize, 0);
  if (!GetDebugDataBuffer(&buffer)) return;
  PelorinDebugEntry entry;
  DebugData* debug = entry.mutable_debug_data();
  debug->set_session_number(static_cast<int32_t>(session_number_));
  debug->set_attempt_number(static_cast<int32_t>(attempt_number_));
  debug->set_npl_result(static_cast<int32_t>(result->status));
  if (result->acquired_info.has_value()) {
    debug->set_npl_acquisition_info(static_cast<int32_t>(*result->acquired_info));
  }
  if (!ParseDebugDump(buffer.data(), buffer.size(), debug_level_, &entry)) return;
  result->debug_handle = DebugHandle{session_number_, attempt_number_};
  // Keyed by attempt number alone; the session is compared separately in GetDebugInfo. A second
  // entry for the same attempt number replaces the first.
  debug_cache_[attempt_number_] = std::move(entry);
}

// Returns 0 on success, 1 for a handle of another session, 2 while debugging is off and 3 when the
// attempt is not cached. The off check comes first, so it hides the other two. The entry pointer
// must not be null when an attempt is found; on the error paths it is not touched.
int NimbraAuthenticatorImpl::GetDebugInfo(DebugHandle handle, PelorinDebugEntry* entry,
                                          bool erase) {
  LOG(VERBOSE) << "GetDebugInfo";
  std::lock_guard<std::mutex> lock(debug_mutex_);
  if (debug_level_ == kDebugOff) return 2;
  if (handle.session_number != session_number_) return 1;
  auto it = debug_cache_.find(handle.attempt_number);
  if (it == debug_cache_.end()) {
    LOG(WARNING) << "GetDebugInfo called with invalid debug handle!";
    return 3;
  }
  CHECK(entry != nullptr);
  if (erase) {
    // Handed over rather than copied: the entry holds the attempt's images.
    *entry = std::move(it->second);
    // The entry is gone after this, so a second fetch with the same handle returns 3.
    debug_cache_.erase(it);
  } else {
    *entry = it->second;
  }
  // The level may have been lowered since the attempt was cached, so it is applied again here.
  // Without erase, only the caller's copy loses its images and the cached entry keeps them; with
  // erase they are gone for good.
  if (debug_level_ != kDebugFull) entry->clear_privacy_sensitive_data();
  return 0;
}

}  // namespace nimbra
