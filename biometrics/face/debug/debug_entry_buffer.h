#pragma once

#include "pelorin_debug.pb.h"
#include "pelorin_debug_enroll.pb.h"

#include <google/protobuf/message.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace android {
namespace biometrics {
namespace face {

// Keeps the per-attempt debug entries for dumps: unlock entries in a bounded memory ring (the
// newest replaces the oldest), enrollment entries in a per-user disk cache, one file per attempt
// ("enroll_<n>.pb"), beside a state file ("state_enroll.pb") that names the files of the attempts
// whose embeddings were enrolled. Raw images are compressed to PNG before an entry is kept.
//
// Threads: the main pool (Initialize, StartEnrollment, StartUnlock, AddEnrollmentState, Clear),
// the worker pool (Add) and the binder thread (Get, GetDiskCache, PutBack during a dump). The
// operations that change the store run in the order in which they were requested: each takes its
// place when it is called, and an Add that is posted to another thread takes its place where it is
// posted, through a Ticket. So an entry of the previous user never lands in the next user's
// cache, the state file sees every attempt of its enrollment, and nothing is written after Clear.
class DebugEntryBuffer {
 public:
  // A place in the order of the store's changing operations, taken where an Add is requested and
  // handed to the Add where it runs. Copies share the place; it is given up when the Add has run,
  // or when the last copy is destroyed unused (work dropped from a queue never blocks the store).
  class Ticket {
   public:
    Ticket() = default;
    bool empty() const { return place_ == nullptr; }

   private:
    friend class DebugEntryBuffer;
    struct Place;
    std::shared_ptr<Place> place_;
  };

  DebugEntryBuffer();
  ~DebugEntryBuffer();
  DebugEntryBuffer(const DebugEntryBuffer&) = delete;
  DebugEntryBuffer& operator=(const DebugEntryBuffer&) = delete;

  // The ring capacity for a value of "persist.vendor.pelorin.selection_tuning_frames": that value
  // plus 20, without wrapping and within the range of int.
  static int CapacityFor(uint32_t selection_tuning_frames);

  // For the user whose debug directory is `dir`: empties the ring, keeps at most `max_items`
  // unlock entries (at least 1), and starts from `enrollment_id` until the cache's state file
  // gives the stored one. Files that an earlier user left stay on disk.
  void Initialize(const std::string& dir, int max_items, uint32_t enrollment_id);
  // Starts a new enrollment: its entries carry the next enrollment id.
  void StartEnrollment();
  // Prepares the disk cache (and so the stored enrollment id) when an unlock begins.
  void StartUnlock();

  // Takes the caller's place for an Add that runs later on another thread.
  Ticket TakeTicket();
  // Stores one entry; `is_enrollment` entries go to the disk cache, the others to the ring. The
  // form without a ticket takes its place when it is called.
  void Add(PelorinDebugEntry&& entry, bool is_enrollment);
  void Add(PelorinDebugEntry&& entry, bool is_enrollment, const Ticket& ticket);

  // Copies of the oldest ring entries, oldest first, at most `max_items` (which must be at least
  // 1). With `consume` they leave the ring. `generation`, when given, receives the ring's
  // generation, for PutBack.
  std::vector<PelorinDebugEntry> Get(int max_items, bool consume, uint64_t* generation = nullptr);
  // Returns entries that a consuming Get took and a dump could not write to the front of the
  // ring, oldest first, when the ring still belongs to the same user and consent (`generation`
  // from that Get); the ring's capacity still holds, so the oldest give way first.
  void PutBack(std::vector<PelorinDebugEntry>&& entries, uint64_t generation);

  // Writes the state of the enrollment that just completed: `kept_ids` are the enrolled
  // embeddings, `attempts` maps each embedding id to the attempt number that produced it.
  void AddEnrollmentState(const std::vector<short>& kept_ids,
                          const std::unordered_map<short, int>& attempts);
  // Enrollment entries read back from the disk cache: with `selected_only` the enrolled ones (at
  // most `max_items`), otherwise every cached attempt up to `max_items` with the enrolled ones
  // marked `is_enrollment_selected`.
  std::vector<PelorinDebugEntry> GetDiskCache(int max_items, bool selected_only);

  // Forgets everything of the current user: the ring, and every cache file on disk.
  void Clear();

 private:
  struct Order;
  class Turn;

  bool PrepareCache();
  bool PrepareCacheCore();
  // The number after every enrollment file in the cache and every index the state file saved.
  int FirstFreeFileIndex(const PelorinDebugEnroll* state);
  std::string GetEnrollFilePath(int n) const;
  std::string GetEnrollStatePath() const;
  // Writes `message` to a temporary file beside `path`, flushes it to disk and renames it over
  // `path`; false (and nothing left behind) when any step fails.
  bool WriteToDisk(const google::protobuf::Message& message, const std::string& path);
  bool ReadFromDisk(const std::string& path, google::protobuf::Message* message);

  const bool enabled_;
  const std::shared_ptr<Order> order_;

  std::mutex mutex_;
  std::deque<PelorinDebugEntry> ring_;
  int capacity_ = 0;
  int next_file_index_ = 0;
  std::string cache_directory_;
  bool cache_prepared_ = false;
  bool cache_usable_ = false;
  uint32_t enrollment_id_ = 0;
  // Changes with every Initialize and Clear, so that a dump cannot put entries back into the
  // ring of another user or after consent was withdrawn.
  uint64_t generation_ = 0;
  // Attempt number -> file index of the entries of the current enrollment.
  std::unordered_map<int32_t, int> enrollment_files_;
};

}  // namespace face
}  // namespace biometrics
}  // namespace android
