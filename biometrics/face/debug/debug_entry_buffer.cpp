#define LOG_TAG "BiometricsFace@1.0"

#include "biometrics/face/debug/debug_entry_buffer.h"

#include <android-base/logging.h>
#include <android-base/parseint.h>
#include <android-base/unique_fd.h>
#include <dirent.h>
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utils/SystemClock.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <set>

#include "biometrics/face/util/system_props.h"

namespace android {
namespace biometrics {
namespace face {

namespace {

using ::android::base::unique_fd;

constexpr char kCacheDirectory[] = "debug_cache";
constexpr char kEnrollFilePrefix[] = "enroll_";
constexpr char kEnrollFileSuffix[] = ".pb";
constexpr char kEnrollStateFile[] = "state_enroll.pb";
constexpr char kEnrollmentIdFile[] = "enrollment_id.pb";
constexpr char kTemporarySuffix[] = ".tmp";
constexpr int kMaxDebugIndex = 1000;

constexpr unsigned kRawWidth = 640;
constexpr unsigned kRawHeight = 480;
constexpr size_t kRawImageSize = kRawWidth * kRawHeight;
// libpng's worst case for a 640 x 480 grey image (PNG_IMAGE_PNG_SIZE_MAX).
constexpr size_t kPngBufferSize = 351580;

bool PathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The index n of a file named "enroll_<n>.pb", or of its temporary "enroll_<n>.pb.tmp" when
// `temporary` is set; -1 for any other name. Only the names the store writes count: decimal
// without leading zeros, below INT_MAX so that the next index stays representable.
int EnrollFileIndex(const std::string& name, bool temporary) {
  std::string suffix = kEnrollFileSuffix;
  if (temporary) suffix += kTemporarySuffix;
  const size_t prefix_size = strlen(kEnrollFilePrefix);
  if (name.size() <= prefix_size + suffix.size()) return -1;
  if (name.compare(0, prefix_size, kEnrollFilePrefix) != 0) return -1;
  if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return -1;
  const std::string digits = name.substr(prefix_size, name.size() - prefix_size - suffix.size());
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return -1;
  }
  if (digits.size() > 1 && digits[0] == '0') return -1;
  unsigned int n = 0;
  if (!android::base::ParseUint(digits, &n, static_cast<unsigned int>(INT_MAX - 1))) return -1;
  return static_cast<int>(n);
}

// The names of the directory's entries; empty when it cannot be read.
std::vector<std::string> ListDirectory(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) names.emplace_back(entry->d_name);
  closedir(dir);
  return names;
}

void ConvertToPng(InputImage* image, const char* name) {
  if (!image->has_buffer() || image->encoding() == InputImage::PNG) return;

  bool converted = false;
  if (image->buffer().size() == kRawImageSize) {
    png_image png;
    memset(&png, 0, sizeof(png));
    png.version = PNG_IMAGE_VERSION;
    png.width = kRawWidth;
    png.height = kRawHeight;
    png.format = PNG_FORMAT_GRAY;
    png.flags = PNG_IMAGE_FLAG_FAST;
    // One worst-case buffer per thread: an encoding never allocates or retries, and the entry
    // keeps only the bytes of its PNG.
    thread_local std::unique_ptr<uint8_t[]> output(new uint8_t[kPngBufferSize]);
    png_alloc_size_t size = kPngBufferSize;
    if (png_image_write_to_memory(&png, output.get(), &size, 0, image->buffer().data(), 0,
                                  nullptr) != 0 &&
        size > 0 && size <= kPngBufferSize) {
      image->set_buffer(output.get(), size);
      image->set_encoding(InputImage::PNG);
      converted = true;
    }
    png_image_free(&png);
  }
  if (!converted) {
    LOG(ERROR) << "Error converting RAW image to png: " << name;
    image->clear_buffer();
  }
}

}  // namespace

// Lets a ticket dropped unused settle with its store, and a ticket that outlives the store do
// nothing. Its mutex is taken before the store's, never while the store's is held.
struct DebugEntryBuffer::Ledger {
  std::mutex mutex;
  DebugEntryBuffer* store = nullptr;  // null once the store is gone
};

struct DebugEntryBuffer::Ticket::Place {
  Place(std::shared_ptr<Ledger> ledger, uint64_t generation, uint32_t enrollment_id,
        uint64_t enrollment)
      : ledger(std::move(ledger)),
        generation(generation),
        enrollment_id(enrollment_id),
        enrollment(enrollment) {}
  ~Place() {
    if (used.exchange(true)) return;
    std::lock_guard<std::mutex> lock(ledger->mutex);
    if (ledger->store != nullptr) ledger->store->SettleDropped(*this);
  }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

  const std::shared_ptr<Ledger> ledger;
  const uint64_t generation;
  const uint32_t enrollment_id;
  const uint64_t enrollment;  // 0: taken while no enrollment was open
  std::atomic<bool> used{false};
};

DebugEntryBuffer::DebugEntryBuffer()
    : enabled_(SystemProps::GetInstance()->IsDebugEntriesEnabled()),
      ledger_(std::make_shared<Ledger>()) {
  ledger_->store = this;
  if (!enabled_) LOG(ERROR) << "Bugreport debug entries have been disabled";
}

DebugEntryBuffer::~DebugEntryBuffer() {
  std::lock_guard<std::mutex> lock(ledger_->mutex);
  ledger_->store = nullptr;
}

int DebugEntryBuffer::CapacityFor(uint32_t selection_tuning_frames) {
  const uint64_t capacity = static_cast<uint64_t>(selection_tuning_frames) + 20;
  return capacity > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(capacity);
}

DebugEntryBuffer::Ticket DebugEntryBuffer::TakeTicket() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The stamp carries the stored enrollment id, also for the first entry after a restart.
  if (enabled_) PrepareCache();
  Ticket ticket;
  ticket.place_ =
      std::make_shared<Ticket::Place>(ledger_, generation_, enrollment_id_, open_enrollment_);
  if (open_enrollment_ != 0) ++enrollments_[open_enrollment_].outstanding;
  return ticket;
}

void DebugEntryBuffer::ResetUser() {
  ring_.clear();
  next_file_index_ = 0;
  cache_prepared_ = false;
  cache_usable_ = false;
  enrollments_.clear();
  open_enrollment_ = 0;
  last_state_ = 0;
  ++generation_;
}

void DebugEntryBuffer::Initialize(const std::string& dir, int max_items, uint32_t enrollment_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  ResetUser();
  // Eviction must never take from an empty ring, so the ring keeps at least one entry.
  capacity_ = std::max(max_items, 1);
  enrollment_id_ = enrollment_id;
  cache_directory_ = dir + "/" + kCacheDirectory + "/";
}

void DebugEntryBuffer::StartEnrollment() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The stored id first, so that the new enrollment's id follows it also right after a restart.
  const bool usable = PrepareCache();
  ++enrollment_id_;
  // An enrollment still open was abandoned: Adds of it that are still queued drop their entries.
  std::set<int> abandoned;
  if (open_enrollment_ != 0) {
    abandoned = std::move(enrollments_[open_enrollment_].indexes);
    enrollments_.erase(open_enrollment_);
  }
  open_enrollment_ = ++last_enrollment_;
  enrollments_[open_enrollment_].id = enrollment_id_;
  if (!enabled_ || !usable) return;

  // Files that no state names are attempts of abandoned enrollments, of this run or of an
  // earlier one; those of an enrollment whose state is still to be written stay.
  PelorinDebugEnroll state;
  const bool named = ReadQuietly(GetEnrollStatePath(), &state);
  const int removed = RemoveEnrollFiles([&](int n) {
    if (abandoned.count(n) != 0) return false;
    if (named && static_cast<uint32_t>(n) <= state.max_index()) return true;
    for (const auto& enrollment : enrollments_) {
      if (enrollment.second.indexes.count(n) != 0) return true;
    }
    return false;
  });
  if (removed > 0) LOG(INFO) << "Removed " << removed << " debug entries of abandoned enrollments.";
  PelorinDebugEnroll last_id;
  last_id.set_enrollment_id(enrollment_id_);
  WriteToDisk(last_id, GetEnrollmentIdPath());
}

void DebugEntryBuffer::StartUnlock() {
  std::lock_guard<std::mutex> lock(mutex_);
  PrepareCache();
}

void DebugEntryBuffer::Add(PelorinDebugEntry&& entry, bool is_enrollment) {
  Add(std::move(entry), is_enrollment, Ticket());
}

void DebugEntryBuffer::Add(PelorinDebugEntry&& entry, bool is_enrollment, const Ticket& ticket) {
  if (ticket.empty()) {
    // Destroyed after the Add, outside the lock.
    const Ticket own = TakeTicket();
    Add(std::move(entry), is_enrollment, own);
    return;
  }
  Ticket::Place& place = *ticket.place_;
  CHECK(place.ledger == ledger_) << "a ticket of another store";

  // The slow encoding runs without the lock, so it delays neither a dump nor the main pool.
  if (enabled_ && entry.has_privacy_sensitive_data()) {
    PrivacySensitiveData* images = entry.mutable_privacy_sensitive_data();
    if (images->has_flood_left()) ConvertToPng(images->mutable_flood_left(), "flood_left");
    if (images->has_flood_right()) ConvertToPng(images->mutable_flood_right(), "flood_right");
    if (images->has_dot_left()) ConvertToPng(images->mutable_dot_left(), "dot_left");
    if (images->has_dot_right()) ConvertToPng(images->mutable_dot_right(), "dot_right");
  }

  std::lock_guard<std::mutex> lock(mutex_);
  CHECK(!place.used.exchange(true)) << "a ticket of the debug-entry store is used once";
  if (enabled_) Land(std::move(entry), is_enrollment, place);
  Settle(place);
}

void DebugEntryBuffer::Land(PelorinDebugEntry&& entry, bool is_enrollment,
                            const Ticket::Place& place) {
  // Requested for another user, or before consent was withdrawn.
  if (place.generation != generation_) return;
  auto enrollment = enrollments_.end();
  if (place.enrollment != 0) {
    enrollment = enrollments_.find(place.enrollment);
    // An attempt of an abandoned enrollment: its files are gone already.
    if (is_enrollment && enrollment == enrollments_.end()) return;
  }

  if (!ring_.empty() && static_cast<int64_t>(ring_.size()) >= capacity_) ring_.pop_front();
  if (entry.has_debug_data()) {
    DebugData* data = entry.mutable_debug_data();
    data->set_is_enrollment(is_enrollment);
    data->set_enrollment_id(place.enrollment_id);
    data->set_timestamp_elapsed_realtime(static_cast<uint64_t>(android::elapsedRealtimeNano()));
    data->set_build_variant(SystemProps::GetInstance()->SelectionTuningFrames() != 0
                                ? "frame_selection_tuning"
                                : "production");
  }

  if (!is_enrollment) {
    ring_.push_back(std::move(entry));
    return;
  }
  // Numbering continues after whatever the cache holds (PrepareCache), so a write never
  // replaces a file that a saved state may name.
  if (!PrepareCache()) return;
  if (next_file_index_ == INT_MAX) {
    LOG(ERROR) << "Debug cache numbering exhausted; dropping the enrollment entry";
    return;
  }
  const int index = next_file_index_;
  if (!WriteToDisk(entry, GetEnrollFilePath(index))) return;
  ++next_file_index_;
  if (enrollment == enrollments_.end()) return;
  enrollment->second.indexes.insert(index);
  if (entry.has_debug_data() && entry.debug_data().has_attempt_number()) {
    enrollment->second.files[entry.debug_data().attempt_number()] = index;
  }
}

void DebugEntryBuffer::Settle(const Ticket::Place& place) {
  if (place.generation != generation_ || place.enrollment == 0) return;
  auto enrollment = enrollments_.find(place.enrollment);
  if (enrollment == enrollments_.end()) return;
  if (--enrollment->second.outstanding == 0 && enrollment->second.state_requested) {
    FinishEnrollment(enrollment);
  }
}

void DebugEntryBuffer::SettleDropped(const Ticket::Place& place) {
  std::lock_guard<std::mutex> lock(mutex_);
  Settle(place);
}

std::vector<PelorinDebugEntry> DebugEntryBuffer::Get(int max_items, bool consume,
                                                     uint64_t* generation) {
  CHECK(max_items > 0);
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t count = std::min(ring_.size(), static_cast<size_t>(max_items));
  std::vector<PelorinDebugEntry> entries;
  entries.reserve(count);
  if (consume) {
    for (size_t i = 0; i < count; ++i) {
      entries.push_back(std::move(ring_.front()));
      ring_.pop_front();
    }
  } else {
    entries.assign(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(count));
  }
  if (generation != nullptr) *generation = generation_;
  return entries;
}

void DebugEntryBuffer::PutBack(std::vector<PelorinDebugEntry>&& entries, uint64_t generation) {
  if (entries.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (generation != generation_) {
    LOG(INFO) << "Dropping " << entries.size() << " unlock entries of an earlier debug session";
    return;
  }
  // They were the oldest when they were taken; entries added since are newer.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) ring_.push_front(std::move(*it));
  while (static_cast<int64_t>(ring_.size()) > capacity_) ring_.pop_front();
}

void DebugEntryBuffer::AddEnrollmentState(const std::vector<short>& kept_ids,
                                          const std::unordered_map<short, int>& attempts) {
  if (!enabled_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Without an open enrollment the state names no file of one.
  if (open_enrollment_ == 0) {
    open_enrollment_ = ++last_enrollment_;
    enrollments_[open_enrollment_].id = enrollment_id_;
  }
  auto enrollment = enrollments_.find(open_enrollment_);
  open_enrollment_ = 0;
  enrollment->second.state_requested = true;
  enrollment->second.kept_ids = kept_ids;
  enrollment->second.attempts = attempts;
  if (enrollment->second.outstanding == 0) FinishEnrollment(enrollment);
}

void DebugEntryBuffer::FinishEnrollment(std::map<uint64_t, Enrollment>::iterator enrollment) {
  const uint64_t number = enrollment->first;
  const Enrollment finished = std::move(enrollment->second);
  enrollments_.erase(enrollment);
  if (!PrepareCache()) return;
  if (number < last_state_) {
    // Its Adds ran after those of a later enrollment whose state is on disk already.
    RemoveEnrollFiles([&](int n) { return finished.indexes.count(n) == 0; });
    return;
  }

  // The enroll body knows attempt numbers; the cache is read by file index.
  PelorinDebugEnroll state;
  for (short id : finished.kept_ids) {
    auto attempt = finished.attempts.find(id);
    if (attempt == finished.attempts.end()) {
      LOG(ERROR) << "Embedding " << id << " does not have a "
                 << "corresponding attempt number; dropping.";
      continue;
    }
    auto file = finished.files.find(attempt->second);
    if (file == finished.files.end()) {
      LOG(ERROR) << "Embedding " << id << " (attempt " << attempt->second
                 << ") has no cached debug entry; dropping.";
      continue;
    }
    state.add_saved_indexes(static_cast<uint32_t>(file->second));
  }
  state.set_max_index(static_cast<uint32_t>(std::max(next_file_index_ - 1, 0)));
  state.set_enrollment_id(finished.id);
  // While the old state stays, so do the files it names.
  if (!WriteToDisk(state, GetEnrollStatePath())) return;
  last_state_ = number;

  // The files of earlier enrollments go; those of this one and of the ones after it stay.
  const int removed = RemoveEnrollFiles([&](int n) {
    if (finished.indexes.count(n) != 0) return true;
    for (const auto& later : enrollments_) {
      if (later.first > number && later.second.indexes.count(n) != 0) return true;
    }
    return false;
  });
  if (removed > 0) LOG(INFO) << "Removed " << removed << " debug entries of earlier enrollments.";
}

std::vector<PelorinDebugEntry> DebugEntryBuffer::GetDiskCache(int max_items, bool selected_only) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<PelorinDebugEntry> result;
  if (!PrepareCache()) return result;

  PelorinDebugEnroll state;
  if (!ReadFromDisk(GetEnrollStatePath(), &state)) {
    LOG(ERROR) << "Unable to retrieve enrollment state";
    return result;
  }
  std::vector<uint32_t> selected(state.saved_indexes().begin(), state.saved_indexes().end());
  std::sort(selected.begin(), selected.end());

  if (selected_only) {
    if (max_items < 0) max_items = 0;
    if (selected.size() > static_cast<size_t>(max_items)) selected.resize(max_items);
    for (uint32_t n : selected) {
      PelorinDebugEntry entry;
      if (n > static_cast<uint32_t>(INT_MAX) ||
          !ReadFromDisk(GetEnrollFilePath(static_cast<int>(n)), &entry)) {
        LOG(ERROR) << "Failed to read the debug entry from file: " << n;
        return result;
      }
      if (entry.has_debug_data()) entry.mutable_debug_data()->set_is_enrollment_selected(true);
      result.push_back(std::move(entry));
    }
  } else if (max_items >= 1) {
    // Numbering goes on across enrollments and restarts while the files of earlier enrollments
    // are removed, so the walk starts at the lowest file there is.
    int64_t first = INT_MAX;
    for (const std::string& name : ListDirectory(cache_directory_)) {
      const int n = EnrollFileIndex(name, false);
      if (n >= 0) first = std::min<int64_t>(first, n);
    }
    if (first == INT_MAX) first = 0;
    size_t p = 0;
    int count = 0;
    for (int64_t i = first; i <= static_cast<int64_t>(state.max_index()); ++i) {
      if (i - first > kMaxDebugIndex) {
        LOG(ERROR) << "The largest debug index (" << state.max_index()
                   << ") is larger than the allowed maximum (" << kMaxDebugIndex
                   << "). Ignoring subsequent entries";
        break;
      }
      const std::string path = GetEnrollFilePath(static_cast<int>(i));
      if (PathExists(path)) {
        PelorinDebugEntry entry;
        if (!ReadFromDisk(path, &entry)) {
          LOG(ERROR) << "Failed to decrypt the debug entry from file: " << path;
          return result;
        }
        // Selected numbers without a file, or repeated ones, must not hold the marker back.
        while (p < selected.size() && selected[p] < i) ++p;
        if (p < selected.size() && selected[p] == i) {
          if (entry.has_debug_data()) entry.mutable_debug_data()->set_is_enrollment_selected(true);
          while (p < selected.size() && selected[p] == i) ++p;
        }
        result.push_back(std::move(entry));
        ++count;
      }
      if (count >= max_items) break;
    }
  }
  LOG(INFO) << "Materialized from disk cache: " << result.size();
  return result;
}

void DebugEntryBuffer::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The enrollment id stays.
  ResetUser();

  if (cache_directory_.empty()) {  // no user yet, so no files of one
    LOG(INFO) << "Cleared 0 debug entries.";
    return;
  }
  // Every file the store writes, whatever gaps the numbering has: no face image may survive the
  // withdrawal of consent. Other files in the directory are not the store's and stay.
  std::vector<int> files;
  std::vector<std::string> temporaries;
  for (const std::string& name : ListDirectory(cache_directory_)) {
    const int n = EnrollFileIndex(name, false);
    if (n >= 0) {
      files.push_back(n);
    } else if (EnrollFileIndex(name, true) >= 0 ||
               name == std::string(kEnrollStateFile) + kTemporarySuffix ||
               name == std::string(kEnrollmentIdFile) + kTemporarySuffix) {
      temporaries.push_back(name);
    }
  }
  std::sort(files.begin(), files.end());
  int count = 0;
  for (int n : files) {
    const std::string path = GetEnrollFilePath(n);
    if (unlink(path.c_str()) == 0) {
      ++count;
    } else {
      LOG(ERROR) << "Could not remove cache file: " << path;
    }
  }
  for (const std::string& name : temporaries) {
    const std::string path = cache_directory_ + name;
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      LOG(ERROR) << "Could not remove cache file: " << path;
    }
  }
  const std::string state_path = GetEnrollStatePath();
  if (PathExists(state_path) && unlink(state_path.c_str()) != 0) {
    LOG(ERROR) << "Could not remove cache state file.";
  }
  const std::string id_path = GetEnrollmentIdPath();
  if (unlink(id_path.c_str()) != 0 && errno != ENOENT) {
    LOG(ERROR) << "Could not remove cache file: " << id_path;
  }
  LOG(INFO) << "Cleared " << count << " debug entries.";
}

bool DebugEntryBuffer::PrepareCache() {
  if (cache_prepared_) return cache_usable_;
  cache_usable_ = PrepareCacheCore();
  if (cache_usable_) {
    const std::string path = GetEnrollStatePath();
    PelorinDebugEnroll state;
    bool exists = false;
    const bool parsed = ReadQuietly(path, &state, &exists);
    if (parsed) {
      enrollment_id_ = state.enrollment_id();
    } else if (exists) {
      // The cache stays usable: the next saved enrollment writes a sound state again.
      LOG(ERROR) << "Enrollment state is unreadable or corrupt: " << path;
    } else {
      LOG(INFO) << "Enrollment state does not exist: " << path;
    }
    // An enrollment abandoned after the saved one used the next id already. Ids only move
    // forward, by one per enrollment, so the later of the two is the one ahead (wrapping).
    PelorinDebugEnroll last_id;
    if (ReadQuietly(GetEnrollmentIdPath(), &last_id) &&
        (!parsed || static_cast<int32_t>(last_id.enrollment_id() - enrollment_id_) > 0)) {
      enrollment_id_ = last_id.enrollment_id();
    }
    next_file_index_ = std::max(next_file_index_, FirstFreeFileIndex(parsed ? &state : nullptr));
  }
  cache_prepared_ = true;
  return cache_usable_;
}

bool DebugEntryBuffer::PrepareCacheCore() {
  if (cache_directory_.empty()) return false;  // no user yet
  if (!SystemProps::GetInstance()->IsDiskCacheEnabled()) {
    LOG(INFO) << "Disk cache disabled at: " << cache_directory_;
    return false;
  }
  if (PathExists(cache_directory_)) {
    LOG(INFO) << "Debug data cache exists: " << cache_directory_;
    return true;
  }
  if (mkdir(cache_directory_.c_str(), 0700) == 0) {
    LOG(INFO) << "Debug data cache created: " << cache_directory_;
    return true;
  }
  LOG(ERROR) << "Unable to create cache directory: " << cache_directory_;
  return false;
}

int DebugEntryBuffer::FirstFreeFileIndex(const PelorinDebugEnroll* state) {
  int64_t highest = -1;
  for (const std::string& name : ListDirectory(cache_directory_)) {
    highest = std::max<int64_t>(highest, EnrollFileIndex(name, false));
  }
  if (state != nullptr) {
    // A saved file that went missing keeps its number, so that no new attempt is marked as
    // enrolled in its place.
    for (uint32_t n : state->saved_indexes()) {
      if (n < static_cast<uint32_t>(INT_MAX)) highest = std::max<int64_t>(highest, n);
    }
  }
  return static_cast<int>(std::min<int64_t>(highest + 1, INT_MAX));
}

std::string DebugEntryBuffer::GetEnrollFilePath(int n) const {
  return cache_directory_ + kEnrollFilePrefix + std::to_string(n) + kEnrollFileSuffix;
}

std::string DebugEntryBuffer::GetEnrollStatePath() const {
  return cache_directory_ + kEnrollStateFile;
}

std::string DebugEntryBuffer::GetEnrollmentIdPath() const {
  return cache_directory_ + kEnrollmentIdFile;
}

bool DebugEntryBuffer::ReadQuietly(const std::string& path, google::protobuf::Message* message,
                                   bool* exists) {
  const bool found = PathExists(path);
  if (exists != nullptr) *exists = found;
  unique_fd fd(found ? TEMP_FAILURE_RETRY(open(path.c_str(), O_RDONLY | O_CLOEXEC)) : -1);
  return fd.ok() && message->ParseFromFileDescriptor(fd.get());
}

int DebugEntryBuffer::RemoveEnrollFiles(const std::function<bool(int)>& keep) {
  int removed = 0;
  for (const std::string& name : ListDirectory(cache_directory_)) {
    const int n = EnrollFileIndex(name, false);
    if (n < 0 || keep(n)) continue;
    const std::string path = GetEnrollFilePath(n);
    if (unlink(path.c_str()) == 0) {
      ++removed;
    } else if (errno != ENOENT) {
      LOG(ERROR) << "Could not remove cache file: " << path;
    }
  }
  return removed;
}

bool DebugEntryBuffer::WriteToDisk(const google::protobuf::Message& message,
                                   const std::string& path) {
  if (!PrepareCache()) return false;
  const std::string temporary = path + kTemporarySuffix;
  unique_fd fd(TEMP_FAILURE_RETRY(
      open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600)));
  if (!fd.ok()) {
    LOG(ERROR) << "Unable to open file for serialization: " << path;
    return false;
  }
  // A short write (a full disk) or a failed flush is a lost entry, never a success.
  bool written = message.SerializeToFileDescriptor(fd.get()) && fsync(fd.get()) == 0;
  int error = errno;
  if (close(fd.release()) != 0 && written) {
    written = false;
    error = errno;
  }
  if (written && rename(temporary.c_str(), path.c_str()) != 0) {
    written = false;
    error = errno;
  }
  if (written) return true;
  LOG(ERROR) << "Unable to write the proto to disk file: " << path << ": " << strerror(error);
  unlink(temporary.c_str());
  return false;
}

bool DebugEntryBuffer::ReadFromDisk(const std::string& path, google::protobuf::Message* message) {
  if (!PrepareCache()) return false;
  unique_fd fd(TEMP_FAILURE_RETRY(open(path.c_str(), O_RDONLY | O_CLOEXEC)));
  if (!fd.ok() || !message->ParseFromFileDescriptor(fd.get())) {
    LOG(ERROR) << "Unable to read the proto from disk file: " << path;
    return false;
  }
  return true;
}

}  // namespace face
}  // namespace biometrics
}  // namespace android
